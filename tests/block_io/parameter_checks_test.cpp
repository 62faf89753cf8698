// Block I/O requests that the checks refuse (or that need no command), in
// the order the checks run: MediaId, zero size, buffer alignment, size a
// multiple of the block size, LBA range, and a null buffer. A refused
// request sends no command and leaves the caller's buffer and the disk as
// they were.
#include <limits>

#include "disk_fixture.h"

namespace blockio {
namespace {

constexpr uint64_t kBlocks = 2048;  // LastBlock 2047
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct CheckCase {
  const char *name;
  uint32_t media_id;
  uint64_t lba;
  size_t size;
  size_t page_offset;   // buffer start modulo 4096
  bool null_buffer;
  EFI_STATUS expected;
  size_t commands;      // I/O commands the request sends
};

const CheckCase kCases[] = {
    {"WrongMediaIdWithZeroSize", 1, 0, 0, 0, false, EFI_MEDIA_CHANGED, 0},
    {"WrongMediaIdBeforeEverythingElse", 7, kMax, 513, 2, true, EFI_MEDIA_CHANGED, 0},
    {"ZeroSizeIgnoresLbaAndBuffer", 0, kMax, 0, 2, true, EFI_SUCCESS, 0},
    {"MisalignedBufferBeforeSize", 0, 0, 513, 2, false, EFI_INVALID_PARAMETER, 0},
    {"MisalignedBufferTwoModFour", 0, 0, 512, 2, false, EFI_INVALID_PARAMETER, 0},
    {"SizeNotBlockMultipleBeforeRange", 0, kMax, 513, 0, false, EFI_BAD_BUFFER_SIZE, 0},
    {"SizeNotBlockMultipleBeforeNullBuffer", 0, 0, 1000, 0, true, EFI_BAD_BUFFER_SIZE, 0},
    {"OneBlockAtLastBlock", 0, kBlocks - 1, 512, 0, false, EFI_SUCCESS, 1},
    {"AlignedToFourInsidePage", 0, 0, 1024, 4, false, EFI_SUCCESS, 1},
    {"TwoBlocksAtLastBlock", 0, kBlocks - 1, 1024, 0, false, EFI_INVALID_PARAMETER, 0},
    {"OneBlockPastLastBlock", 0, kBlocks, 512, 0, false, EFI_INVALID_PARAMETER, 0},
    {"LbaAtTopOfRange", 0, kMax, 512, 0, false, EFI_INVALID_PARAMETER, 0},
    {"WholeDisk", 0, 0, kBlocks * 512, 0, false, EFI_SUCCESS, 8},
    {"WholeDiskPlusOneBlock", 0, 0, (kBlocks + 1) * 512, 0, false, EFI_INVALID_PARAMETER, 0},
    {"NullBufferWithValidRequest", 0, 0, 512, 0, true, EFI_INVALID_PARAMETER, 0},
};

class ParameterChecks : public BlockIoTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ParameterChecks, ReadAndWriteRefuseInOrderAndTouchNothing) {
  const CheckCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, 0, false, 0, kBlocks)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(bio->Media->LastBlock, kBlocks - 1);

  const std::vector<uint8_t> disk = Pattern(kBlocks * 512, 3);
  Store(0, disk);

  // A refused request is refused before anything is mapped.
  const uint64_t maps_before = pci().map_calls();
  const bool mapped = c.commands != 0;

  HostBuffer read_buffer(c.size, c.page_offset, 0xA5);
  void *read_target = c.null_buffer ? nullptr : read_buffer.data();
  EXPECT_EQ(bio->ReadBlocks(bio, c.media_id, c.lba, c.size, read_target), c.expected);
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), c.commands);
  EXPECT_EQ(pci().map_calls() != maps_before, mapped);
  if (c.expected == EFI_SUCCESS && c.size != 0 && !c.null_buffer) {
    EXPECT_TRUE(std::memcmp(read_buffer.data(), disk.data() + c.lba * 512, c.size) == 0);
  } else {
    EXPECT_EQ(read_buffer.bytes(), std::vector<uint8_t>(c.size, 0xA5));
  }

  HostBuffer write_buffer(c.size, c.page_offset);
  const std::vector<uint8_t> payload = Pattern(c.size, 9);
  if (c.size != 0) std::memcpy(write_buffer.data(), payload.data(), c.size);
  void *write_source = c.null_buffer ? nullptr : write_buffer.data();
  EXPECT_EQ(bio->WriteBlocks(bio, c.media_id, c.lba, c.size, write_source), c.expected);
  EXPECT_EQ(IoCommands(NVME_IO_WRITE).size(), c.commands);
  EXPECT_EQ(pci().map_calls() != maps_before, mapped);
  std::vector<uint8_t> expected_disk = disk;
  if (c.expected == EFI_SUCCESS && c.size != 0) {
    std::memcpy(expected_disk.data() + c.lba * 512, payload.data(), c.size);
  }
  EXPECT_EQ(StoredData(0, kBlocks), expected_disk);
  EXPECT_EQ(write_buffer.bytes(), payload);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, ParameterChecks, ::testing::ValuesIn(kCases),
                         nvmetest::CaseName());

// Media values that the arithmetic must survive: an LBA range whose end
// would wrap past 2^64, and a block size of 0 (no namespace with one is
// published; the data path must still never divide by it).
TEST_F(BlockIoTest, RangeEndThatWouldWrapAndZeroBlockSizeAreRefused) {
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  EFI_BLOCK_IO_MEDIA saved = *bio->Media;
  HostBuffer buffer(4 * 512, 0, 0x5A);

  // Lba + 4 wraps to 2, which a plain sum would find below LastBlock + 1.
  bio->Media->LastBlock = kMax - 1;
  EXPECT_EQ(bio->ReadBlocks(bio, 0, kMax - 1, 4 * 512, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bio->WriteBlocks(bio, 0, kMax - 1, 4 * 512, buffer.data()), EFI_INVALID_PARAMETER);
  // LastBlock + 1 itself wraps to 0: the range check must not refuse
  // everything because of that. LBA 0 is on the model's disk.
  bio->Media->LastBlock = kMax;
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), 1u);

  bio->Media->LastBlock = saved.LastBlock;
  bio->Media->BlockSize = 0;
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, buffer.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(bio->WriteBlocks(bio, 0, 0, 512, buffer.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 0, buffer.data()), EFI_SUCCESS);

  *bio->Media = saved;
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), 1u);
  EXPECT_EQ(IoCommands(NVME_IO_WRITE).size(), 0u);
}

// The buffer must be a multiple of IoAlign, whatever value the media holds:
// with an alignment that is not a power of two a mask test would refuse a
// multiple of it and accept an address that is none.
TEST_F(BlockIoTest, AlignmentIsARemainderNotAMask) {
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  constexpr uint32_t kAlign = 12;  // mask 0b1011
  const std::vector<uint8_t> disk = Pattern(512, 15);
  Store(0, disk);
  bio->Media->IoAlign = kAlign;

  // Both offsets keep the buffer dword-aligned; one is a multiple of 12 that
  // has mask bits set, the other is not a multiple but has none set.
  HostBuffer storage(512 + 64, 0, 0xA5);
  const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
  size_t multiple = 0, other = 0;
  for (size_t off = 4; off < 64; off += 4) {
    const bool is_multiple = (base + off) % kAlign == 0;
    const bool mask_clear = ((base + off) & (kAlign - 1)) == 0;
    if (is_multiple && !mask_clear && multiple == 0) multiple = off;
    if (!is_multiple && mask_clear && other == 0) other = off;
  }
  ASSERT_NE(multiple, 0u);
  ASSERT_NE(other, 0u);

  uint8_t *aligned = storage.data() + multiple;
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, aligned), EFI_SUCCESS);
  EXPECT_TRUE(std::memcmp(aligned, disk.data(), 512) == 0);
  std::memset(storage.data(), 0xA5, 512 + 64);
  uint8_t *misaligned = storage.data() + other;
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, misaligned), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bio->WriteBlocks(bio, 0, 0, 512, misaligned), EFI_INVALID_PARAMETER);
  EXPECT_EQ(storage.bytes(), std::vector<uint8_t>(512 + 64, 0xA5));
  EXPECT_EQ(StoredData(0, 1), disk);
  EXPECT_EQ(IoCommandCount(), 1u);
  bio->Media->IoAlign = 4;
}

}  // namespace
}  // namespace blockio
