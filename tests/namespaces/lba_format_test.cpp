// The LBA format in use as the driver reads it from Identify Namespace, and
// the formats it refuses to describe: a block size below 512 or beyond 32
// bits, a format index outside the table the namespace reports, and a table
// said to be larger than the 64 entries Identify Namespace holds. With 17
// formats or more, FLBAS bits 6:5 are the high bits of the index.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "namespace/lba_format.h"
#include "nvme/identify.h"
#include "tests/support/case_name.h"

namespace {

// The decoder and the encoder a controller model uses agree on every index.
TEST(FlbasDecoding, EveryIndexOfAFullTableRoundTrips) {
  for (UINT8 index = 0; index < NVME_IDNS_LBAF_MAX_ENTRIES; ++index) {
    for (bool extended : {false, true}) {
      const UINT8 flbas = NvmeFlbasEncode(index, extended);
      EXPECT_EQ(NvmeFlbasFormatIndex(flbas, 63), index);
      EXPECT_EQ(NvmeFlbasIsExtended(flbas), extended);
      EXPECT_EQ(NvmeFlbasFormatIndex(flbas, 15), index & 0x0F);
    }
  }
}

struct FormatCase {
  const char *name;
  uint8_t nlbaf;  // zero-based count of formats
  uint8_t flbas;
  uint8_t dps;
  uint8_t lbads;  // of the entry FLBAS selects
  uint16_t ms;
  uint64_t nsze;
  bool usable;
  uint32_t block_size;
  uint8_t index;   // the entry FLBAS names (written with lbads and ms)
  bool extended;
};

std::array<uint8_t, 4096> IdentifyFor(const FormatCase &c) {
  std::array<uint8_t, 4096> id{};
  NvmeWrite64(id.data(), NVME_IDNS_NSZE, c.nsze);
  NvmeWrite8(id.data(), NVME_IDNS_NLBAF, c.nlbaf);
  NvmeWrite8(id.data(), NVME_IDNS_FLBAS, c.flbas);
  NvmeWrite8(id.data(), NVME_IDNS_DPS, c.dps);
  // Every entry of the table gets a sound 4096-byte format, so that a wrong
  // index read by the driver would show as a wrong block size.
  for (UINTN i = 0; i < NVME_IDNS_LBAF_MAX_ENTRIES; ++i) {
    NvmeWrite8(id.data(), NvmeLbafOffset(i) + NVME_LBAF_LBADS, 12);
    NvmeWrite16(id.data(), NvmeLbafOffset(i) + NVME_LBAF_MS, 0);
  }
  NvmeWrite8(id.data(), NvmeLbafOffset(c.index) + NVME_LBAF_LBADS, c.lbads);
  NvmeWrite16(id.data(), NvmeLbafOffset(c.index) + NVME_LBAF_MS, c.ms);
  return id;
}

class LbaFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LbaFormat, DecodesOrRefuses) {
  const FormatCase &c = GetParam();
  const auto id = IdentifyFor(c);
  NVME_LBA_FORMAT format;
  ASSERT_EQ(NvmeGetLbaFormat(id.data(), &format), c.usable ? TRUE : FALSE);
  EXPECT_EQ(NvmeNamespaceHasBlocks(id.data()), (c.usable && c.nsze != 0) ? TRUE : FALSE);
  if (!c.usable) {
    EXPECT_EQ(format.BlockSize, 0u);
    return;
  }
  EXPECT_EQ(format.BlockSize, c.block_size);
  EXPECT_EQ(format.MetadataSize, c.ms);
  EXPECT_EQ(format.Index, c.index);
  EXPECT_EQ(format.Extended, c.extended ? TRUE : FALSE);
  EXPECT_EQ(format.Protected, (c.dps & 7) != 0 ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LbaFormat,
    ::testing::Values(
        FormatCase{"Blocks512", 0, 0x00, 0, 9, 0, 100, true, 512, 0, false},
        FormatCase{"Blocks4096Index1", 1, 0x01, 0, 12, 0, 100, true, 4096, 1, false},
        FormatCase{"Metadata8Extended", 3, 0x12, 0, 9, 8, 100, true, 512, 2, true},
        FormatCase{"Metadata8Protected", 3, 0x03, 1, 9, 8, 100, true, 512, 3, false},
        FormatCase{"DpsFirstBytesOnlyIsNotProtection", 0, 0x00, 0x08, 9, 8, 100, true, 512, 0, false},
        FormatCase{"Largest32BitBlock", 0, 0x00, 0, 31, 0, 100, true, 0x80000000u, 0, false},
        FormatCase{"NoBlocksButUsableFormat", 0, 0x00, 0, 9, 0, 0, true, 512, 0, false},
        FormatCase{"LastIndexOfSmallTable", 15, 0x0F, 0, 9, 0, 100, true, 512, 15, false},
        // Bits 6:5 (and 7) are not part of the index of a table of 16
        // formats or fewer, nor do they mean extended.
        FormatCase{"HighBitsIgnoredInSmallTable", 15, 0xE1, 0, 9, 8, 100, true, 512, 1, false},
        FormatCase{"Index16Of17Formats", 16, 0x20, 0, 9, 0, 100, true, 512, 16, false},
        FormatCase{"Index17Separate", 20, 0x21, 0, 9, 8, 100, true, 512, 17, false},
        FormatCase{"Index40Extended", 63, 0x58, 0, 12, 64, 100, true, 4096, 40, true},
        FormatCase{"Index63OfFullTable", 63, 0x6F, 0, 9, 16, 100, true, 512, 63, false},
        FormatCase{"Bit7IsNoIndexBit", 63, 0x80, 0, 9, 0, 100, true, 512, 0, false},
        FormatCase{"DataSizeZero", 0, 0x00, 0, 0, 0, 100, false, 0, 0, false},
        FormatCase{"BlockBelow512", 0, 0x00, 0, 8, 0, 100, false, 0, 0, false},
        FormatCase{"BlockOf2To32", 0, 0x00, 0, 32, 0, 100, false, 0, 0, false},
        FormatCase{"BlockShiftBeyond64", 0, 0x00, 0, 200, 0, 100, false, 0, 0, false},
        FormatCase{"IndexAboveNlbaf", 2, 0x03, 0, 9, 0, 100, false, 0, 3, false},
        FormatCase{"IndexAboveNlbafExtended", 0, 0x11, 0, 9, 8, 100, false, 0, 1, true},
        FormatCase{"HighIndexAboveNlbaf", 16, 0x60, 0, 9, 0, 100, false, 0, 48, false},
        FormatCase{"NlbafBeyondTable", 64, 0x00, 0, 9, 0, 100, false, 0, 0, false},
        FormatCase{"NlbafFF", 255, 0x7F, 0, 9, 0, 100, false, 0, 63, false}),
    nvmetest::CaseName());

}  // namespace
