// The master boot record and the boot sector into the legacy disk
// geometry: the input gives the size of a 512-byte namespace, block 0 (raw
// bytes, or a partition table built from chosen boot indicators and start
// LBAs) and the boot sector at the start of the partition the table
// chooses (raw bytes, or a BIOS parameter block with a chosen OEM name or
// file-system type, heads, sectors per track and 16-bit total), and which
// of the two reads fails. The driver connects, the legacy disk service is
// present and the handoff trigger makes the driver register the disk.
//
// A finding (abort) is: a sanitizer report; a memory fault or refused
// service call; a disk registered without its record, parameters or name;
// zero heads or sectors handed to the service; geometry, total, partition
// start or the copies in the parameters that differ from a reference
// written from the rules; memory left after the disconnect beyond the
// three records the service keeps.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_rig.h"
#include "host/boot_sequence.h"
#include "host/components/legacy_disk_service.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/namespace_list.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/namespace.h"

namespace {

using fuzzrig::Require;
using Sector = std::array<uint8_t, 512>;

constexpr uint64_t kLargestDisk = uint64_t{1} << 36;
constexpr uint64_t kInterestingBlocks[] = {1, 2, 64, 16065, 16066, 32130, 32131, 1000001, 16434495, 16434496,
                                           40000000, 0xFFFFFFFFull, 0x100000001ull};
constexpr uint8_t kIndicators[] = {0x00, 0x80, 0x01, 0x40, 0x81, 0xFF};
constexpr const char *kOemNames[] = {"MSDOS5.0", "MSWIN4.1", "NTFS    ", "mkfs.fat", "EXFAT   ", "MSDO"};
constexpr const char *kFatTypes[] = {"FAT12   ", "FAT16   ", "FATX", "FAT3", "FAT32   ", "NOFAT   "};

uint16_t Le16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
uint32_t Le32(const uint8_t *b) {
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
void Put32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Geometry {
  uint8_t heads = 0;
  uint8_t sectors = 0;
  uint16_t cylinders = 0;
  uint8_t partition_start = 0;
  uint64_t total = 0;
};

// Cylinders from a quotient: one more below 2, never above 1023.
uint16_t Cylinders(uint64_t quotient) {
  const uint64_t c = quotient < 2 ? quotient + 1 : quotient;
  return c > 1023 ? 1023 : static_cast<uint16_t>(c);
}

void Defaults(Geometry *g) {
  g->heads = 255;
  g->sectors = 63;
  g->cylinders = Cylinders(g->total / (255 * 63));
}

// The boot sector's geometry: signature, an OEM name of MSDO, MSWI or
// NTFS or a FAT type field (FAT at 54 whatever the fourth letter, FAT3 at
// 82), heads from 1 to 255 and sectors per track from 1 to 63 (both 16-bit
// fields); the 16-bit total
// is the volume's and leaves the disk's block count alone.
bool FromBootSector(const Sector &s, Geometry *g) {
  if (Le16(s.data() + 510) != 0xAA55) return false;
  const auto at = [&](size_t offset, const char *text) { return std::memcmp(s.data() + offset, text, 4) == 0; };
  if (!at(3, "MSDO") && !at(3, "MSWI") && !at(3, "NTFS") && !(std::memcmp(s.data() + 54, "FAT", 3) == 0) &&
      !at(82, "FAT3")) {
    return false;
  }
  const uint16_t sectors = Le16(s.data() + 24);
  const uint16_t heads = Le16(s.data() + 26);
  if (sectors == 0 || sectors > 63 || heads == 0 || heads > 255) return false;
  g->heads = static_cast<uint8_t>(heads);
  g->sectors = static_cast<uint8_t>(sectors);
  g->cylinders = Cylinders(g->total / (uint64_t{heads} * sectors));
  return true;
}

// The geometry a disk of `last_block` + 1 blocks gets, its total being that
// block count: the defaults for an
// unreadable or unsigned block 0; for a table with an entry whose boot
// indicator has any of bits 0-6 set or whose start lies beyond the disk,
// the defaults (a disk never goes to the service without heads and
// sectors); else the first active entry (or the first) gives the partition
// start, whose boot sector gives the geometry, the defaults (and start 0)
// when it is unreadable or not recognised.
Geometry Reference(uint64_t last_block, const Sector &block0, const Sector &boot, bool fail_first, bool fail_second) {
  Geometry g;
  g.total = last_block + 1;
  if (fail_first || Le16(block0.data() + 510) != 0xAA55) {
    Defaults(&g);
    return g;
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t *e = block0.data() + 446 + 16 * i;
    if ((e[0] & 0x7F) != 0 || Le32(e + 8) > last_block) {
      Defaults(&g);
      return g;
    }
  }
  int chosen = 0;
  for (int i = 0; i < 4; ++i) {
    if (block0[446 + 16 * i] == 0x80) {
      chosen = i;
      break;
    }
  }
  const uint32_t start = Le32(block0.data() + 446 + 16 * chosen + 8);
  g.partition_start = static_cast<uint8_t>(start);
  if (fail_second || !FromBootSector(start == 0 ? block0 : boot, &g)) {
    Defaults(&g);
    g.partition_start = 0;
  }
  return g;
}

// The partition the table chooses, when it is one the driver reads.
bool ChosenStart(const Sector &block0, uint64_t last_block, uint32_t *start) {
  if (Le16(block0.data() + 510) != 0xAA55) return false;
  int chosen = 0;
  for (int i = 3; i >= 0; --i) {
    const uint8_t *e = block0.data() + 446 + 16 * i;
    if ((e[0] & 0x7F) != 0 || Le32(e + 8) > last_block) return false;
    if (e[0] == 0x80) chosen = i;
  }
  *start = Le32(block0.data() + 446 + 16 * chosen + 8);
  return true;
}

uint32_t StartLba(FuzzedDataProvider &in, uint64_t last_block) {
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 5)) {
    case 0: return 0;
    case 1: return 63;
    case 2: return 2048;
    case 3: return static_cast<uint32_t>(last_block > 0xFFFFFFFFull ? 0xFFFFFFFFu : last_block);
    case 4: return static_cast<uint32_t>(last_block >= 0xFFFFFFFFull ? 0xFFFFFFFFu : last_block + 1);
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

Sector RawSector(FuzzedDataProvider &in) {
  Sector s{};
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(s.size());
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

std::string Describe(uint64_t blocks, const Sector &block0, const Sector &boot, bool fail_first, bool fail_second) {
  std::ostringstream out;
  out << blocks << " blocks" << (fail_first ? ", block 0 unreadable" : "")
      << (fail_second ? ", boot sector unreadable" : "") << "\n  table:" << std::hex;
  for (int i = 0; i < 4; ++i) {
    out << " [" << int{block0[446 + 16 * i]} << " " << Le32(block0.data() + 446 + 16 * i + 8) << "]";
  }
  out << " signature " << Le16(block0.data() + 510) << "\n  boot sector: oem ";
  for (int i = 3; i < 11; ++i) out << (boot[i] >= 32 && boot[i] < 127 ? static_cast<char>(boot[i]) : '.');
  out << " heads " << Le16(boot.data() + 26) << " sectors " << Le16(boot.data() + 24) << " total16 "
      << Le16(boot.data() + 19) << " signature " << Le16(boot.data() + 510);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  const uint64_t blocks = (shape & 1) != 0 ? in.ConsumeIntegralInRange<uint64_t>(1, kLargestDisk)
                                           : in.PickValueInArray(kInterestingBlocks);
  const uint64_t last_block = blocks - 1;
  const uint8_t failing = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  const bool fail_first = failing == 1;
  const bool fail_second = failing == 2;

  Sector block0 = RawSector(in);
  Sector boot = RawSector(in);
  if ((shape & 2) != 0) {  // a partition table of chosen entries
    for (int i = 0; i < 4; ++i) {
      uint8_t *e = block0.data() + 446 + 16 * i;
      e[0] = in.PickValueInArray(kIndicators);
      Put32(e + 8, StartLba(in, last_block));
    }
  }
  if ((shape & 4) != 0) {  // a BIOS parameter block
    const char *oem = in.PickValueInArray(kOemNames);
    std::memcpy(boot.data() + 3, oem, std::strlen(oem));
    if (in.ConsumeBool()) {
      const char *type = in.PickValueInArray(kFatTypes);
      std::memcpy(boot.data() + (in.ConsumeBool() ? 54 : 82), type, std::strlen(type));
    }
    boot[26] = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>();
    boot[24] = in.ConsumeBool() ? 63 : in.ConsumeIntegral<uint8_t>();
    // The high bytes of both 16-bit counts, now and then not 0.
    if (in.ConsumeBool()) {
      boot[27] = in.ConsumeIntegral<uint8_t>();
      boot[25] = in.ConsumeIntegral<uint8_t>();
    }
    const uint16_t total16 = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();
    boot[19] = static_cast<uint8_t>(total16);
    boot[20] = static_cast<uint8_t>(total16 >> 8);
  }
  if ((shape & 8) == 0) {
    block0[510] = 0x55;
    block0[511] = 0xAA;
  }
  if ((shape & 16) == 0) {
    boot[510] = 0x55;
    boot[511] = 0xAA;
  }
  uint32_t start = 0;
  const bool second_read = ChosenStart(block0, last_block, &start);
  if (second_read && start == 0) boot = block0;
  fuzzrig::SetContext(Describe(blocks, block0, boot, fail_first, fail_second));
  const Geometry expected = Reference(last_block, block0, boot, fail_first, fail_second);

  // Reads that fail: the n-th I/O completion after the connect gets Data
  // Transfer Error with Do Not Retry.
  auto io_completions = std::make_shared<int>(-1);
  const int fail_at = fail_first ? 1 : fail_second ? 2 : 0;
  sim::nvme::ControllerConfig config;
  config.namespaces.front().blocks = blocks;
  config.completion_patch = [io_completions, fail_at](NVME_CQ_ENTRY *e) {
    if (*io_completions < 0 || e->Sqid == 0) return;
    if (++*io_completions == fail_at) e->Status = static_cast<uint16_t>((e->Status & 1u) | (0x04u << 1) | 0x8000u);
  };
  fuzzrig::Platform p;
  host::PciFunctionRecord *function = p.AddController(config);
  Require(function != nullptr, "the model refused its settings");
  sim::nvme::Namespace *ns = function->nvme()->FindNamespace(1);
  Require(ns != nullptr && ns->Write(0, 1, block0.data(), nullptr), "the model took no block 0");
  if (second_read && start != 0) Require(ns->Write(start, 1, boot.data(), nullptr), "the model took no boot sector");
  p.LoadDriver();
  host::LegacyDiskServiceComponent legacy;
  Require(legacy.Install(p.env.BootServices()) == EFI_SUCCESS, "the legacy disk service did not install");
  const EFI_HANDLE controller = function->handle();
  const fuzzrig::LiveMemory before = p.Live();
  Require(p.Connect(controller) == EFI_SUCCESS, "connect failed");
  *io_completions = 0;

  host::BootSequence boot_sequence(p.env);
  Require(boot_sequence.InstallHandoffTrigger() == EFI_SUCCESS, "the handoff trigger did not install");
  Require(legacy.registrations().size() == 1, "the disk was not registered once");
  const host::LegacyDiskRegistration &r = legacy.registrations()[0];
  Require(r.record_valid && r.parameters_valid && r.name_valid, "a registration record outside live memory");
  const LEGACY_DRIVE_PARAMETERS d = r.parameters;
  std::ostringstream got;
  got << "registered heads " << int{d.Heads} << "/" << int{d.Heads2} << " sectors " << int{d.Sectors} << "/"
      << int{d.Sectors2} << " cylinders " << d.Cylinders << "/" << d.Cylinders2 << " total " << d.TotalSectors
      << "; expected heads " << int{expected.heads} << " sectors " << int{expected.sectors} << " cylinders "
      << expected.cylinders << " total " << expected.total << " partition start " << int{expected.partition_start};
  Require(d.Heads != 0 && d.Sectors != 0 && d.Heads2 != 0 && d.Sectors2 != 0, "zero geometry: " + got.str());
  Require(d.Heads == expected.heads && d.Heads2 == expected.heads && d.Sectors == expected.sectors &&
              d.Sectors2 == expected.sectors && d.Cylinders == expected.cylinders &&
              d.Cylinders2 == expected.cylinders && d.TotalSectors == expected.total && d.BytesPerSector == 512,
          "geometry differs from the reference: " + got.str());
  const auto *record =
      static_cast<NVME_CONTROLLER_INFO *>(p.Interface(controller, NVME_CONTROLLER_INFO_PROTOCOL_GUID));
  Require(record != nullptr, "no controller record");
  for (const NVME_NAMESPACE_INFO *n : NvmeNamespaces(record)) {
    Require(n->LegacyPartitionStart == expected.partition_start,
            "partition start " + std::to_string(n->LegacyPartitionStart) + ": " + got.str());
    Require(n->LegacyGeometryProbed == 1 && n->LegacyTotalSectors == expected.total,
            "the namespace record's legacy fields differ from the registration");
  }
  bool terminated = false;
  for (uint8_t c : r.name) terminated = terminated || c == 0;
  Require(terminated, "a name without its NUL");
  p.CheckClean();

  Require(p.Disconnect(controller) == EFI_SUCCESS, "disconnect failed");
  p.CheckClean();
  fuzzrig::LiveMemory kept = before;
  // The service keeps the three records it was handed.
  for (const void *given : {static_cast<const void *>(r.record), static_cast<const void *>(r.disk.DriveParameters),
                            static_cast<const void *>(r.disk.Name)}) {
    kept.insert(reinterpret_cast<uint64_t>(given));
  }
  p.CheckNothingLeft(kept, "after the disconnect");
  return 0;
}
