// Security Send and Receive through the responder: supported protocols,
// Level 0 discovery, Block SID, TPer reset and ATA security.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// The protocol goes in bits 31:24 and the specific field in bits 23:8, with the low byte left
// zero: protocol 0xEF with specific 0x0005 gives 0xEF000500.
uint32_t Cdw10(uint8_t protocol, uint16_t specific) { return (uint32_t{protocol} << 24) | (uint32_t{specific} << 8); }

// Enables the controller but creates no I/O queue pair, since security commands go to the admin
// queue, 0. A gtest ASSERT returns from its function and cannot be used in a constructor, so a
// failed enable is recorded and the test body still runs.
struct SecBench : Bench {
  explicit SecBench(const ControllerConfig &c = {}) : Bench(c) { EXPECT_EQ(nvme->Enable(), EFI_SUCCESS); }
  NVME_CQ_ENTRY Receive(uint8_t protocol, uint16_t specific, std::vector<uint8_t> *out, uint32_t length = 512) {
    // The 0xCC fill replaces whatever an earlier reply left and makes a zero in the result proof
    // that the device wrote it.
    out->assign(length, 0xCC);
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(nvme->Transfer(0, Command(NVME_ADMIN_SECURITY_RECEIVE, 0, Cdw10(protocol, specific), length), out->data(),
                             length, nvmetest::Direction::kFromDevice, &cqe),
              EFI_SUCCESS);
    // The helper checks only that the command went through. The controller's own verdict is in the
    // returned entry, so refusals can be tested with the same call.
    return cqe;
  }
  NVME_CQ_ENTRY Send(uint8_t protocol, uint16_t specific, std::vector<uint8_t> payload) {
    NVME_CQ_ENTRY cqe{};
    // CDW11 is taken from the payload size, so the length in the command and the bytes transferred
    // agree.
    EXPECT_EQ(nvme->Transfer(0, Command(NVME_ADMIN_SECURITY_SEND, 0, Cdw10(protocol, specific),
                                        static_cast<uint32_t>(payload.size())),
                             payload.data(), payload.size(), nvmetest::Direction::kToDevice, &cqe),
              EFI_SUCCESS);
    return cqe;
  }
};

// The caller ensures that four bytes exist from `at`. Each byte is widened before its shift
// because a promoted int would overflow for a top byte of 0x80 or more.
uint32_t Be32(const std::vector<uint8_t> &v, size_t at) {
  return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
}

// Feature code -> descriptor offset in a Level 0 reply.
std::map<uint16_t, size_t> Features(const std::vector<uint8_t> &v) {
  std::map<uint16_t, size_t> out;
  // The length field does not count its own four bytes, hence the 4 added here.
  const size_t end = 4 + Be32(v, 0);
  // Descriptors start after the 48-byte header, and byte 3 of each holds the length of what
  // follows its first four bytes: a value of 12 moves from 48 to 64. The step is at least 4, so a
  // zero length cannot stall the loop, and the second bound keeps a too large reply length from
  // reading past the buffer.
  for (size_t at = 48; at + 4 <= end && at + 4 <= v.size(); at += 4 + v[at + 3]) out[(v[at] << 8) | v[at + 1]] = at;
  return out;
}

struct ListCase {
  const char *name;
  std::vector<uint8_t> protocols;
};

class SupportedList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SupportedList, IsBigEndianCountThenIdentifiers) {
  ControllerConfig c;
  c.security.protocols = GetParam().protocols;
  SecBench b(c);
  std::vector<uint8_t> r;
  // Protocol 0x00 has to answer even in the "None" case, where the configured list is empty and
  // the expected count is 0.
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Receive(0x00, 0x0000, &r).Status), 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ((r[6] << 8) | r[7], static_cast<int>(GetParam().protocols.size()));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 8 + GetParam().protocols.size()), GetParam().protocols);
  EXPECT_EQ(r[8 + GetParam().protocols.size()], 0);  // zero padded to the allocation length
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Lists, SupportedList,
                         ::testing::Values(ListCase{"All", {0x00, 0x01, 0x02, 0xEF}}, ListCase{"TcgOnly", {0x00, 0x01, 0x02}},
                                           ListCase{"AtaOnly", {0x00, 0xEF}}, ListCase{"None", {}}),
                         nvmetest::CaseName());

TEST(Security, Level0DiscoveryReportsTheStateATestSets) {
  ControllerConfig c;
  c.security.locking_flags = 0x07;  // supported, enabled, locked
  c.security.sid_value_state = true;
  c.security.hardware_reset = true;
  SecBench b(c);
  std::vector<uint8_t> r;
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Receive(0x01, 0x0001, &r).Status), 0);
  const auto f = Features(r);
  // These stop the test before map::at below would throw for a missing feature.
  ASSERT_TRUE(f.count(0x0002));
  ASSERT_TRUE(f.count(0x0402));
  EXPECT_EQ(r[f.at(0x0002) + 4], 0x07);
  EXPECT_EQ(r[f.at(0x0402) + 4], 0x01);  // SID value state, not blocked
  EXPECT_EQ(r[f.at(0x0402) + 5], 0x01);  // hardware reset
  // Each descriptor is expected to take 16 bytes in all, so two features make 48 + 32 = 80 and a
  // length field of 76. A repeated feature code would collapse in the map and break the equality.
  EXPECT_EQ(Be32(r, 0) + 4, 48u + 16 * f.size());
  // A drive without those features leaves them out.
  b.ctrl->security().state().locking_feature = false;
  b.ctrl->security().state().block_sid_feature = false;
  // The same controller is asked again, so the reply has to follow the changed state without a new
  // enable.
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Receive(0x01, 0x0001, &r).Status), 0);
  EXPECT_EQ(Features(r).count(0x0002) + Features(r).count(0x0402), 0u);
}

TEST(Security, BlockSidIsRecordedAndApplied) {
  SecBench b;
  std::vector<uint8_t> payload(512, 0);
  payload[0] = 1;  // clear on hardware reset
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Send(0x02, 0x0005, payload).Status), 0);
  const auto &s = b.ctrl->security().state();
  EXPECT_EQ(s.block_sid_commands, 1u);
  EXPECT_TRUE(s.sid_blocked);
  EXPECT_TRUE(s.hardware_reset);
  std::vector<uint8_t> r;
  b.Receive(0x01, 0x0001, &r);
  // Masked because bit 0 of this byte is the separate SID value state.
  EXPECT_EQ(r[Features(r).at(0x0402) + 4] & 0x02, 0x02);
  const auto &cmds = b.ctrl->security().commands();
  // The log is in order of arrival, so the front entry is still the Send although a discovery
  // followed it.
  ASSERT_FALSE(cmds.empty());
  EXPECT_TRUE(cmds.front().send);
  EXPECT_EQ(cmds.front().protocol, 0x02);
  EXPECT_EQ(cmds.front().specific, 0x0005);
  EXPECT_EQ(cmds.front().payload, payload);
}

TEST(Security, TperResetLocksEnabledRangesAndShowsTheShadowMbr) {
  ControllerConfig c;
  c.security.locking_flags = 0x01 | 0x02 | 0x20;  // supported, enabled, MBR done
  SecBench b(c);
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Send(0x02, 0x0004, std::vector<uint8_t>(512, 0)).Status), 0);
  EXPECT_EQ(b.ctrl->security().state().tper_resets, 1u);
  // From 0x23 to 0x07: the reset sets locked (0x04) and clears MBR done (0x20), leaving supported
  // and enabled as they were.
  EXPECT_EQ(b.ctrl->security().state().locking_flags, 0x01 | 0x02 | 0x04);
}

// FREEZE LOCK freezes an unlocked drive; a locked one aborts it and stays
// open to its unlock.
struct FreezeCase {
  const char *name;
  bool locked;
  uint16_t status_word;  // before the freeze lock
  bool accepted;
};

class AtaFreezeLock : public ::testing::TestWithParam<FreezeCase> {};

TEST_P(AtaFreezeLock, FreezesOnlyADriveThatIsNotLocked) {
  const FreezeCase &fc = GetParam();
  ControllerConfig c;
  c.security.ata_locked = fc.locked;
  SecBench b(c);
  std::vector<uint8_t> r;
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Receive(0xEF, 0x0000, &r, 16).Status), 0);
  // The status word is big-endian at bytes 8 and 9 of the 16-byte reply.
  EXPECT_EQ((r[8] << 8) | r[9], fc.status_word);
  NVME_CQ_ENTRY cqe{};
  // Freeze lock carries no data, so it goes through Submit with a zero length in CDW11 instead of
  // the Send helper.
  ASSERT_EQ(b.nvme->Submit(0, Command(NVME_ADMIN_SECURITY_SEND, 0, Cdw10(0xEF, 0x0005), 0), &cqe), EFI_SUCCESS);
  EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status) == 0, fc.accepted) << std::hex << cqe.Status;
  // A refused freeze must leave no trace: neither the counter nor the frozen flag may change.
  EXPECT_EQ(b.ctrl->security().state().freeze_locks, fc.accepted ? 1u : 0u);
  EXPECT_EQ(b.ctrl->security().state().ata_frozen, fc.accepted);
  ASSERT_EQ(NvmeStatusWithoutPhase(b.Receive(0xEF, 0x0000, &r, 16).Status), 0);
  EXPECT_EQ(r[9] & 0x08, fc.accepted ? 0x08 : 0x00);  // frozen
  EXPECT_EQ(r[9] & 0x04, fc.locked ? 0x04 : 0x00);    // still locked
  EXPECT_TRUE(b.Clean()) << b.Report();
}

const FreezeCase kFreezeCases[] = {
    {"Unlocked", false, 0x0001, true},  // supported
    {"Locked", true, 0x0005, false},    // supported, locked
};

INSTANTIATE_TEST_SUITE_P(Security, AtaFreezeLock, ::testing::ValuesIn(kFreezeCases), nvmetest::CaseName());

struct RefusedCase {
  const char *name;
  bool send;
  uint8_t protocol;
  uint16_t specific;
};

class RefusedSecurity : public ::testing::TestWithParam<RefusedCase> {};

// Two cases fail for a protocol outside the list; the other two use the listed protocol 0x00 and
// fail for the page or the direction. Protocol 0x02 with 0x0005 is the Block SID accepted above,
// so here only the list makes the difference.
TEST_P(RefusedSecurity, GivesInvalidField) {
  ControllerConfig c;
  c.security.protocols = {0x00, 0x01};
  SecBench b(c);
  std::vector<uint8_t> r;
  const NVME_CQ_ENTRY cqe = GetParam().send ? b.Send(GetParam().protocol, GetParam().specific, std::vector<uint8_t>(512))
                                            : b.Receive(GetParam().protocol, GetParam().specific, &r);
  EXPECT_EQ(Sc(cqe), NVME_SC_INVALID_FIELD);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSecurity,
                         ::testing::Values(RefusedCase{"UnlistedProtocolReceive", false, 0xEF, 0},
                                           RefusedCase{"UnlistedProtocolSend", true, 0x02, 0x0005},
                                           RefusedCase{"UnknownListPage", false, 0x00, 0x0007},
                                           RefusedCase{"SendToProtocolZero", true, 0x00, 0}),
                         nvmetest::CaseName());

TEST(Security, WithoutOacsSecurityTheCommandsDoNotExist) {
  ControllerConfig c;
  c.oacs = 0;
  SecBench b(c);
  std::vector<uint8_t> r;
  EXPECT_EQ(Sc(b.Receive(0x00, 0, &r)), NVME_SC_INVALID_OPCODE);
  // The empty log shows that the command was refused before the responder recorded it.
  EXPECT_TRUE(b.ctrl->security().commands().empty());
}

}  // namespace
}  // namespace nvmemodel
