// How a request is cut into commands: by MDTS (or 1024 blocks without one),
// by what one PRP-list page can describe, and by a Map that shortens the
// mapping. Pieces carry consecutive LBAs, and the data on the disk is the
// caller's.
#include "disk_fixture.h"
#include "nvme/identify.h"

namespace blockio {
namespace {

struct SplitCase {
  const char *name;
  uint8_t format_index;  // 0: 512 bytes, 4: 4096 bytes
  uint8_t mdts;          // as the model reports it
  int driver_mdts;       // >= 0: Identify Controller MDTS as the driver sees it
  uint64_t lba;
  size_t bytes;
  size_t page_offset;
  std::vector<uint32_t> pieces;  // blocks per command, in order
};

std::vector<uint32_t> Repeat(uint32_t blocks, size_t times) { return std::vector<uint32_t>(times, blocks); }

const SplitCase kSplitCases[] = {
    // 4 KiB pages << 5 = 128 KiB per command.
    {"Mdts5OneMebibyteIsEightCommands", 0, 5, -1, 16, 1 << 20, 0, Repeat(256, 8)},
    {"Mdts5RemainderInLastPiece", 0, 5, -1, 0, (256 * 2 + 3) * 512, 0, {256, 256, 3}},
    {"Mdts5UnalignedBufferSamePieces", 0, 5, -1, 1, 3 * 128 * 1024, 4, Repeat(256, 3)},
    // No MDTS: 1024 blocks per command.
    {"Mdts0PiecesOf1024Blocks", 0, 0, -1, 0, 2500 * 512, 0, {1024, 1024, 452}},
    // 1024 blocks of 4096 bytes is 4 MiB; one list page describes at most
    // 4096 + 2 MiB (513 blocks), so the list page cuts the first piece and
    // the next one proposes the rest of that 1024-block piece.
    {"Mdts0ListPageLimits4096ByteBlocks", 4, 0, -1, 0, 1100 * 4096, 0, {513, 511, 76}},
    // Buffer 4 bytes into a page: the list ends 4 bytes short of block 513.
    {"ListEndingInsideABlock", 4, 0, -1, 0, 1100 * 4096, 4, {512, 512, 76}},
    // The page size shifted by MDTS exceeds 64 bits: no limit beyond the
    // list page.
    {"MdtsShiftBeyond64BitsMeansNoLimit", 0, 0, 52, 0, 1 << 20, 0, {2048}},
    {"MdtsOf200MeansNoLimit", 0, 0, 200, 0, 1 << 20, 0, {2048}},
    {"MdtsShiftJustBelow64Bits", 0, 0, 51, 0, 1 << 20, 0, {2048}},
    {"MdtsShiftBeyond32Bits", 4, 0, 21, 0, 1100 * 4096, 0, {513, 513, 74}},
    // The same values reported by the controller itself, which then has to
    // bound its own shift in the same way.
    {"ControllerMdtsShiftBeyond64Bits", 0, 52, -1, 0, 1 << 20, 0, {2048}},
    {"ControllerMdtsOf64", 0, 64, -1, 0, 1 << 20, 0, {2048}},
    {"ControllerMdtsOf200", 0, 200, -1, 0, 1 << 20, 0, {2048}},
};

class Splitting : public BlockIoTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Splitting, PiecesHaveTheExpectedSizesAndConsecutiveLbas) {
  const SplitCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, false, 0, 4096), c.mdts));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  if (c.driver_mdts >= 0) controller()->IdentifyController[NVME_IDCTRL_MDTS] = static_cast<uint8_t>(c.driver_mdts);
  const uint32_t block = bio->Media->BlockSize;

  const std::vector<uint8_t> payload = Pattern(c.bytes, 21);
  HostBuffer out(c.bytes, c.page_offset);
  std::memcpy(out.data(), payload.data(), c.bytes);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, c.lba, c.bytes, out.data()), EFI_SUCCESS);
  EXPECT_EQ(StoredData(c.lba, c.bytes / block), payload);

  HostBuffer in(c.bytes, c.page_offset, 0xEE);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, c.lba, c.bytes, in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), payload);
  EXPECT_EQ(in.after(0), 0xEE);

  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ}) {
    const std::vector<TraceEntry> commands = IoCommands(opcode);
    std::vector<uint32_t> pieces;
    uint64_t next = c.lba;
    for (const TraceEntry &e : commands) {
      pieces.push_back(Blocks(e));
      EXPECT_EQ(Slba(e), next) << "opcode " << int{opcode};
      EXPECT_EQ(e.data_length, uint64_t{Blocks(e)} * block);
      EXPECT_EQ(e.nsid, 1u);
      next = Slba(e) + Blocks(e);
    }
    EXPECT_EQ(pieces, c.pieces) << "opcode " << int{opcode};
  }
}

INSTANTIATE_TEST_SUITE_P(BlockIo, Splitting, ::testing::ValuesIn(kSplitCases),
                         nvmetest::CaseName());

// Map may hand back a shorter mapping than asked for. The request goes on
// in smaller pieces; a mapping that cannot hold one whole block ends it
// with an error instead of a command whose block count would wrap.
struct ShortMapCase {
  const char *name;
  size_t cap;
  EFI_STATUS expected;
  std::vector<uint32_t> pieces;
};

const ShortMapCase kShortMapCases[] = {
    {"CapOfEightBlocks", 4096, EFI_SUCCESS, Repeat(8, 4)},
    {"CapInsideABlock", 1000, EFI_SUCCESS, Repeat(1, 32)},
    {"CapBelowOneBlock", 256, EFI_DEVICE_ERROR, {}},
};

class ShortenedMap : public BlockIoTest, public ::testing::WithParamInterface<ShortMapCase> {};

TEST_P(ShortenedMap, ReadGoesOnInSmallerPiecesOrFailsWithoutACommand) {
  const ShortMapCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> disk = Pattern(32 * 512, 4);
  Store(100, disk);

  pci().map_faults().cap_bytes = c.cap;
  pci().map_faults().cap_only = sim::DmaOperation::kBusMasterWrite;
  HostBuffer in(disk.size(), 0, 0x77);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 100, disk.size(), in.data()), c.expected);
  pci().map_faults() = {};

  std::vector<uint32_t> pieces;
  uint64_t next = 100;
  for (const TraceEntry &e : IoCommands(NVME_IO_READ)) {
    pieces.push_back(Blocks(e));
    EXPECT_EQ(Slba(e), next);
    next += Blocks(e);
  }
  EXPECT_EQ(pieces, c.pieces);
  // A failed read leaves zeros, never stale or partial data.
  EXPECT_EQ(in.bytes(), c.expected == EFI_SUCCESS ? disk : std::vector<uint8_t>(disk.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(BlockIo, ShortenedMap, ::testing::ValuesIn(kShortMapCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace blockio
