// The boot report of generated platforms: the controllers, namespaces,
// device paths, media, formats and partitions the firmware shows after the
// driver connected, the walk in order, and what options and faults change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/tool/tool_fixture.h"
#include "tools/nvmebus/disk_image.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/report_writers.h"

namespace nvmebustest {
namespace {

using nvmebus::BootOptions;
using nvmebus::ControllerFault;
using nvmebus::DriverSource;
using nvmebus::NamespaceFormat;
using nvmebus::Report;
using nvmebus::RunBoot;

// Everything the default platform must show, checked for one driver source.
void ExpectDefaultPlatform(const Report &r) {
  ASSERT_TRUE(r.ok) << r.load_status << " " << r.load_error;
  EXPECT_EQ(r.load_status, "EFI_SUCCESS");
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_TRUE(Has(r.driver_handle.protocols, "EFI_DRIVER_BINDING_PROTOCOL"));
  EXPECT_TRUE(Has(r.driver_handle.protocols, "EFI_COMPONENT_NAME2_PROTOCOL"));
  EXPECT_FALSE(r.driver_name.empty());

  ASSERT_EQ(r.controllers.size(), 1u);
  const nvmebus::ControllerReport &c = r.controllers[0];
  EXPECT_EQ(c.pci, "Pci(0x1,0x0)");
  EXPECT_EQ(c.handle.device_path, "PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(c.connect_status, "EFI_SUCCESS");
  EXPECT_EQ(c.managed_by, std::vector<std::string>{r.driver_name});
  for (const char *p : {"EFI_DEVICE_PATH_PROTOCOL", "EFI_PCI_IO_PROTOCOL", "NVME_CONTROLLER_INFO_PROTOCOL",
                        "NVME_EXECUTE_COMMAND_PROTOCOL"})
    EXPECT_TRUE(Has(c.handle.protocols, p)) << p;
  ASSERT_TRUE(c.started);
  EXPECT_EQ(c.state, "operational");
  EXPECT_EQ(c.model, "Virtual NVMe Controller");
  EXPECT_EQ(c.serial, "NVMEBUS0001");
  EXPECT_EQ(c.firmware, "1.0");
  EXPECT_EQ(c.version, "1.4.0");
  ASSERT_TRUE(c.capabilities.has_value());
  EXPECT_EQ(c.capabilities->namespaces, 2u);

  struct Expected {
    uint32_t nsid;
    const char *path;
    uint32_t block_size;
    const char *format;
  };
  const Expected expected[] = {
      {1, "PciRoot(0x0)/Pci(0x1,0x0)/NVMe(0x1,4e-56-4d-45-00-00-00-01)", 512, "512"},
      {2, "PciRoot(0x0)/Pci(0x1,0x0)/NVMe(0x2,4e-56-4d-45-00-00-00-02)", 4096, "4096+8:separate"},
  };
  ASSERT_EQ(c.namespaces.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const nvmebus::NamespaceReport &n = c.namespaces[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(n.nsid, expected[i].nsid);
    EXPECT_EQ(n.handle.device_path, expected[i].path);
    for (const char *p : {"EFI_DEVICE_PATH_PROTOCOL", "EFI_BLOCK_IO_PROTOCOL", "EFI_DISK_INFO_PROTOCOL"})
      EXPECT_TRUE(Has(n.handle.protocols, p)) << p;
    ASSERT_TRUE(n.block_io);
    EXPECT_EQ(n.block_size, expected[i].block_size);
    EXPECT_EQ(n.size_bytes, 16ull << 20);
    EXPECT_EQ(n.last_block, (16ull << 20) / expected[i].block_size - 1);
    ASSERT_TRUE(n.identify) << n.identify_status;
    EXPECT_EQ(n.format, expected[i].format);
    EXPECT_EQ(n.nsze, n.last_block + 1);
    ASSERT_TRUE(n.partitions.has_value());
    const nvmebus::PartitionTable &t = *n.partitions;
    EXPECT_EQ(t.scheme, "GPT");
    EXPECT_EQ(t.error, "");
    ASSERT_EQ(t.partitions.size(), 2u);
    const uint64_t mib = (1u << 20) / expected[i].block_size;
    EXPECT_EQ(t.partitions[0].type, "EFI system");
    EXPECT_EQ(t.partitions[0].name, nvmebus::kSystemPartitionName);
    EXPECT_EQ(t.partitions[0].start_lba, mib);
    EXPECT_EQ(t.partitions[0].size_bytes, 7ull << 20);
    EXPECT_EQ(t.partitions[0].filesystem, std::string("FAT16 \"") + nvmebus::kFatVolumeLabel + "\"");
    EXPECT_EQ(t.partitions[1].type, "Linux filesystem");
    EXPECT_EQ(t.partitions[1].name, nvmebus::kDataPartitionName);
    EXPECT_EQ(t.partitions[1].start_lba, 8 * mib);
  }

  std::vector<std::string> stages;
  for (const auto &s : r.stages) stages.push_back(s.name);
  EXPECT_EQ(stages, (std::vector<std::string>{"load", "connect", "inspect", "end of DXE", "handoff trigger",
                                              "ready to boot", "exit boot services", "reset", "power off"}));
  const nvmebus::StageReport *connect = FindStage(r, "connect");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->status, "EFI_SUCCESS");
  EXPECT_TRUE(Has(connect->handles_added, expected[0].path));
  EXPECT_TRUE(Has(connect->handles_added, expected[1].path));
  EXPECT_GT(connect->commands, 0u);
  // The partitions were read through Block I/O: the inspection sent reads.
  const nvmebus::StageReport *inspect = FindStage(r, "inspect");
  ASSERT_NE(inspect, nullptr);
  EXPECT_GT(inspect->commands, 0u);
  EXPECT_EQ(FindStage(r, "exit boot services")->status, "EFI_SUCCESS");
}

class DefaultPlatform : public ::testing::TestWithParam<DriverSource> {};

TEST_P(DefaultPlatform, ReportShowsControllersNamespacesPathsAndPartitions) {
  BootOptions o;
  o.driver = GetParam();
  if (o.driver == DriverSource::kImage) {
#ifdef NVME_IMAGE_PATH
    o.image_path = NVME_IMAGE_PATH;
#else
    GTEST_SKIP() << "this build makes no driver image";
#endif
  }
  o.controllers.push_back(nvmebus::DefaultController());
  ExpectDefaultPlatform(RunBoot(o));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DefaultPlatform, ::testing::Values(DriverSource::kLinked, DriverSource::kImage),
                         [](const auto &info) { return info.param == DriverSource::kLinked ? "Linked" : "Image"; });

// Each namespace format is reported as configured, with Block I/O blocks of
// the data size, and its disk's partitions are found through Block I/O.
TEST(BootReport, FormatsAreReportedAndTheirDisksRead) {
  const char *formats[] = {"512", "4096", "512+8:separate", "4096+64:extended", "512+8:separate:pi1",
                           "512+16:extended:pi3:first", "4096+8:separate:pi2"};
  std::vector<NamespaceFormat> parsed;
  for (const char *f : formats) parsed.push_back(nvmebus::ParseFormat(f));
  const Report r = RunBoot(SmallPlatform(parsed));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  ASSERT_EQ(r.controllers.size(), 1u);
  ASSERT_EQ(r.controllers[0].namespaces.size(), std::size(formats));
  for (size_t i = 0; i < std::size(formats); ++i) {
    const nvmebus::NamespaceReport &n = r.controllers[0].namespaces[i];
    SCOPED_TRACE(formats[i]);
    EXPECT_EQ(n.nsid, i + 1);
    EXPECT_EQ(n.format, formats[i]);
    EXPECT_EQ(n.block_size, parsed[i].data_bytes);
    EXPECT_EQ(n.metadata_bytes, parsed[i].metadata_bytes);
    EXPECT_EQ(n.pi_type, parsed[i].pi_type);
    ASSERT_TRUE(n.partitions.has_value());
    EXPECT_EQ(n.partitions->scheme, "GPT");
    EXPECT_EQ(n.partitions->partitions.size(), 2u);
    EXPECT_EQ(n.partitions->error, "");
  }
}

// Capability options reach the controller, and the report shows them as
// the driver's controller record and Identify data give them.
TEST(BootReport, CapabilitiesFollowTheOptions) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  nvmebus::ControllerOptions &c = o.controllers[0];
  c.mdts = 3;
  c.version = nvmebus::ParseVersion("1.3");
  c.mqes = 63;
  c.dstrd = 2;
  c.timeout = 4;
  c.serial = "CAPS-TEST";
  c.model = "Options Model";
  c.firmware = "9.8";
  c.nssrs = true;
  c.security = false;
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  const nvmebus::ControllerReport &k = r.controllers[0];
  ASSERT_TRUE(k.started);
  ASSERT_TRUE(k.capabilities.has_value());
  EXPECT_EQ(k.version, "1.3.0");
  EXPECT_EQ(k.serial, "CAPS-TEST");
  EXPECT_EQ(k.model, "Options Model");
  EXPECT_EQ(k.firmware, "9.8");
  EXPECT_EQ(k.capabilities->max_transfer, 4096u << 3);
  EXPECT_EQ(k.capabilities->max_queue_entries, 64u);
  EXPECT_EQ(k.capabilities->doorbell_stride, 16u);
  EXPECT_EQ(k.capabilities->ready_timeout_ms, 2000u);
  EXPECT_TRUE(k.capabilities->subsystem_reset);
  EXPECT_FALSE(k.capabilities->security_commands);
  EXPECT_FALSE(Has(k.namespaces.at(0).handle.protocols, "EFI_STORAGE_SECURITY_COMMAND_PROTOCOL"));
}

// Several controllers: each on its own PCI device with its own serial and
// namespaces, all connected.
TEST(BootReport, SeveralControllersEachWithTheirOwnNamespaces) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  nvmebus::ControllerOptions second = o.controllers[0];
  second.namespaces = {nvmebus::NamespaceOptions{NamespaceFormat{4096, 0}, ""},
                       nvmebus::NamespaceOptions{NamespaceFormat{512, 8}, ""}};
  o.controllers.push_back(second);
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.controllers.size(), 2u);
  EXPECT_EQ(r.controllers[0].handle.device_path, "PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(r.controllers[1].handle.device_path, "PciRoot(0x0)/Pci(0x2,0x0)");
  EXPECT_EQ(r.controllers[0].serial, "NVMEBUS0001");
  EXPECT_EQ(r.controllers[1].serial, "NVMEBUS0002");
  ASSERT_EQ(r.controllers[0].namespaces.size(), 1u);
  ASSERT_EQ(r.controllers[1].namespaces.size(), 2u);
  EXPECT_EQ(r.controllers[1].namespaces[1].handle.device_path,
            "PciRoot(0x0)/Pci(0x2,0x0)/NVMe(0x2,4e-56-4d-45-00-01-00-02)");
  EXPECT_EQ(r.controllers[1].namespaces[0].block_size, 4096u);
}

// A controller that never becomes ready: Start fails, so the firmware's
// ConnectController finds no driver that started (EFI_NOT_FOUND), the
// driver publishes nothing for it, and the walk still runs.
TEST(BootReport, NeverReadyControllerIsNotStarted) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.controllers[0].faults = {ControllerFault::kNeverReady};
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  const nvmebus::ControllerReport &c = r.controllers[0];
  EXPECT_EQ(c.connect_status, "EFI_NOT_FOUND");
  EXPECT_FALSE(c.started);
  EXPECT_TRUE(c.namespaces.empty());
  EXPECT_TRUE(c.managed_by.empty());
  EXPECT_EQ(r.stages.back().name, "power off");
}

bool HasEvent(const nvmebus::StageReport *stage, const std::string &text) {
  if (stage == nullptr) return false;
  for (const std::string &e : stage->events)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

// The host memory buffer is granted at connect and taken back at
// ExitBootServices; the reset after it reaches no controller, so the power
// loss counts an unsafe shutdown. A reset before ExitBootServices shuts
// every controller down, and the power loss then counts none.
TEST(BootReport, HostMemoryBufferAndShutdownAtReset) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.controllers[0].hmb_pages = 1024;
  o.controllers.push_back(o.controllers[0]);
  o.controllers[1].hmb_pages.reset();
  o.controllers[1].marker_saveable = false;
  const Report exit = RunBoot(o);
  ASSERT_TRUE(exit.ok);
  EXPECT_TRUE(exit.problems.empty()) << exit.problems.front();
  EXPECT_TRUE(HasEvent(FindStage(exit, "connect"), "nvme0: host memory buffer enabled (1024 pages at bus address"));
  EXPECT_TRUE(HasEvent(FindStage(exit, "exit boot services"), "nvme0: host memory buffer disabled"));
  EXPECT_TRUE(HasEvent(FindStage(exit, "ready to boot"), "nvme0: software progress marker 1"));
  EXPECT_FALSE(HasEvent(FindStage(exit, "ready to boot"), "nvme1: software progress marker"));
  EXPECT_FALSE(HasEvent(FindStage(exit, "reset"), "shutdown"));
  EXPECT_TRUE(HasEvent(FindStage(exit, "power off"), "nvme0: power lost: 1 unsafe shutdown(s) counted"));

  o.reset_before_exit = true;
  o.controllers[1].shutdown_delay_ms = 5;
  const Report reset = RunBoot(o);
  ASSERT_TRUE(reset.ok);
  EXPECT_TRUE(reset.problems.empty()) << reset.problems.front();
  EXPECT_EQ(FindStage(reset, "exit boot services"), nullptr);
  const nvmebus::StageReport *stage = FindStage(reset, "reset");
  for (const char *line : {"nvme0: normal shutdown requested", "nvme0: shutdown complete",
                           "nvme0: host memory buffer disabled", "nvme1: normal shutdown requested",
                           "nvme1: shutdown complete (5 ms after CC.SHN)"})
    EXPECT_TRUE(HasEvent(stage, line)) << line;
  for (const char *line : {"nvme0: power lost: 0 unsafe", "nvme1: power lost: 0 unsafe"})
    EXPECT_TRUE(HasEvent(FindStage(reset, "power off"), line)) << line;

  // A controller slower than its budget (here the 10 s floor, above its
  // RTD3E and CAP.TO) holds the reset back only that long, and the report
  // says the shutdown was not complete.
  o.controllers[1].shutdown_delay_ms = 15000;
  o.controllers[1].rtd3e = 3000;
  const Report late = RunBoot(o);
  ASSERT_TRUE(late.ok);
  EXPECT_TRUE(HasEvent(FindStage(late, "reset"), "nvme1: shutdown processing: not complete when the reset went ahead"));
  EXPECT_TRUE(HasEvent(FindStage(late, "power off"), "nvme1: power lost: 1 unsafe"));
}

// Reads that fail on the medium: the namespace is published, and the
// report says why no partition table could be read.
TEST(BootReport, FailingReadsShowAsAnUnreadableTable) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.controllers[0].faults = {ControllerFault::kFailRead};
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.controllers[0].namespaces.size(), 1u);
  const auto &n = r.controllers[0].namespaces[0];
  ASSERT_TRUE(n.partitions.has_value());
  EXPECT_TRUE(n.partitions->partitions.empty());
  EXPECT_EQ(n.partitions->error, "cannot read LBA 0");
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A disk image of the user's with an MBR: its partitions are reported and
// the file is not changed by the boot.
TEST(BootReport, UserDiskWithAnMbrIsReportedAndLeftUnchanged) {
  nvmebus::TemporaryFile file("nvmebus-mbr-test");
  nvmebus::DiskImage disk;
  disk.bytes = 8ull << 20;
  std::vector<uint8_t> mbr(512, 0);
  const uint8_t entries[2][16] = {{0x80, 0, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x08, 0, 0},
                                  {0x00, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0x20, 0, 0}};
  std::memcpy(mbr.data() + 446, entries, sizeof(entries));
  mbr[440] = 0x78;
  mbr[441] = 0x56;
  mbr[442] = 0x34;
  mbr[443] = 0x12;
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  disk.extents.push_back({0, mbr});
  file.Write(disk);
  const std::vector<uint8_t> before = ReadFile(file.path());
  ASSERT_EQ(before.size(), 8u << 20);

  BootOptions o = SmallPlatform({});
  o.controllers[0].namespaces = {nvmebus::NamespaceOptions{NamespaceFormat{512, 0}, file.path()}};
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.controllers[0].namespaces.size(), 1u);
  const auto &n = r.controllers[0].namespaces[0];
  EXPECT_EQ(n.size_bytes, 8ull << 20);
  ASSERT_TRUE(n.partitions.has_value());
  EXPECT_EQ(n.partitions->scheme, "MBR");
  EXPECT_EQ(n.partitions->disk_id, "0x12345678");
  ASSERT_EQ(n.partitions->partitions.size(), 2u);
  EXPECT_EQ(n.partitions->partitions[0].type_id, "0x0C");
  EXPECT_EQ(n.partitions->partitions[0].start_lba, 2048u);
  EXPECT_EQ(n.partitions->partitions[0].blocks, 2048u);
  EXPECT_EQ(n.partitions->partitions[1].type_id, "0x83");
  EXPECT_EQ(n.partitions->partitions[1].start_lba, 4096u);
  EXPECT_EQ(n.partitions->partitions[1].blocks, 8192u);

  EXPECT_TRUE(ReadFile(file.path()) == before);
}

// An image the loader refuses: the report gives the loader's reason, the
// controllers stay unmanaged, and no boot stage runs.
TEST(BootReport, RefusedImageIsReportedAndNothingConnects) {
  nvmebus::TemporaryFile image("nvmebus-bad-image");
  nvmebus::DiskImage junk;
  junk.bytes = 4096;
  junk.extents.push_back({0, std::vector<uint8_t>(4096, 0x5A)});
  image.Write(junk);
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.driver = DriverSource::kImage;
  o.image_path = image.path();
  const Report r = RunBoot(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.load_status, "EFI_LOAD_ERROR");
  EXPECT_FALSE(r.load_error.empty());
  ASSERT_EQ(r.stages.size(), 1u);
  ASSERT_EQ(r.controllers.size(), 1u);
  EXPECT_EQ(r.controllers[0].handle.device_path, "PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_TRUE(Has(r.controllers[0].handle.protocols, "EFI_PCI_IO_PROTOCOL"));
  EXPECT_TRUE(r.controllers[0].managed_by.empty());
  EXPECT_FALSE(r.controllers[0].started);
  // A path that is not there is a platform error, before anything is built.
  o.image_path = image.path() + ".missing";
  EXPECT_THROW(RunBoot(o), nvmebus::BootError);
}

// With trace on, every command is kept in its stage and the observer hears
// of each submission and completion as it happens.
TEST(BootReport, TraceKeepsEveryCommandInItsStage) {
  struct Counter : nvmebus::BootObserver {
    std::vector<std::string> stages;
    size_t submitted = 0, completed = 0;
    void OnStage(const std::string &s) override { stages.push_back(s); }
    void OnCommand(const nvmebus::CommandRecord &c, bool completion) override {
      if (c.stage == "teardown") return;  // taking the platform down after the report
      (completion ? completed : submitted) += 1;
      EXPECT_EQ(c.stage, stages.empty() ? "" : stages.back());
    }
  } counter;
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.trace = true;
  const Report r = RunBoot(o, &counter);
  ASSERT_TRUE(r.ok);
  size_t traced = 0;
  for (const auto &s : r.stages) {
    EXPECT_EQ(s.trace.size(), s.commands) << s.name;
    for (const auto &c : s.trace) {
      EXPECT_TRUE(c.completed) << s.name << " " << c.opcode_name;
      EXPECT_EQ(c.stage, s.name);
    }
    traced += s.trace.size();
  }
  const nvmebus::StageReport *connect = FindStage(r, "connect");
  ASSERT_NE(connect, nullptr);
  const bool identify_ok = std::any_of(connect->trace.begin(), connect->trace.end(), [](const auto &c) {
    return c.opcode_name == "identify" && c.sqid == 0 && c.status_name == "SUCCESS";
  });
  EXPECT_TRUE(identify_ok);
  const bool reads = std::any_of(FindStage(r, "inspect")->trace.begin(), FindStage(r, "inspect")->trace.end(),
                                 [](const auto &c) { return c.opcode_name == "read" && c.sqid != 0; });
  EXPECT_TRUE(reads);
  EXPECT_GT(traced, 0u);
  EXPECT_EQ(counter.submitted, traced);
  EXPECT_EQ(counter.completed, traced);
}

// A generated MBR disk: the handoff reports decoded SMM messages whose
// copies lead to equal runtime data, and the legacy disk with the geometry
// of the FAT boot sector (64 heads, 32 sectors; the disk's 8192 blocks, not
// the partition's 6144 sectors: 4 cylinders), its PCI location and the low
// byte of the partition start (2048).
TEST(BootReport, MbrDiskGivesTheBootSectorGeometryAndDecodedHandoff) {
  for (nvmebus::DriverSource source : {nvmebus::DriverSource::kLinked, nvmebus::DriverSource::kImage}) {
    if (source == nvmebus::DriverSource::kImage && nvmebus::BuiltImagePath().empty()) continue;
    SCOPED_TRACE(source == nvmebus::DriverSource::kImage ? "image" : "linked");
    BootOptions o = SmallPlatform({NamespaceFormat{512, 0}, NamespaceFormat{4096, 0}});
    o.driver = source;
    o.controllers[0].generate_mbr = true;
    o.controllers[0].model = "MBR Model";
    const Report r = RunBoot(o);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.legacy_disks.size(), 1u);
    const nvmebus::LegacyDiskReport &d = r.legacy_disks[0];
    EXPECT_EQ(d.device_number, 1u);
    EXPECT_EQ(d.heads, 64u);
    EXPECT_EQ(d.sectors, 32u);
    EXPECT_EQ(d.cylinders, 4u);
    EXPECT_EQ(d.total_sectors, 8192u);
    EXPECT_TRUE(d.partition_start_known);
    EXPECT_EQ(d.partition_start, 0u);
    EXPECT_EQ(d.pci_location, 1u * 8);  // bus 0, device 1, function 0
    EXPECT_EQ(d.name, "MBR Model");

    ASSERT_EQ(r.smm_messages.size(), 3u);
    const nvmebus::SmmMessageReport &c = r.smm_messages[0];
    EXPECT_EQ(c.kind, "controller");
    EXPECT_EQ(c.followed.model, "MBR Model");
    EXPECT_NE(c.followed.bar, 0u);
    const uint32_t block_sizes[] = {512, 4096};
    for (size_t i = 0; i < 3; ++i) {
      const nvmebus::SmmMessageReport &m = r.smm_messages[i];
      EXPECT_EQ(m.followed.pointer_type, "EfiRuntimeServicesData");
      EXPECT_TRUE(m.followed.data_equal) << i;
      if (i == 0) continue;
      EXPECT_EQ(m.kind, "namespace");
      EXPECT_EQ(m.followed.nsid, i);
      EXPECT_EQ(m.followed.block_size, block_sizes[i - 1]);
      EXPECT_EQ(m.last_namespace, i == 2);
    }
  }
}

// Functions arriving together after the load, with the PCI device hook:
// the NVMe controllers are announced (member 1, value 0), the others not,
// in the arrivals stage and in the JSON.
TEST(BootReport, ArrivingNvmeFunctionsAreAnnouncedToTheirHook) {
  BootOptions o = SmallPlatform({NamespaceFormat{512, 0}});
  o.pci_hook = true;
  for (const char *a : {"nvme", "020000", "010801", "nvme"}) o.arrivals.push_back(nvmebus::ParseArrival(a));
  const Report r = RunBoot(o);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.pci_hook_calls.size(), 2u);
  for (const nvmebus::PciHookCallReport &h : r.pci_hook_calls) {
    EXPECT_EQ(h.stage, "arrivals");
    EXPECT_EQ(h.member, 1u);
    EXPECT_EQ(h.value, 0u);
    EXPECT_NE(h.function.find("NVMe controller"), std::string::npos) << h.function;
  }
  EXPECT_NE(r.pci_hook_calls[0].function, r.pci_hook_calls[1].function);
  const nlohmann::json j = nvmebus::ReportToJson(r);
  ASSERT_EQ(j["pci_hook_calls"].size(), 2u);
  EXPECT_EQ(j["pci_hook_calls"][0]["member"], 1);

  // Without the hook nothing is called; an unknown arrival is refused.
  o.pci_hook = false;
  EXPECT_TRUE(RunBoot(o).pci_hook_calls.empty());
  EXPECT_THROW(nvmebus::ParseArrival("02000"), std::invalid_argument);
  EXPECT_THROW(nvmebus::ParseArrival("net"), std::invalid_argument);
}

}  // namespace
}  // namespace nvmebustest
