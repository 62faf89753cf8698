// The Level 0 discovery parser against well-formed and hostile replies.
// Each reply lives in a heap block of exactly 512 bytes, so under the
// sanitizers a read past its end is an error of the test run.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "tests/support/case_name.h"

namespace platformtest {
namespace {

// A descriptor placed at an offset of the reply.
struct Placed {
  size_t at;
  uint16_t code;
  uint8_t length;  // byte 3
  uint8_t byte4;
  uint8_t byte5;
};

struct ParserCase {
  const char *name;
  uint32_t length_field;  // bytes 0-3
  std::vector<Placed> descriptors;
  uint8_t fill = 0;       // every byte not set above
  // The record afterwards (it starts with 0xF0 in both Block SID bytes, so
  // that the bits the parser must leave alone are seen).
  uint8_t locking;
  uint16_t block_sid_code;
  uint8_t block_sid_state;
  uint8_t hardware_reset;
};
// Cases print as their names in test listings.
void PrintTo(const ParserCase &c, std::ostream *os) { *os << c.name; }

std::unique_ptr<uint8_t[]> Reply(const ParserCase &c) {
  auto reply = std::make_unique<uint8_t[]>(NVME_SECURITY_BUFFER_SIZE);
  std::memset(reply.get(), c.fill, NVME_SECURITY_BUFFER_SIZE);
  for (int i = 0; i < 4; ++i) reply[i] = static_cast<uint8_t>(c.length_field >> (24 - 8 * i));
  for (const Placed &d : c.descriptors) {
    uint8_t bytes[6] = {static_cast<uint8_t>(d.code >> 8), static_cast<uint8_t>(d.code), 0x10, d.length, d.byte4,
                        d.byte5};
    // A descriptor near the end is cut where the buffer ends.
    const size_t room = NVME_SECURITY_BUFFER_SIZE - d.at;
    std::memcpy(reply.get() + d.at, bytes, room < sizeof bytes ? room : sizeof bytes);
  }
  return reply;
}

class Level0ParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(Level0ParserTest, KeepsTheTwoFeaturesAndNeverReadsOutsideTheReply) {
  const ParserCase &c = GetParam();
  std::unique_ptr<uint8_t[]> reply = Reply(c);
  TCG_DISCOVERY_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.BlockSidState = 0xF0;
  record.BlockSidHardwareReset = 0xF0;
  const TCG_DISCOVERY_RECORD before = record;

  NvmeParseLevel0Discovery(&record, reply.get());

  EXPECT_EQ(record.LockingFeature, c.locking);
  EXPECT_EQ(record.BlockSidFeatureCode, c.block_sid_code);
  EXPECT_EQ(record.BlockSidState, 0xF0 | c.block_sid_state);
  EXPECT_EQ(record.BlockSidHardwareReset, 0xF0 | c.hardware_reset);
  // Every other byte of the record is untouched.
  EXPECT_EQ(record.StorageSecurity, before.StorageSecurity);
  EXPECT_EQ(std::memcmp(record.Reserved8, before.Reserved8, sizeof record.Reserved8), 0);
  EXPECT_EQ(std::memcmp(record.Reserved26, before.Reserved26, sizeof record.Reserved26), 0);
  EXPECT_EQ(std::memcmp(record.Reserved80, before.Reserved80, sizeof record.Reserved80), 0);
  EXPECT_EQ(std::memcmp(record.Reserved84, before.Reserved84, sizeof record.Reserved84), 0);
}

constexpr uint16_t kTper = 0x0001;
constexpr uint16_t kLocking = 0x0002;
constexpr uint16_t kBlockSid = 0x0402;

const ParserCase kParserCases[] = {
    {"WellFormed", 48 + 3 * 16 - 4,
     {{48, kTper, 12, 1, 0}, {64, kLocking, 12, 0x07, 0}, {80, kBlockSid, 12, 0x03, 0x01}}, 0, 0x07, kBlockSid, 0x03,
     0x01},
    {"OnlyTheLowBitsOfTheBlockSidBytes", 48 + 16 - 4, {{48, kBlockSid, 12, 0xFC, 0xFE}}, 0, 0, kBlockSid, 0, 0},
    {"NoBlockSidDescriptor", 48 + 16 - 4, {{48, kLocking, 12, 0x03, 0}}, 0, 0x03, 0, 0, 0},
    {"UnknownCodesSkipped", 48 + 2 * 16 - 4, {{48, 0x0203, 12, 0xFF, 0xFF}, {64, kLocking, 12, 0x02, 0}}, 0, 0x02,
     0, 0, 0},
    // The first descriptor is read even when the length ends before it;
    // nothing after it is.
    {"LengthEndsBeforeTheFirstDescriptor", 0, {{48, kLocking, 12, 0x01, 0}, {64, kBlockSid, 12, 0, 1}}, 0, 0x01, 0,
     0, 0},
    {"LengthEndsAfterTheFirstDescriptor", 48 + 16 - 4, {{48, kTper, 12, 0, 0}, {64, kLocking, 12, 0x02, 0}}, 0, 0,
     0, 0, 0},
    // A length far beyond the 512 bytes: descriptors are read up to the
    // last one whose six bytes fit (at 506), not the one at 508.
    {"LengthAbove512", 0xFFFFFFFF, {{48, kTper, 255, 0, 0}, {307, kTper, 195, 0, 0}, {506, kLocking, 0, 0x03, 0}},
     0, 0x03, 0, 0, 0},
    {"DescriptorCutByTheEnd", 0xFFFFFFFF, {{48, kTper, 255, 0, 0}, {307, kTper, 197, 0, 0}, {508, kBlockSid, 12, 0, 0}},
     0, 0, 0, 0, 0},
    // A descriptor length that runs past the buffer ends the walk.
    {"DescriptorRunsPastTheBuffer", 0x1000, {{48, kLocking, 255, 0x02, 0}, {307, kTper, 255, 0, 0}}, 0, 0x02, 0, 0,
     0},
    // Zero-length descriptors still move on by their 4-byte header: the
    // walk goes on through them to the buffer's end and stops before a
    // descriptor whose six bytes do not fit (at 508).
    {"ZeroLengthDescriptors", 0xFFFFFFFF,
     {{48, kTper, 0, 0, 0}, {52, kLocking, 0, 0x01, 0}, {508, kLocking, 0, 0x07, 0}}, 0, 0x01, 0, 0, 0},
    {"ZeroLengthBlockSidLast", 0xFFFFFFFF, {{504, kBlockSid, 0, 0x02, 0x01}}, 0, 0, kBlockSid, 0x02, 0x01},
    {"AllOnes", 0xFFFFFFFF, {}, 0xFF, 0, 0, 0, 0},
    {"AllZero", 0, {}, 0x00, 0, 0, 0, 0},
    {"EveryByte04", 0xFFFFFFFF, {}, 0x04, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Replies, Level0ParserTest, ::testing::ValuesIn(kParserCases), nvmetest::CaseName());

// A null record or reply is refused without a read.
TEST(Level0Parser, NullArgumentsDoNothing) {
  TCG_DISCOVERY_RECORD record;
  std::memset(&record, 0, sizeof record);
  auto reply = std::make_unique<uint8_t[]>(NVME_SECURITY_BUFFER_SIZE);
  NvmeParseLevel0Discovery(nullptr, reply.get());
  NvmeParseLevel0Discovery(&record, nullptr);
  EXPECT_EQ(record.LockingFeature, 0u);
}

}  // namespace
}  // namespace platformtest
