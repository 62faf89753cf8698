// The driver's zero, fill and overlap-safe copy routines.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nvmebus/memory.h"
#include "tests/support/case_name.h"

namespace {

constexpr size_t kArena = 96;

// A buffer with a recognisable byte in every position, so that any byte
// written where it should not be shows up in a whole-buffer comparison.
std::array<uint8_t, kArena> Pattern() {
  std::array<uint8_t, kArena> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x30 + i * 7);
  return a;
}

struct CopyCase {
  const char *name;
  size_t source;
  size_t destination;
  size_t length;
};

class CopyMemTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyMemTest, DestinationGetsTheSourceBytesAsTheyWereAndNothingElseChanges) {
  const CopyCase &c = GetParam();
  auto arena = Pattern();
  const auto before = arena;
  auto expected = before;
  for (size_t i = 0; i < c.length; ++i) expected[c.destination + i] = before[c.source + i];

  VOID *result = NvmeCopyMem(arena.data() + c.destination, arena.data() + c.source, c.length);

  EXPECT_EQ(result, arena.data() + c.destination);
  EXPECT_EQ(arena, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CopyMemTest,
    ::testing::Values(
        CopyCase{"Disjoint", 0, 48, 40},
        CopyCase{"DisjointUnaligned", 3, 51, 37},
        CopyCase{"Adjacent", 10, 30, 20},
        // Destination below the source, overlapping: a forward copy is safe.
        CopyCase{"OverlapDestinationBelow", 20, 5, 50},
        CopyCase{"OverlapDestinationOneBelow", 1, 0, 95},
        // Destination inside the source range: must copy backwards.
        CopyCase{"OverlapDestinationInside", 5, 20, 50},
        CopyCase{"OverlapDestinationOneAbove", 0, 1, 95},
        CopyCase{"OverlapUnalignedInside", 7, 13, 61},
        CopyCase{"SameRange", 9, 9, 40},
        CopyCase{"SingleByte", 90, 2, 1},
        CopyCase{"ZeroLength", 4, 8, 0}),
    nvmetest::CaseName());

TEST(CopyMemTest, LargeOverlappingCopyBothWays) {
  // Long enough for any word-wise or vectorised inner loop a compiler makes.
  std::vector<uint8_t> buffer(8192 + 64);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131 + 17);
  const auto before = buffer;

  NvmeCopyMem(buffer.data() + 33, buffer.data(), 8192);  // backwards
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(buffer[33 + i], before[i]) << "at " << i;
  for (size_t i = 0; i < 33; ++i) ASSERT_EQ(buffer[i], before[i]);

  const auto middle = buffer;
  NvmeCopyMem(buffer.data() + 1, buffer.data() + 40, 8192);  // forwards
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(buffer[1 + i], middle[40 + i]) << "at " << i;
  EXPECT_EQ(buffer[0], middle[0]);
}

// The routines move aligned words between byte-wise heads and tails, so
// every mix of destination alignment, source alignment, length around the
// word boundaries and overlap distance in both directions is compared with
// the C library's memmove on a guarded arena.
TEST(CopyMemTest, EveryAlignmentLengthAndOverlapMatchesMemmove) {
  constexpr size_t kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 63, 64, 65, 200};
  constexpr int kShifts[] = {-17, -9, -8, -7, -3, -1, 1, 3, 7, 8, 9, 17, 300};  // destination - source
  constexpr size_t kBase = 320;  // room below and above for the widest shift and length
  std::vector<uint8_t> arena(2 * kBase + 256);
  for (size_t length : kLengths) {
    for (int shift : kShifts) {
      for (size_t misalign = 0; misalign < 8; ++misalign) {
        for (size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<uint8_t>(i * 29 + length + misalign);
        std::vector<uint8_t> expected = arena;
        const size_t source = kBase + misalign;
        const size_t destination = static_cast<size_t>(static_cast<long>(source) + shift);
        std::memmove(expected.data() + destination, expected.data() + source, length);

        VOID *result = NvmeCopyMem(arena.data() + destination, arena.data() + source, length);

        ASSERT_EQ(result, arena.data() + destination);
        ASSERT_EQ(arena, expected) << "length " << length << ", destination - source " << shift
                                   << ", source offset " << misalign << " past a word boundary";
      }
    }
  }
}

// Fill and zero over every start alignment and lengths around the word
// boundaries: exactly the range changes.
TEST(FillMemTest, EveryAlignmentAndLengthChangesExactlyTheRange) {
  constexpr size_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 24, 31, 40, 129};
  std::array<uint8_t, 192> arena{};
  for (size_t length : kLengths) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (int zero = 0; zero < 2; ++zero) {
        for (size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<uint8_t>(0x40 + i * 3);
        auto expected = arena;
        const uint8_t value = zero ? 0 : 0xC3;
        std::memset(expected.data() + offset + 8, value, length);

        VOID *result = zero ? NvmeZeroMem(arena.data() + offset + 8, length)
                            : NvmeSetMem(arena.data() + offset + 8, length, value);

        ASSERT_EQ(result, arena.data() + offset + 8);
        ASSERT_EQ(arena, expected) << (zero ? "zero" : "fill") << " of " << length << " bytes at offset " << offset;
      }
    }
  }
}

TEST(MemoryRoutinesTest, ZeroLengthTouchesNothingEvenThroughNullPointers) {
  EXPECT_EQ(NvmeCopyMem(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(NvmeZeroMem(nullptr, 0), nullptr);
  EXPECT_EQ(NvmeSetMem(nullptr, 0, 0xAB), nullptr);
}

struct FillCase {
  size_t offset;
  size_t length;
  uint8_t value;
};

class FillMemTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillMemTest, SetMemFillsExactlyTheRange) {
  const FillCase &c = GetParam();
  auto arena = Pattern();
  auto expected = arena;
  for (size_t i = 0; i < c.length; ++i) expected[c.offset + i] = c.value;

  EXPECT_EQ(NvmeSetMem(arena.data() + c.offset, c.length, c.value), arena.data() + c.offset);
  EXPECT_EQ(arena, expected);
}

TEST_P(FillMemTest, ZeroMemClearsExactlyTheRange) {
  const FillCase &c = GetParam();
  auto arena = Pattern();
  auto expected = arena;
  for (size_t i = 0; i < c.length; ++i) expected[c.offset + i] = 0;

  EXPECT_EQ(NvmeZeroMem(arena.data() + c.offset, c.length), arena.data() + c.offset);
  EXPECT_EQ(arena, expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, FillMemTest,
                         ::testing::Values(FillCase{0, kArena, 0xFF}, FillCase{1, 1, 0x80},
                                           FillCase{3, 61, 0xA5}, FillCase{16, 64, 0x01},
                                           FillCase{95, 1, 0x7E}, FillCase{40, 0, 0xCC}));

}  // namespace
