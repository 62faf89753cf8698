// Decoding of the completion status word, checked against status words a
// controller writes, and the names the trace prints for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "nvme/names.h"
#include "nvme/queue_entries.h"
#include "nvme/status_codes.h"

namespace {

// Checks that a 16-bit completion status word splits into its fields, gives the right error flag
// and printable name, and packs back into the same word. Each table row drives both parameterised
// tests: the first decodes the bare word, the second places it in a raw 16-byte entry and reads it
// through NVME_CQ_ENTRY. Two further tests bypass the table and probe the name lookup, which is
// keyed by type and code together.
struct StatusCase {
  uint16_t status;
  uint8_t phase, sc, sct, crd, more, dnr;
  bool error;
  const char *name;
};

class CompletionStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CompletionStatusTest, DecodesFieldsErrorAndName) {
  const StatusCase &c = GetParam();
  EXPECT_EQ(NvmeStatusPhase(c.status), c.phase);
  EXPECT_EQ(NvmeStatusCode(c.status), c.sc);
  EXPECT_EQ(NvmeStatusCodeType(c.status), c.sct);
  EXPECT_EQ(NvmeStatusCrd(c.status), c.crd);
  EXPECT_EQ(NvmeStatusMore(c.status), c.more);
  EXPECT_EQ(NvmeStatusDnr(c.status), c.dnr);
  EXPECT_EQ(NvmeStatusIsError(c.status), c.error);
  EXPECT_STREQ(NvmeStatusFieldName(c.status), c.name);
  // The fields cover all 16 bits, so the rebuilt word must match without a mask: 0x8027 is phase
  // 1, code 0x13 shifted left by 1, and DNR in bit 15. The builder takes type before code, the
  // reverse of the order in StatusCase.
  EXPECT_EQ(NvmeStatusBuild(c.phase, c.sct, c.sc, c.crd, c.more, c.dnr), c.status);
}

// The entry is laid out by hand in little-endian order, so 0x8027 becomes 0x27 in byte 14 and 0x80
// in byte 15. The non-zero CID just below shows that neighbouring fields do not run into each
// other.
TEST_P(CompletionStatusTest, StatusWordIsReadFromBytes14And15OfTheEntry) {
  const StatusCase &c = GetParam();
  uint8_t raw[16] = {};
  raw[12] = 0x34;  // CID 0x1234
  raw[13] = 0x12;
  raw[14] = static_cast<uint8_t>(c.status);
  raw[15] = static_cast<uint8_t>(c.status >> 8);
  NVME_CQ_ENTRY entry;
  // The length comes from the entry type, which must therefore not exceed the 16 bytes of raw.
  std::memcpy(&entry, raw, sizeof entry);
  EXPECT_EQ(entry.Cid, 0x1234);
  EXPECT_EQ(NvmeStatusCode(entry.Status), c.sc);
  EXPECT_EQ(NvmeStatusPhase(entry.Status), c.phase);
}

// Worked example: 0x850B has bit 0 set for the phase, 0x85 in bits 8:1, type 2 in bits 11:9 and
// DNR in bit 15. The first two rows differ only in phase, which must not affect the error flag.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CompletionStatusTest,
    ::testing::Values(
        StatusCase{0x0001, 1, NVME_SC_SUCCESS, NVME_SCT_GENERIC, 0, 0, 0, false, "SUCCESS"},
        StatusCase{0x0000, 0, NVME_SC_SUCCESS, NVME_SCT_GENERIC, 0, 0, 0, false, "SUCCESS"},
        StatusCase{0x0003, 1, NVME_SC_INVALID_OPCODE, NVME_SCT_GENERIC, 0, 0, 0, true,
                   "INVALID_OPCODE"},
        // Status Code 0 under a non-zero type is still an error.
        StatusCase{0x0201, 1, NVME_SC_CQ_INVALID, NVME_SCT_COMMAND_SPECIFIC, 0, 0, 0, true,
                   "CQ_INVALID"},
        StatusCase{0x0203, 1, NVME_SC_INVALID_QID, NVME_SCT_COMMAND_SPECIFIC, 0, 0, 0, true,
                   "INVALID_QID"},
        StatusCase{0x4005, 1, NVME_SC_INVALID_FIELD, NVME_SCT_GENERIC, 0, 1, 0, true,
                   "INVALID_FIELD"},
        StatusCase{0x8027, 1, NVME_SC_INVALID_PRP_OFFSET, NVME_SCT_GENERIC, 0, 0, 1, true,
                   "INVALID_PRP_OFFSET"},
        StatusCase{0x0502, 0, NVME_SC_UNRECOVERED_READ, NVME_SCT_MEDIA, 0, 0, 0, true,
                   "UNRECOVERED_READ"},
        StatusCase{0x850B, 1, NVME_SC_COMPARE_FAILED, NVME_SCT_MEDIA, 0, 0, 1, true,
                   "COMPARE_FAILED"},
        StatusCase{0x06E2, 0, NVME_SC_ABORTED_BY_HOST, NVME_SCT_PATH, 0, 0, 0, true,
                   "ABORTED_BY_HOST"},
        StatusCase{0x0FFE, 0, 0xFF, NVME_SCT_VENDOR, 0, 0, 0, true, "VENDOR_SPECIFIC"},
        // Retry delay, More and DNR alone do not make an error.
        StatusCase{0xF001, 1, NVME_SC_SUCCESS, NVME_SCT_GENERIC, 3, 1, 1, false, "SUCCESS"},
        // Reserved type 4.
        StatusCase{0x0800, 0, 0, 4, 0, 0, 0, true, "UNKNOWN"}));

TEST(StatusNamesTest, NamesAreUniqueWithinEachType) {
  for (uint8_t sct : {NVME_SCT_GENERIC, NVME_SCT_COMMAND_SPECIFIC, NVME_SCT_MEDIA, NVME_SCT_PATH}) {
    std::map<std::string, int> seen;
    // An int counter is needed, since a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int sc = 0; sc < 256; ++sc) {
      const char *name = NvmeStatusName(sct, static_cast<uint8_t>(sc));
      ASSERT_NE(name, nullptr);
      // Many codes may share this fallback, so it is kept out of the uniqueness check.
      if (std::string(name) == "UNKNOWN") continue;
      auto [it, inserted] = seen.emplace(name, sc);
      EXPECT_TRUE(inserted) << "type " << int(sct) << ": codes " << it->second << " and " << sc
                            << " are both " << name;
    }
    // Guards against a lookup that answers UNKNOWN for every code, which would pass the loop
    // without comparing anything.
    EXPECT_FALSE(seen.empty());
  }
}

TEST(StatusNamesTest, SameCodeUnderDifferentTypesHasDifferentNames) {
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_GENERIC, 0x80), "LBA_RANGE");
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_COMMAND_SPECIFIC, 0x80), "CONFLICTING_ATTRS");
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_MEDIA, 0x80), "WRITE_FAULT");
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_MEDIA, 0x00), "UNKNOWN");
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_GENERIC, NVME_SC_INVALID_NAMESPACE), "INVALID_NS");
  EXPECT_STREQ(NvmeStatusName(NVME_SCT_COMMAND_SPECIFIC, NVME_SC_INVALID_FORMAT),
               "INVALID_FORMAT");
}

}  // namespace
