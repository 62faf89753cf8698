// The LBA format in use as the driver reads it from Identify Namespace, and
// the formats it refuses to describe: a block size below 512 or beyond 32
// bits, and a format index outside the table the namespace reports.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "namespace/lba_format.h"
#include "nvme/identify.h"
#include "tests/support/case_name.h"

namespace {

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
  const UINTN index = NvmeFlbasFormatIndex(c.flbas);
  NvmeWrite8(id.data(), NvmeLbafOffset(index) + NVME_LBAF_LBADS, c.lbads);
  NvmeWrite16(id.data(), NvmeLbafOffset(index) + NVME_LBAF_MS, c.ms);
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
  EXPECT_EQ(format.Index, c.flbas & 0x0F);
  EXPECT_EQ(format.Extended, (c.flbas & 0xF0) != 0 ? TRUE : FALSE);
  EXPECT_EQ(format.Protected, (c.dps & 7) != 0 ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LbaFormat,
    ::testing::Values(
        FormatCase{"Blocks512", 0, 0x00, 0, 9, 0, 100, true, 512},
        FormatCase{"Blocks4096Index1", 1, 0x01, 0, 12, 0, 100, true, 4096},
        FormatCase{"Metadata8Extended", 3, 0x12, 0, 9, 8, 100, true, 512},
        FormatCase{"Metadata8Protected", 3, 0x03, 1, 9, 8, 100, true, 512},
        FormatCase{"DpsFirstBytesOnlyIsNotProtection", 0, 0x00, 0x08, 9, 8, 100, true, 512},
        FormatCase{"Largest32BitBlock", 0, 0x00, 0, 31, 0, 100, true, 0x80000000u},
        FormatCase{"NoBlocksButUsableFormat", 0, 0x00, 0, 9, 0, 0, true, 512},
        FormatCase{"LastIndexOfTable", 15, 0x0F, 0, 9, 0, 100, true, 512},
        FormatCase{"DataSizeZero", 0, 0x00, 0, 0, 0, 100, false, 0},
        FormatCase{"BlockBelow512", 0, 0x00, 0, 8, 0, 100, false, 0},
        FormatCase{"BlockOf2To32", 0, 0x00, 0, 32, 0, 100, false, 0},
        FormatCase{"BlockShiftBeyond64", 0, 0x00, 0, 200, 0, 100, false, 0},
        FormatCase{"IndexAboveNlbaf", 2, 0x03, 0, 9, 0, 100, false, 0},
        FormatCase{"IndexAboveNlbafExtended", 0, 0x11, 0, 9, 8, 100, false, 0}),
    nvmetest::CaseName());

}  // namespace
