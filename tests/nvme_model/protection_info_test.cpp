// The CRC-16 guard and the tuple checks on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/nvme/protection_info.h"

namespace {

using sim::nvme::PiCheck;
using sim::nvme::PiCommand;
using sim::nvme::PiFormat;
using sim::nvme::PiInsert;
using sim::nvme::PiResult;

// Feeds small hand-built data and metadata buffers straight to the CRC and tuple functions, with
// no controller or queue involved, and compares the results with fixed CRC values or with one
// another.
TEST(Crc16, KnownValues) {
  const char *check = "123456789";
  EXPECT_EQ(sim::nvme::Crc16T10Dif(reinterpret_cast<const uint8_t *>(check), 9), 0xD0DB);
  std::vector<uint8_t> zeros(512, 0);
  // Zero data giving zero needs a zero start value and no final inversion.
  EXPECT_EQ(sim::nvme::Crc16T10Dif(zeros.data(), zeros.size()), 0x0000);
  // Continuing a computation equals computing over the concatenation.
  const auto *p = reinterpret_cast<const uint8_t *>(check);
  EXPECT_EQ(sim::nvme::Crc16T10Dif(p + 4, 5, sim::nvme::Crc16T10Dif(p, 4)), 0xD0DB);
}

TEST(ProtectionInfo, GuardCoversMetadataBeforeATrailingTuple) {
  std::vector<uint8_t> data(512, 0x3C), meta(16, 0);
  const PiFormat last{1, false, 512, 16};
  const PiFormat first{1, true, 512, 16};
  // The 8-byte tuple starts at offset 8 of 16 in the trailing format, so byte 0 falls under the
  // guard; with the tuple first, the guard covers the 512 data bytes alone.
  meta[0] = 0x99;  // a metadata byte before the trailing tuple
  EXPECT_NE(sim::nvme::PiGuard(last, data.data(), meta.data()), sim::nvme::PiGuard(first, data.data(), meta.data()));
  EXPECT_EQ(sim::nvme::PiGuard(first, data.data(), meta.data()), sim::nvme::Crc16T10Dif(data.data(), 512));
}

TEST(ProtectionInfo, EscapeTagsDisableChecking) {
  std::vector<uint8_t> data(512, 1), meta(8, 0);
  PiCommand cmd;
  cmd.prchk = 7;
  cmd.initial_ref = 100;
  for (uint8_t type : {1, 2, 3}) {
    const PiFormat f{type, false, 512, 8};
    // Also wipes the FFh bytes the previous type left in the shared buffer.
    std::memset(meta.data(), 0, 8);  // wrong guard, wrong tags
    EXPECT_NE(PiCheck(f, cmd, 0, data.data(), meta.data()), PiResult::kOk) << int{type};
    meta[2] = meta[3] = 0xFF;  // application tag FFFFh
    const PiResult with_app_escape = PiCheck(f, cmd, 0, data.data(), meta.data());
    if (type == 3) {
      EXPECT_NE(with_app_escape, PiResult::kOk);  // type 3 also needs the reference tag escape
      std::memset(meta.data() + 4, 0xFF, 4);
    }
    EXPECT_EQ(PiCheck(f, cmd, 0, data.data(), meta.data()), PiResult::kOk) << int{type};
  }
}

TEST(ProtectionInfo, InsertedTuplePassesEveryCheckAndCountsBlocks) {
  std::vector<uint8_t> data(4096, 0xA5), meta(64, 0x11);
  PiCommand cmd;
  cmd.prchk = 7;
  cmd.initial_ref = 0x1000;
  cmd.app_tag = 0xBEEF;
  cmd.app_mask = 0xFFFF;
  const PiFormat f{2, false, 4096, 64};
  // Block index 3 gives reference tag 0x1000 + 3 = 0x1003; the tuple takes the last 8 metadata
  // bytes, 56 to 63.
  PiInsert(f, cmd, 3, data.data(), meta.data());
  EXPECT_EQ(meta[0], 0x11);  // bytes before the tuple untouched
  EXPECT_EQ(PiCheck(f, cmd, 3, data.data(), meta.data()), PiResult::kOk);
  // Data and tuple are unchanged, so only the reference tag disagrees: 0x1004 expected, 0x1003
  // stored.
  EXPECT_EQ(PiCheck(f, cmd, 4, data.data(), meta.data()), PiResult::kRefTag);
  data[100] ^= 1;
  EXPECT_EQ(PiCheck(f, cmd, 3, data.data(), meta.data()), PiResult::kGuard);
}

}  // namespace
