// The packet checks PassThru makes before anything else, each refusing with
// EFI_INVALID_PARAMETER: a refused packet sends nothing, maps nothing and
// leaves the packet and the caller's buffer as they were. The last rows are
// packets the checks let through: IoAlign constrains where the buffer
// starts, not its length. A fused command (either half of a pair) cannot
// complete in one synchronous call and is refused. For the linked driver
// and the image.
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

enum Fault : uint32_t {
  kNone = 0,
  kNullThis = 1u << 0,
  kNullPacket = 1u << 1,
  kLengthWithoutBuffer = 1u << 2,
  kNullCommand = 1u << 3,
  kQueueTypeTwo = 1u << 4,
  kNullCompletion = 1u << 5,
  kBufferTwoModFour = 1u << 6,
  kLengthTwoModFour = 1u << 7,
  kFusedFirst = 1u << 8,
  kFusedSecond = 1u << 9,
};

struct CheckCase {
  const char *name;
  uint32_t faults;
  EFI_STATUS expected;
  // Also picks the checks that apply: a row with a command skips the ones for untouched memory.
  size_t commands;  // commands that reach the controller
};

const CheckCase kCases[] = {
    {"NullThis", kNullThis, EFI_INVALID_PARAMETER, 0},
    {"NullPacket", kNullPacket, EFI_INVALID_PARAMETER, 0},
    {"LengthWithoutBuffer", kLengthWithoutBuffer, EFI_INVALID_PARAMETER, 0},
    {"NullCommand", kNullCommand, EFI_INVALID_PARAMETER, 0},
    {"QueueTypeTwo", kQueueTypeTwo, EFI_INVALID_PARAMETER, 0},
    {"NullCompletion", kNullCompletion, EFI_INVALID_PARAMETER, 0},
    {"BufferTwoModFour", kBufferTwoModFour, EFI_INVALID_PARAMETER, 0},
    {"FusedFirstCommand", kFusedFirst, EFI_INVALID_PARAMETER, 0},
    {"FusedSecondCommand", kFusedSecond, EFI_INVALID_PARAMETER, 0},
    {"EveryFaultAtOnce", ~0u, EFI_INVALID_PARAMETER, 0},
    {"QueueTypeBeforeCompletion", kQueueTypeTwo | kNullCompletion | kBufferTwoModFour, EFI_INVALID_PARAMETER, 0},
    {"AlignedIdentify", kNone, EFI_SUCCESS, 1},
    {"LengthTwoModFourIsSent", kLengthTwoModFour, EFI_SUCCESS, 1},
};

using ParameterChecks = PassThruCaseTest<CheckCase>;

TEST_P(ParameterChecks, RefusedPacketsSendAndTouchNothing) {
  const CheckCase &c = param();
  Boot(OneNamespaceController());
  const uint32_t f = c.faults;
  HostBuffer data(4096 + 8, 0, 0x5A);
  EFI_NVM_EXPRESS_COMMAND cmd{};
  cmd.Cdw0.Opcode = NVME_ADMIN_IDENTIFY;
  cmd.Flags = CDW10_VALID;
  cmd.Cdw10 = NVME_CNS_CONTROLLER;
  cmd.Cdw0.FusedOperation = (f & kFusedFirst) ? 1 : (f & kFusedSecond) ? 2 : 0;
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.CommandTimeout = 10000000;
  packet.TransferBuffer = (f & kLengthWithoutBuffer) ? nullptr : data.data() + ((f & kBufferTwoModFour) ? 2 : 0);
  packet.TransferLength = (f & kLengthTwoModFour) ? 4098 : 4096;
  packet.QueueType = (f & kQueueTypeTwo) ? 2 : kAdmin;
  packet.NvmeCmd = (f & kNullCommand) ? nullptr : &cmd;
  packet.NvmeCompletion = (f & kNullCompletion) ? nullptr : &completion;
  const EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET before = packet;

  const uint64_t maps = pci().map_calls();
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  const EFI_STATUS status = pt->PassThru((f & kNullThis) ? nullptr : pt, 0, (f & kNullPacket) ? nullptr : &packet,
                                         nullptr);
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(model()->trace().entries().size(), c.commands);
  if (c.commands != 0) {
    EXPECT_EQ(model()->trace().entries()[0].opcode, NVME_ADMIN_IDENTIFY);
    return;
  }
  EXPECT_EQ(pci().map_calls(), maps) << "a refused packet was mapped";
  EXPECT_EQ(memcmp(&packet, &before, sizeof(packet)), 0) << "a refused packet was changed";
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data.data()[i], 0x5A) << "caller's buffer touched at " << i;
  const EFI_NVM_EXPRESS_COMPLETION untouched{};
  EXPECT_EQ(memcmp(&completion, &untouched, sizeof(completion)), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ParameterChecks, spinetest::BothDriversWith(kCases), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
