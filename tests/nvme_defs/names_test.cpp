// Printable names of opcodes and features: the well-known ones, the vendor
// ranges, and no two values sharing a name (a trace must not be ambiguous).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nvme/names.h"

namespace {

// Checks the text printed for opcodes, features and log pages. Fixed expectations pin down
// selected names and the edges of the vendor ranges, while a shared helper sweeps all 256 values
// of a lookup for duplicates. Opcode names depend on the queue kind, so the combined lookup takes
// an admin flag that selects between the admin and I/O meanings.
TEST(OpcodeNamesTest, KnownOpcodes) {
  struct { bool admin; UINT8 opcode; const char *name; } table[] = {
      {true, NVME_ADMIN_IDENTIFY, "identify"},
      {true, NVME_ADMIN_CREATE_IO_CQ, "create-io-cq"},
      {true, NVME_ADMIN_GET_LOG_PAGE, "get-log-page"},
      {true, NVME_ADMIN_SET_FEATURES, "set-features"},
      {true, NVME_ADMIN_SECURITY_RECEIVE, "security-recv"},
      {true, NVME_ADMIN_DELETE_IO_SQ, "delete-io-sq"},
      {false, NVME_IO_FLUSH, "flush"},
      {false, NVME_IO_READ, "read"},
      {false, NVME_IO_WRITE, "write"},
      {false, NVME_IO_COMPARE, "compare"},
  };
  // The cast makes a failure print the opcode as a number instead of a character.
  for (const auto &row : table)
    EXPECT_STREQ(NvmeOpcodeName(row.admin, row.opcode), row.name) << int(row.opcode);
}

// Values on both sides of each boundary are tested: admin vendor opcodes start at 0xC0, I/O ones
// at 0x80. 0x03 is a gap among the low admin opcodes.
TEST(OpcodeNamesTest, VendorAndUnassignedRanges) {
  EXPECT_STREQ(NvmeAdminOpcodeName(0xC0), "vendor");
  EXPECT_STREQ(NvmeAdminOpcodeName(0xFF), "vendor");
  EXPECT_STREQ(NvmeAdminOpcodeName(0xBF), "unknown");
  EXPECT_STREQ(NvmeAdminOpcodeName(0x03), "unknown");
  EXPECT_STREQ(NvmeIoOpcodeName(0x80), "vendor");
  EXPECT_STREQ(NvmeIoOpcodeName(0x7F), "unknown");
  // 80h is Format NVM on the admin queue but vendor specific on an I/O queue.
  EXPECT_STREQ(NvmeOpcodeName(true, 0x80), "format-nvm");
  EXPECT_STREQ(NvmeOpcodeName(false, 0x80), "vendor");
}

// Returns void because ASSERT_NE leaves the function with a plain return. Such a failure ends only
// this sweep, and the caller goes on to its next table.
template <typename NameOf>
void ExpectDistinctNames(NameOf nameOf, const char *what) {
  std::map<std::string, int> seen;
  for (int v = 0; v < 256; ++v) {
    const char *name = nameOf(static_cast<UINT8>(v));
    ASSERT_NE(name, nullptr);
    const std::string s(name);
    if (s == "unknown" || s == "vendor") continue;
    // A duplicate leaves the earlier entry in place, so the message can give both values.
    auto [it, inserted] = seen.emplace(s, v);
    EXPECT_TRUE(inserted) << what << " " << it->second << " and " << v << " are both " << s;
  }
  EXPECT_FALSE(seen.empty()) << what;
}

// Every call starts with an empty map, so a name may recur across tables, just not within one.
TEST(OpcodeNamesTest, NoTwoValuesShareAName) {
  ExpectDistinctNames(NvmeAdminOpcodeName, "admin opcodes");
  ExpectDistinctNames(NvmeIoOpcodeName, "I/O opcodes");
  ExpectDistinctNames(NvmeFeatureName, "features");
  ExpectDistinctNames(NvmeLogPageName, "log pages");
}

TEST(FeatureNamesTest, FeaturesTheDriverSets) {
  EXPECT_STREQ(NvmeFeatureName(NVME_FID_NUMBER_OF_QUEUES), "number-of-queues");
  EXPECT_STREQ(NvmeFeatureName(NVME_FID_HOST_MEMORY_BUFFER), "host-memory-buffer");
  EXPECT_STREQ(NvmeFeatureName(NVME_FID_SOFTWARE_PROGRESS_MARKER), "software-progress-marker");
  EXPECT_STREQ(NvmeFeatureName(0x00), "unknown");
}

}  // namespace
