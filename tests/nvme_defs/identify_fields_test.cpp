// Little-endian field access in Identify data, and the LBA format and FLBAS
// decoders, on a small Identify Namespace fixture.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "nvme/identify.h"

namespace {

TEST(IdentifyFieldsTest, ReadsLittleEndianAtAnyOffset) {
  std::array<uint8_t, 24> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 - i);
  // Offset 3 is unaligned for every width.
  EXPECT_EQ(NvmeRead8(b.data(), 3), 0xEDu);
  EXPECT_EQ(NvmeRead16(b.data(), 3), 0xECEDu);
  EXPECT_EQ(NvmeRead32(b.data(), 3), 0xEAEBECEDu);
  EXPECT_EQ(NvmeRead64(b.data(), 3), 0xE6E7E8E9EAEBECEDull);
}

TEST(IdentifyFieldsTest, WritersAndReadersAgreeAndStayInTheirBytes) {
  std::array<uint8_t, 24> b{};
  b.fill(0x5A);
  NvmeWrite16(b.data(), 1, 0xA1B2);
  NvmeWrite32(b.data(), 5, 0x01020304);
  NvmeWrite64(b.data(), 11, 0x1122334455667788ull);
  EXPECT_EQ(b[0], 0x5A);
  EXPECT_EQ(b[1], 0xB2);
  EXPECT_EQ(b[2], 0xA1);
  EXPECT_EQ(b[3], 0x5A);
  EXPECT_EQ(b[5], 0x04);
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[11], 0x88);
  EXPECT_EQ(b[18], 0x11);
  EXPECT_EQ(b[19], 0x5A);
  EXPECT_EQ(NvmeRead16(b.data(), 1), 0xA1B2u);
  EXPECT_EQ(NvmeRead32(b.data(), 5), 0x01020304u);
  EXPECT_EQ(NvmeRead64(b.data(), 11), 0x1122334455667788ull);
}

// A namespace of 0x12345 blocks formatted with LBA format 2 (4096-byte data,
// 8 metadata bytes), extended LBA, protection type 1.
std::array<uint8_t, NVME_IDENTIFY_DATA_SIZE> NamespaceFixture() {
  std::array<uint8_t, NVME_IDENTIFY_DATA_SIZE> ns{};
  ns[NVME_IDNS_NSZE] = 0x45;
  ns[NVME_IDNS_NSZE + 1] = 0x23;
  ns[NVME_IDNS_NSZE + 2] = 0x01;
  ns[NVME_IDNS_NLBAF] = 3;  // four formats
  ns[NVME_IDNS_FLBAS] = 0x12;
  ns[NVME_IDNS_DPS] = 0x09;  // type 1, protection information first
  // Format 0: 512 bytes, no metadata.
  ns[128 + 2] = 9;
  // Format 1: 512 bytes, 64 metadata bytes, relative performance 2.
  ns[132 + 0] = 64;
  ns[132 + 2] = 9;
  ns[132 + 3] = 0xFE;  // only bits 1:0 are RP
  // Format 2: 4096 bytes, 8 metadata bytes.
  ns[136 + 0] = 8;
  ns[136 + 2] = 12;
  // Format 3: 4096 bytes, 0x0104 metadata bytes.
  ns[140 + 0] = 0x04;
  ns[140 + 1] = 0x01;
  ns[140 + 2] = 12;
  return ns;
}

TEST(IdentifyFieldsTest, NamespaceFormatDecoding) {
  const auto ns = NamespaceFixture();
  EXPECT_EQ(NvmeRead64(ns.data(), NVME_IDNS_NSZE), 0x12345ull);
  const uint8_t flbas = ns[NVME_IDNS_FLBAS];
  const UINTN index = NvmeFlbasFormatIndex(flbas);
  EXPECT_EQ(index, 2u);
  EXPECT_TRUE(NvmeFlbasIsExtended(flbas));
  EXPECT_FALSE(NvmeFlbasIsExtended(0x0F));
  EXPECT_EQ(NvmeLbafDataSizeLog2(ns.data(), index), 12u);
  EXPECT_EQ(NvmeLbafMetadataSize(ns.data(), index), 8u);
  EXPECT_EQ(NvmeDpsType(ns[NVME_IDNS_DPS]), 1u);
  EXPECT_TRUE(NvmeDpsProtectionEnabled(ns[NVME_IDNS_DPS]));
  EXPECT_FALSE(NvmeDpsProtectionEnabled(NVME_DPS_FIRST_BYTES));

  struct { UINTN index; uint16_t ms; uint8_t lbads, rp; } table[] = {
      {0, 0, 9, 0}, {1, 64, 9, 2}, {2, 8, 12, 0}, {3, 0x104, 12, 0}, {15, 0, 0, 0}};
  for (const auto &row : table) {
    EXPECT_EQ(NvmeLbafMetadataSize(ns.data(), row.index), row.ms) << "format " << row.index;
    EXPECT_EQ(NvmeLbafDataSizeLog2(ns.data(), row.index), row.lbads) << "format " << row.index;
    EXPECT_EQ(NvmeLbafRelativePerformance(ns.data(), row.index), row.rp) << "format " << row.index;
  }
}

}  // namespace
