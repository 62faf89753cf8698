// Legacy disk registration through the firmware: the geometry each disk
// gets from its master boot record and boot sector (or the defaults), the
// records handed to the legacy disk service, and the device numbering.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/boot_sequence.h"
#include "host/components/legacy_disk_service.h"
#include "nvmebus/controller_name_table.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/faults.h"
#include "sim/nvme/namespace.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;
using Sector = std::array<uint8_t, 512>;

// A field of a packed record, by value (no reference to a misaligned field).
template <typename T>
T Value(T field) {
  return field;
}

// Stores the low byte first, so 0xAA55 at 510 becomes 55 AA. The index is unchecked, and `at` must
// not exceed 510.
void Put16(Sector &s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Two halves, low one first: 2048 (0x800) is stored as 00 08 00 00.
void Put32(Sector &s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v));
  Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
// Copies the characters without a terminator or padding, so callers spell out trailing spaces, as
// in "FAT16   ".
void PutText(Sector &s, size_t at, const char *text) { std::memcpy(s.data() + at, text, std::strlen(text)); }

// A master boot record with the given (boot indicator, starting LBA)
// entries.
Sector Mbr(std::vector<std::pair<uint8_t, uint32_t>> entries) {
  Sector s{};
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entry i starts at 446 + 16 * i, so the second begins at 462. The table ends at 510, which
    // leaves room for four entries; a fifth would run past the sector.
    s[446 + 16 * i] = entries[i].first;
    s[446 + 16 * i + 4] = 0x07;  // partition type
    Put32(s, 446 + 16 * i + 8, entries[i].second);
    Put32(s, 446 + 16 * i + 12, 1000);
  }
  Put16(s, 510, 0xAA55);
  return s;
}

// A boot sector with its BIOS parameter block geometry. `oem` goes to
// bytes 3-10; `fat16` to 54-61 and `fat32` to 82-89 when given.
Sector BootSector(const char *oem, uint16_t heads, uint16_t sectors, uint16_t total16, const char *fat16 = nullptr,
                  const char *fat32 = nullptr, bool signature = true) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  PutText(s, 3, oem);
  Put16(s, 11, 512);
  Put16(s, 19, total16);
  Put16(s, 24, sectors);
  Put16(s, 26, heads);
  if (fat16 != nullptr) PutText(s, 54, fat16);
  if (fat32 != nullptr) PutText(s, 82, fat32);
  if (signature) Put16(s, 510, 0xAA55);
  return s;
}

// The values expected both in the registration and in the driver's namespace record.
// partition_start holds only the low byte of the starting LBA, so a partition at 300 gives 44.
// total_sectors is the last LBA, or the boot sector's 16-bit total when that is not zero.
struct Geometry {
  uint8_t heads;
  uint8_t sectors;
  uint16_t cylinders;
  uint8_t partition_start;
  uint64_t total_sectors;
};

struct DiskCase {
  const char *name;
  uint64_t blocks;  // the disk's block count, which is also its total sector count
  std::vector<std::pair<uint64_t, Sector>> content;
  Geometry expected;
  bool fail_first_read = false;
  bool fail_boot_sector_read = false;  // the second read, of the chosen partition's first block
  bool fail_block_pages = false;       // the page the blocks are read into cannot be had
};

constexpr uint64_t kMillion = 1000001;  // LastBlock 1000000

std::vector<DiskCase> DiskCases() {
  return {
      {"BlankDefaults", kMillion, {}, {255, 63, 62, 0, kMillion}},
      {"BlankQuotientOneGivesTwoCylinders", 20001, {}, {255, 63, 2, 0, 20001}},
      {"BlankBelowOneCylinderGivesOne", 10001, {}, {255, 63, 1, 0, 10001}},
      {"BlankOfExactlyOneCylinderGivesTwo", 16065, {}, {255, 63, 2, 0, 16065}},
      {"BlankLargeSaturatesAt1023", 40000000, {}, {255, 63, 1023, 0, 40000000}},
      {"UnreadableBlockZeroGetsTheDefaults", kMillion, {{0, Mbr({{0x80, 63}})}}, {255, 63, 62, 0, kMillion}, true},
      {"NoPageForTheBlocksGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 16, 63, 0)}}, {255, 63, 62, 0, kMillion}, false, false,
       true},
      // A table or boot sector the driver cannot use never leaves the disk
      // without heads and sectors.
      {"BadBootIndicatorGetsTheDefaults", kMillion, {{0, Mbr({{0x00, 63}, {0x01, 2048}})}},
       {255, 63, 62, 0, kMillion}},
      {"StartBeyondTheDiskGetsTheDefaults", kMillion, {{0, Mbr({{0x80, 2000000}})}}, {255, 63, 62, 0, kMillion}},
      {"StartAtTheBlockCountGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, kMillion}})}, {kMillion - 1, BootSector("MSDOS5.0", 16, 63, 0)}}, {255, 63, 62, 0, kMillion}},
      {"UnreadableBootSectorGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 16, 63, 0)}}, {255, 63, 62, 0, kMillion}, false, true},
      {"ActiveSecondPartitionMsdo", kMillion,
       {{0, Mbr({{0x00, 2048}, {0x80, 63}})}, {63, BootSector("MSDOS5.0", 255, 63, 0)}},
       {255, 63, 62, 63, kMillion}},
      {"NoActivePartitionTakesTheFirst", kMillion,
       {{0, Mbr({{0x00, 300}, {0x00, 63}})}, {300, BootSector("MSWIN4.1", 128, 32, 0)}},
       {128, 32, 244, 300 & 0xFF, kMillion}},
      {"NtfsBootSector", kMillion, {{0, Mbr({{0x80, 2048}})}, {2048, BootSector("NTFS    ", 240, 63, 0)}},
       {240, 63, 66, 0, kMillion}},
      {"Fat32TypeField", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("mkfs.fat", 16, 63, 0, nullptr, "FAT32   ")}},
       {16, 63, 992, 63, kMillion}},
      {"FatTypeFieldAnyFourthLetter", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("mkfs.fat", 64, 32, 50000, "FAT16   ")}},
       {64, 32, 488, 63, kMillion}},
      // The volume's 16-bit sector count covers its partition only: the
      // disk keeps its block count.
      {"VolumeSectorCountIsNotTheDiskSize", 32768,
       {{0, Mbr({{0x80, 2048}})}, {2048, BootSector("mkfs.fat", 64, 32, 30720, "FAT16   ")}},
       {64, 32, 16, 2048 & 0xFF, 32768}},
      {"HeadsZeroGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 0, 63, 0)}}, {255, 63, 62, 0, kMillion}},
      {"SectorsZeroGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 255, 0, 0)}}, {255, 63, 62, 0, kMillion}},
      // A cylinder/head/sector address has sectors 1 to 63 only.
      {"SixtyFourSectorsPerTrackGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 16, 64, 0)}}, {255, 63, 62, 0, kMillion}},
      {"TwoHundredFiftyFiveSectorsPerTrackGetsTheDefaults", 40000000,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 255, 255, 0)}}, {255, 63, 1023, 0, 40000000}},
      // Both counts are 16-bit fields: a low byte in range does not make
      // the count so.
      {"SectorsPerTrackAbove255GetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 16, 0x0120, 0)}}, {255, 63, 62, 0, kMillion}},
      {"HeadsAbove255GetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 0x0110, 63, 0)}}, {255, 63, 62, 0, kMillion}},
      {"UnknownFileSystemGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("EXFAT   ", 255, 63, 0, "EXT4    ")}}, {255, 63, 62, 0, kMillion}},
      {"BootSectorWithoutSignatureGetsTheDefaults", kMillion,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 16, 63, 0, nullptr, nullptr, false)}},
       {255, 63, 62, 0, kMillion}},
      {"LargestBiosGeometrySaturates", 40000000,
       {{0, Mbr({{0x80, 63}})}, {63, BootSector("MSDOS5.0", 255, 63, 0)}}, {255, 63, 1023, 63, 40000000}},
  };
}

// The model's name as the driver stores it, low bytes of its characters.
std::string ModelName(const NVME_CONTROLLER_INFO *record) {
  // A record without a name table, or a table without a string, gives an empty name instead of a
  // null access. The geometry test therefore also checks that the registered name is not empty,
  // since two empty names would compare equal.
  std::string name;
  if (record->ControllerNameTable == nullptr) return name;
  for (const CHAR16 *c = record->ControllerNameTable->Entries[0].UnicodeString; c != nullptr && *c != 0; ++c)
    name.push_back(static_cast<char>(*c & 0xFF));
  return name;
}

using LegacyGeometryTest = spinetest::SpineCaseTest<DiskCase>;

TEST_P(LegacyGeometryTest, RegistersTheDiskWithItsGeometry) {
  const DiskCase &c = param();
  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1}, c.blocks);
  // Counts the I/O completions after the connect, and fails the second one
  // (Data Transfer Error, Do Not Retry) for a case that asks for it.
  auto io_completions = std::make_shared<int>(-1);
  if (c.fail_boot_sector_read) {
    config.completion_patch = [io_completions](NVME_CQ_ENTRY *e) {
      if (*io_completions < 0 || e->Sqid == 0) return;
      if (++*io_completions == 2) e->Status = static_cast<uint16_t>((e->Status & 1u) | (0x04u << 1) | 0x8000u);
    };
  }
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  sim::nvme::Namespace *ns = fn->nvme()->FindNamespace(1);
  ASSERT_NE(ns, nullptr);
  for (const auto &[lba, sector] : c.content) ASSERT_TRUE(ns->Write(lba, 1, sector.data(), nullptr));
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  *io_completions = 0;
  if (c.fail_first_read) {
    fn->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kIo, 0x02, 0, 0x04, 1, true));
  }
  // One page of 4 KiB: no other allocation of the walk has that size.
  if (c.fail_block_pages) rig.env.memory().FailAllocationsOfSize(4096);

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  if (c.fail_block_pages) {
    EXPECT_GT(rig.env.memory().counters().injected_failures, 0u) << "the page allocation did not fail";
    rig.env.memory().ClearFailAllocationsOfSize(4096);
  }
  ASSERT_EQ(legacy.registrations().size(), 1u);
  const host::LegacyDiskRegistration &r = legacy.registrations()[0];
  ASSERT_TRUE(r.record_valid);
  ASSERT_TRUE(r.parameters_valid);
  ASSERT_TRUE(r.name_valid);
  const Geometry &g = c.expected;
  EXPECT_EQ(Value(r.parameters.BytesPerSector), 512u);
  EXPECT_EQ(Value(r.parameters.TotalSectors), g.total_sectors);
  EXPECT_EQ(Value(r.parameters.Heads), g.heads);
  EXPECT_EQ(Value(r.parameters.Heads2), g.heads);
  EXPECT_EQ(Value(r.parameters.Sectors), g.sectors);
  EXPECT_EQ(Value(r.parameters.Sectors2), g.sectors);
  EXPECT_EQ(Value(r.parameters.Cylinders), g.cylinders);
  EXPECT_EQ(Value(r.parameters.Cylinders2), g.cylinders);

  NVME_NAMESPACE_INFO *record = rig.Namespaces(fn->handle()).at(0);
  EXPECT_EQ(record->LegacyPartitionStart, g.partition_start);
  EXPECT_EQ(record->LegacyGeometryProbed, 1u);
  EXPECT_EQ(record->LegacyTotalSectors, g.total_sectors);
  EXPECT_EQ(record->LegacyHeads, g.heads);
  EXPECT_EQ(record->LegacyCylinders2, g.cylinders);
  EXPECT_EQ(record->LegacyDiskNumber, 1u);

  EXPECT_EQ(Value(r.disk.DeviceNumber), 1u);
  EXPECT_EQ(Value(r.disk.ChildHandle), record->ChildHandle);
  const sim::PciLocation &at = fn->location();
  EXPECT_EQ(Value(r.disk.PciLocation), at.bus * 256 + at.device * 8 + at.function);
  EXPECT_EQ(Value(r.disk.Valid), 1u);
  EXPECT_EQ(r.NameString(), ModelName(rig.Record(fn->handle())));
  EXPECT_FALSE(r.NameString().empty());
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, LegacyGeometryTest, spinetest::BothDriversWith(DiskCases()), nvmetest::CaseName());

class LegacyNumberingTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// Device numbers follow the walk from 1; a namespace with 4096-byte blocks
// is skipped and uses no number.
TEST_P(LegacyNumberingTest, NumbersTheDisksInWalkOrderSkippingOtherBlockSizes) {
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  sim::nvme::ControllerConfig first;
  // The 4096-byte namespace comes first on purpose: if it used up a number, namespace 2 would be
  // registered as disk 2 instead of 1.
  first.namespaces = {spinetest::FormattedNamespace(1, 4), spinetest::FormattedNamespace(2, 0),
                      spinetest::FormattedNamespace(3, 0)};
  sim::nvme::ControllerConfig second;
  second.model = "Second Model";
  second.namespaces = {spinetest::FormattedNamespace(1, 0)};
  host::PciFunctionRecord *a = rig.AddController(first);
  host::PciFunctionRecord *b = rig.AddController(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(rig.Connect(a->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(b->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);

  std::vector<NVME_NAMESPACE_INFO *> on_a = rig.Namespaces(a->handle());
  std::vector<NVME_NAMESPACE_INFO *> on_b = rig.Namespaces(b->handle());
  ASSERT_EQ(on_a.size(), 3u);
  ASSERT_EQ(on_b.size(), 1u);
  ASSERT_EQ(legacy.registrations().size(), 3u);
  // Controller a comes before b, and namespaces follow in order within each, which gives the
  // numbers 1, 2 and 3. The first configuration sets no model, so its disks carry the simulator's
  // default name.
  const std::vector<std::pair<NVME_NAMESPACE_INFO *, std::string>> expected = {
      {on_a[1], "Virtual NVMe Controller"}, {on_a[2], "Virtual NVMe Controller"}, {on_b[0], "Second Model"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("registration " + std::to_string(i));
    // The number is checked twice, here in the registration and below in the namespace record, so
    // the two cannot disagree unnoticed.
    EXPECT_EQ(Value(legacy.registrations()[i].disk.DeviceNumber), i + 1);
    EXPECT_EQ(Value(legacy.registrations()[i].disk.ChildHandle), expected[i].first->ChildHandle);
    EXPECT_EQ(expected[i].first->LegacyDiskNumber, i + 1);
    EXPECT_EQ(legacy.registrations()[i].NameString(), expected[i].second);
  }
  // Numbering starts at 1, so 0 marks a namespace that was never registered.
  EXPECT_EQ(on_a[0]->LegacyDiskNumber, 0u);
  EXPECT_EQ(on_a[0]->LegacyGeometryProbed, 0u) << "the 4096-byte namespace is not looked at";
  EXPECT_TRUE(rig.Clean());
}

// Device numbers are 8 bits: 255 disks get 1 to 255, each once, and the
// disks after them are neither registered nor looked at (no number 0, none
// handed out twice). Their messages still go to SMM.
TEST_P(LegacyNumberingTest, NumbersRunOutWithoutRepeating) {
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  std::vector<uint32_t> nsids;
  for (uint32_t nsid = 1; nsid <= 300; ++nsid) nsids.push_back(nsid);
  host::PciFunctionRecord *fn = rig.AddController(spinetest::ModelWithNamespaces(nsids, 64));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);

  const std::vector<NVME_NAMESPACE_INFO *> namespaces = rig.Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 300u);
  ASSERT_EQ(legacy.registrations().size(), 255u);
  for (size_t i = 0; i < namespaces.size(); ++i) {
    SCOPED_TRACE("namespace " + std::to_string(i + 1));
    if (i < 255) {
      EXPECT_EQ(Value(legacy.registrations()[i].disk.DeviceNumber), i + 1);
      EXPECT_EQ(Value(legacy.registrations()[i].disk.ChildHandle), namespaces[i]->ChildHandle);
      EXPECT_EQ(namespaces[i]->LegacyDiskNumber, i + 1);
    } else {
      EXPECT_EQ(namespaces[i]->LegacyDiskNumber, 0u);
      EXPECT_EQ(namespaces[i]->LegacyGeometryProbed, 0u) << "a disk that cannot be registered is not read";
    }
  }
  EXPECT_TRUE(rig.Clean());
}

// Without the legacy service nothing is read or registered.
TEST_P(LegacyNumberingTest, WithoutTheServiceNothingIsProbed) {
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(spinetest::ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig.env);
  // The trigger is still installed, which leaves the absent service as the only reason for the
  // zeros checked below.
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *record = rig.Namespaces(fn->handle()).at(0);
  EXPECT_EQ(record->LegacyGeometryProbed, 0u);
  EXPECT_EQ(record->LegacyDiskNumber, 0u);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, LegacyNumberingTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
