// QEMU's NVMe controller driven through EFI_PCI_IO_PROTOCOL by the same
// command helper the model's tests use: bring-up, Identify, I/O whose data
// is checked in the disk image file, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "tests/qemu/qemu_rig.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_data.h"
#include "tests/support/case_name.h"

namespace nvmetest {
namespace {

using sim::qemu::QemuConfig;
using sim::qemu::QemuController;
using sim::qemu::QemuNamespace;
using sim::qemu::QemuUnavailable;

// A rig joins a QEMU process, its backend and a command helper; the tests send commands through
// the helper and look for the effect in Identify data or in the image file's bytes. Enable comes
// first, and I/O tests then set the queue count and create pair 1 before using it. Success has two
// layers: the EFI status covers the submission and wait, the completion entry the controller's
// verdict. The macro declares its variable outside the try block so the rig outlives it, and
// expands in the test body so a skip returns from the test itself.
#define NVME_RIG_OR_SKIP(var, config)          \
  std::unique_ptr<QemuRig> var;                \
  try {                                        \
    var = std::make_unique<QemuRig>(config);   \
  } catch (const QemuUnavailable &e) {         \
    GTEST_SKIP() << e.what();                  \
  }

// Identify strings have a fixed width and are padded, not terminated. Trimming from the end keeps
// inner spaces, as in "QEMU NVMe Ctrl", and a field of nothing but padding gives an empty string.
std::string Ascii(const uint8_t *p, size_t n) {
  std::string s(reinterpret_cast<const char *>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Builds a read or write without its data pointer; the buffer is passed to Io separately. The
// 64-bit LBA is split over two dwords and the block count is zero-based, so 24 blocks are stored
// as 23. The count must be at least 1, since 0 would wrap to 0xFFFFFFFF.
NVME_SQ_ENTRY Rw(uint8_t opcode, uint32_t nsid, uint64_t lba, uint32_t blocks) {
  NVME_SQ_ENTRY c{};
  c.Opcode = opcode;
  c.Nsid = nsid;
  c.Cdw10 = static_cast<uint32_t>(lba);
  c.Cdw11 = static_cast<uint32_t>(lba >> 32);
  c.Cdw12 = blocks - 1;
  return c;
}

TEST(QemuNvme, EnableIdentifyControllerAndShutdown) {
  QemuConfig config;
  config.controllers[0].serial = "LINKTEST42";
  // A power of two in units of the minimum page size: 5 means 32 pages, or 128 KiB with 4 KiB
  // pages.
  config.controllers[0].mdts = 5;
  NVME_RIG_OR_SKIP(rig, config);
  NvmeCommandHelper &nvme = rig->nvme();
  ASSERT_EQ(nvme.Enable(), EFI_SUCCESS);
  // Masks both bits so that a controller that is ready but reports a fatal error does not pass.
  EXPECT_EQ(nvme.Read32(NVME_REG_CSTS) & (NVME_CSTS_RDY | NVME_CSTS_CFS), NVME_CSTS_RDY);

  DmaBuffer id(nvme, 1);
  ASSERT_TRUE(id.ok());
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(nvme.Identify(NVME_CNS_CONTROLLER, 0, id.host(), &cqe), EFI_SUCCESS);
  EXPECT_FALSE(NvmeStatusIsError(cqe.Status)) << std::hex << cqe.Status;
  EXPECT_EQ(Ascii(id.host() + NVME_IDCTRL_MN, NVME_IDCTRL_MN_LENGTH), "QEMU NVMe Ctrl");
  EXPECT_EQ(Ascii(id.host() + NVME_IDCTRL_SN, NVME_IDCTRL_SN_LENGTH), "LINKTEST42");
  EXPECT_EQ(NvmeRead8(id.host(), NVME_IDCTRL_MDTS), 5) << "the configured limit reaches the device";
  EXPECT_EQ(NvmeRead16(id.host(), NVME_IDCTRL_VID), 0x1b36);
  // The low four bits are the required entry size as a power of two: 6 gives 64-byte submission
  // entries, and 4 below gives 16-byte completion entries.
  EXPECT_EQ(NvmeRead8(id.host(), NVME_IDCTRL_SQES) & 0xF, 6);
  EXPECT_EQ(NvmeRead8(id.host(), NVME_IDCTRL_CQES) & 0xF, 4);

  ASSERT_EQ(nvme.Shutdown(), EFI_SUCCESS);
  EXPECT_EQ(NvmeCstsShst(nvme.Read32(NVME_REG_CSTS)), NVME_CSTS_SHST_COMPLETE);
  EXPECT_EQ(nvme.register_status(), EFI_SUCCESS);
  EXPECT_EQ(rig->backend().last_error(), "");
}

// Namespaces as configured are what Identify reports: identifiers, size,
// LBA format in use, metadata, protection and EUI64.
TEST(QemuNvme, IdentifyNamespaceReportsTheConfiguredNamespaces) {
  QemuConfig config;
  QemuController &c = config.controllers[0];
  c.namespaces.clear();
  QemuNamespace plain;
  plain.nsid = 1;
  plain.image_bytes = 8 << 20;
  QemuNamespace large;
  // Skips 2, so the active list has a gap and cannot be mistaken for a plain count.
  large.nsid = 3;
  large.logical_block_size = 4096;
  large.image_bytes = 16 << 20;
  large.eui64 = 0x0011223344556677ull;
  QemuNamespace protected_ns;
  protected_ns.nsid = 4;
  protected_ns.logical_block_size = 512;
  protected_ns.ms = 8;
  protected_ns.pi = 1;
  protected_ns.image_bytes = 4 << 20;
  c.namespaces = {plain, large, protected_ns};
  NVME_RIG_OR_SKIP(rig, config);
  NvmeCommandHelper &nvme = rig->nvme();
  ASSERT_EQ(nvme.Enable(), EFI_SUCCESS);

  DmaBuffer list(nvme, 1);
  NVME_CQ_ENTRY cqe{};
  // The list holds identifiers greater than the one given, so 0 asks for it from the start.
  ASSERT_EQ(nvme.Identify(NVME_CNS_ACTIVE_NAMESPACES, 0, list.host(), &cqe), EFI_SUCCESS);
  std::vector<uint32_t> active;
  // Identifiers are packed 32-bit values ended by a zero. The limit of 16 bounds the loop if the
  // terminator is absent.
  for (size_t i = 0; i < 16 && NvmeRead32(list.host(), 4 * i) != 0; ++i) active.push_back(NvmeRead32(list.host(), 4 * i));
  EXPECT_THAT(active, ::testing::ElementsAre(1u, 3u, 4u));

  for (const QemuNamespace &ns : c.namespaces) {
    SCOPED_TRACE(ns.nsid);
    DmaBuffer id(nvme, 1);
    ASSERT_EQ(nvme.Identify(NVME_CNS_NAMESPACE, ns.nsid, id.host(), &cqe), EFI_SUCCESS);
    ASSERT_FALSE(NvmeStatusIsError(cqe.Status)) << std::hex << cqe.Status;
    // A namespace can offer several formats; FLBAS selects the one in use, and the sizes below
    // must come from that descriptor.
    const uint8_t format = NvmeFlbasFormatIndex(NvmeRead8(id.host(), NVME_IDNS_FLBAS));
    // The data size is stored as a power of two: 9 for 512 bytes, 12 for 4096.
    EXPECT_EQ(1u << NvmeLbafDataSizeLog2(id.host(), format), ns.logical_block_size);
    EXPECT_EQ(NvmeLbafMetadataSize(id.host(), format), ns.ms);
    EXPECT_EQ(NvmeFlbasIsExtended(NvmeRead8(id.host(), NVME_IDNS_FLBAS)), ns.mset);
    EXPECT_EQ(NvmeDpsType(NvmeRead8(id.host(), NVME_IDNS_DPS)), ns.pi);
    // Metadata takes room in the image too. For namespace 4, 4194304 / (512 + 8) gives 8065
    // blocks, and the 504 bytes left over are not counted.
    EXPECT_EQ(NvmeRead64(id.host(), NVME_IDNS_NSZE), ns.image_bytes / (ns.logical_block_size + ns.ms));
    uint8_t eui[8];
    std::memcpy(eui, id.host() + NVME_IDNS_EUI64, 8);
    uint64_t eui64 = 0;
    for (uint8_t b : eui) eui64 = eui64 << 8 | b;  // most significant byte first
    // A namespace configured without an EUI64 must report zero.
    EXPECT_EQ(eui64, ns.eui64.value_or(0));
  }
}

struct IoCase {
  const char *name;
  uint32_t block_size;
  bool caller_buffer;  // data outside the arena: the backend bounces it
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const IoCase &c, std::ostream *os) { *os << c.name; }

class QemuNvmeIo : public ::testing::TestWithParam<IoCase> {};

// Write through the controller, find the data in the image file; put data
// in the file, read it through the controller.
TEST_P(QemuNvmeIo, RoundTripThroughTheDiskImage) {
  const IoCase &p = GetParam();
  QemuConfig config;
  config.controllers[0].namespaces[0].logical_block_size = p.block_size;
  config.controllers[0].namespaces[0].image_bytes = 8 << 20;
  NVME_RIG_OR_SKIP(rig, config);
  NvmeCommandHelper &nvme = rig->nvme();
  ASSERT_EQ(nvme.Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  // The queue count has to be settled before any I/O queue is created.
  ASSERT_EQ(nvme.SetNumberOfQueues(1, 1, &cqe), EFI_SUCCESS);
  ASSERT_EQ(nvme.CreateIoQueuePair(1, 16, &cqe), EFI_SUCCESS);
  ASSERT_FALSE(NvmeStatusIsError(cqe.Status)) << std::hex << cqe.Status;

  const std::string image = rig->qemu->image_path(0, 0);
  const size_t bytes = 12 * 1024;  // three pages: a PRP list
  // 24 blocks of 512 bytes or 3 of 4096, so the transfer is the same size in both cases.
  const uint32_t blocks = static_cast<uint32_t>(bytes / p.block_size);
  // Not zero, so a lost or wrongly scaled LBA shows up: the data belongs at byte 3584 with
  // 512-byte blocks and at 28672 with 4096-byte blocks.
  const uint64_t lba = 7;
  DmaBuffer arena(nvme, 4);
  std::vector<uint8_t> caller(bytes + 4096);
  // A caller buffer starts mid-page so the bounce has to keep the offset.
  uint8_t *data = p.caller_buffer ? caller.data() + 1000 : arena.host();

  const std::vector<uint8_t> written = Pattern(bytes, p.block_size);
  std::memcpy(data, written.data(), bytes);
  ASSERT_EQ(nvme.Io(1, Rw(NVME_IO_WRITE, 1, lba, blocks), data, bytes, Direction::kToDevice, &cqe), EFI_SUCCESS);
  ASSERT_FALSE(NvmeStatusIsError(cqe.Status)) << std::hex << cqe.Status;
  // A completed write may still sit in a cache. The flush comes before the file is read so that
  // the data can be expected there.
  NVME_SQ_ENTRY flush{};
  flush.Opcode = NVME_IO_FLUSH;
  flush.Nsid = 1;
  ASSERT_EQ(nvme.Submit(1, flush, &cqe), EFI_SUCCESS);
  EXPECT_EQ(ReadFileBytes(image, lba * p.block_size, bytes), written);
  EXPECT_EQ(ReadFileBytes(image, (lba - 1) * p.block_size, p.block_size), std::vector<uint8_t>(p.block_size, 0))
      << "the block before is untouched";

  const uint64_t other_lba = 100;
  // A different second argument from the first pattern, so data left over from the write cannot
  // pass for the data read.
  const std::vector<uint8_t> placed = Pattern(bytes, p.block_size + 1);
  // Goes straight to the file at an LBA range this test has not accessed through the controller,
  // so the read has to fetch it from the image.
  WriteFileBytes(image, other_lba * p.block_size, placed);
  // Overwrites the earlier contents, so a read that completes without transferring data fails the
  // comparison.
  std::memset(data, 0xEE, bytes);
  ASSERT_EQ(nvme.Io(1, Rw(NVME_IO_READ, 1, other_lba, blocks), data, bytes, Direction::kFromDevice, &cqe),
            EFI_SUCCESS);
  ASSERT_FALSE(NvmeStatusIsError(cqe.Status)) << std::hex << cqe.Status;
  EXPECT_EQ(std::vector<uint8_t>(data, data + bytes), placed);

  // Holds in both directions: caller memory must bounce at least once, and arena memory must not
  // bounce at all.
  EXPECT_EQ(rig->backend().bounced_maps() > 0, p.caller_buffer);
  EXPECT_EQ(rig->backend().live_bounces(), 0u);
  ASSERT_EQ(nvme.DeleteIoQueuePair(1, &cqe), EFI_SUCCESS);
  ASSERT_EQ(nvme.Shutdown(), EFI_SUCCESS);
  EXPECT_EQ(rig->backend().last_error(), "");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, QemuNvmeIo,
                         ::testing::Values(IoCase{"Lba512InArena", 512, false}, IoCase{"Lba4096InArena", 4096, false},
                                           IoCase{"Lba512CallerBuffer", 512, true},
                                           IoCase{"Lba4096CallerBuffer", 4096, true}),
                         nvmetest::CaseName());

// QEMU posts completions while this process polls: many commands through a
// small queue, wrapping it and flipping the phase again and again, must each
// complete once, with its own identifier and queue, never a torn entry.
TEST(QemuNvme, ManyCommandsThroughASmallQueueEachCompleteOnce) {
  NVME_RIG_OR_SKIP(rig, QemuConfig{});
  NvmeCommandHelper &nvme = rig->nvme();
  ASSERT_EQ(nvme.Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(nvme.SetNumberOfQueues(1, 1, &cqe), EFI_SUCCESS);
  ASSERT_EQ(nvme.CreateIoQueuePair(1, 8, &cqe), EFI_SUCCESS);
  DmaBuffer data(nvme, 1);
  const std::string image = rig->qemu->image_path(0, 0);
  const std::vector<uint8_t> block = Pattern(512, 99);
  // Placed in the image before the first read, so the expected data does not depend on the write
  // path.
  WriteFileBytes(image, 0, block);
  size_t failures = 0;
  // 1500 commands take an 8-entry queue round more than 187 times. Stopping after 5 failures keeps
  // a broken run from flooding the log.
  for (int i = 0; i < 1500 && failures < 5; ++i) {
    // Cleared on each pass, because the same block is read every time and the previous command's
    // data would otherwise hide a missing transfer.
    std::memset(data.host(), 0, 512);
    EFI_STATUS s = nvme.Io(1, Rw(NVME_IO_READ, 1, 0, 1), data.host(), 512, Direction::kFromDevice, &cqe);
    if (s != EFI_SUCCESS || NvmeStatusIsError(cqe.Status) ||
        std::memcmp(data.host(), block.data(), 512) != 0) {
      // Records the failure without leaving the test, so the log can show whether one command or a
      // run of them went wrong.
      ADD_FAILURE() << "command " << i << ": status " << std::hex << s << ", cid " << cqe.Cid << ", sqid "
                    << cqe.Sqid << ", completion status " << cqe.Status;
      ++failures;
    }
  }
  EXPECT_EQ(rig->backend().last_error(), "");
}

}  // namespace
}  // namespace nvmetest
