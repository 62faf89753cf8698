// CommandTimeout, in 100 ns units, becomes the command's millisecond limit:
// 0 waits without limit, less than a millisecond gives 1 ms, otherwise it
// is truncated to whole milliseconds. The model takes a set time for every
// command, so a limit shorter than that shows as EFI_TIMEOUT and one at
// least as long as EFI_SUCCESS. Read, Write and Compare use the block
// path's own limit. For the linked driver and the image.
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

struct LimitCase {
  const char *name;
  uint32_t latency_us;  // of every command of the queue used
  uint8_t queue;
  uint64_t timeout;     // CommandTimeout, 100 ns units
  EFI_STATUS expected;
};

const LimitCase kCases[] = {
    {"NoLimit", 1500, kAdmin, 0, EFI_SUCCESS},
    {"HalfAMillisecondIsOne", 1500, kAdmin, 5000, EFI_TIMEOUT},
    {"HalfAMillisecondIsOneAndEnough", 800, kAdmin, 5000, EFI_SUCCESS},
    {"TwoMillisecondsTruncated", 1500, kAdmin, 29999, EFI_SUCCESS},
    {"OneMillisecondTruncated", 1500, kAdmin, 19999, EFI_TIMEOUT},
    {"TwoAndAHalfSeconds", 2450000, kAdmin, 25000000, EFI_SUCCESS},
    {"TwoSeconds", 2450000, kAdmin, 20000000, EFI_TIMEOUT},
    {"ReadKeepsTheBlockPathLimit", 1500, kIo, 5000, EFI_SUCCESS},
};

using TimeLimits = PassThruCaseTest<LimitCase>;

TEST_P(TimeLimits, CommandTimeoutBecomesTheLimitOfTheWait) {
  const LimitCase &c = param();
  Boot(OneNamespaceController());
  if (HasFatalFailure()) return;
  HostBuffer data(4096);
  Command cmd;
  if (c.queue == kAdmin) {
    model()->SetCommandLatencyUs(c.latency_us, 0);
    cmd = Command{.opcode = NVME_ADMIN_IDENTIFY, .flags = CDW10_VALID};
    cmd.cdw[10] = NVME_CNS_CONTROLLER;
  } else {
    model()->SetCommandLatencyUs(0, c.latency_us);
    cmd = Command{.opcode = NVME_IO_READ, .flags = 0xFC, .nsid = 1};
  }
  Sent s = Send(cmd, c.queue, data.data(), 4096, c.timeout);
  EXPECT_EQ(s.status, c.expected);
  ASSERT_FALSE(s.commands.empty());
  model()->SetCommandLatencyUs(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimeLimits, spinetest::BothDriversWith(kCases), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
