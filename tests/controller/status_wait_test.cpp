// The bounded status wait shared by bring-up, recovery and release, on the
// shutdown status as on ready; and the wait for ready before CC.EN is
// cleared on a controller found enabled but not yet ready, at bring-up
// (with Stall) and at recovery (with the counter delay).
#include <gtest/gtest.h>

#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;
using sim::nvme::Rule;

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr UINT32 kShutdownComplete = UINT32{NVME_CSTS_SHST_COMPLETE} << NVME_CSTS_SHST_SHIFT;

size_t CstsReads(const ModelController &c) {
  size_t n = 0;
  for (const RegisterAccess &a : c.registers()) n += !a.write && a.offset == NVME_REG_CSTS ? 1 : 0;
  return n;
}

// A shutdown that completes 200 ms after it is requested, waited for with
// budgets below, at and above that, with Stall and with the counter delay.
TEST(StatusWait, WaitsForAFieldValueWithinItsPolls) {
  struct Case {
    const char *name;
    UINT32 polls;
    NVME_POLL_DELAY delay;
    EFI_STATUS status;
    uint64_t reads;  // CSTS reads: one per poll
    uint64_t ms;     // virtual time spent
  };
  const Case cases[] = {
      {"no polls", 0, NvmePollWithStall, EFI_TIMEOUT, 0, 0},
      {"too few polls", 150, NvmePollWithStall, EFI_TIMEOUT, 150, 150},
      {"just enough polls", 201, NvmePollWithStall, EFI_SUCCESS, 201, 200},
      {"more than enough polls", 1000, NvmePollWithStall, EFI_SUCCESS, 201, 200},
      {"with the counter delay", 1000, NvmePollWithDelay, EFI_SUCCESS, 201, 200},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ControllerConfig config;
    config.shutdown_delay_ms = 200;
    ModelController c(config);
    c.BringUp();
    c.model().BarWrite(0, NVME_REG_CC, 4, NvmeCcWithShn(c.model().cc(), NVME_CC_SHN_NORMAL));
    c.ClearRegisterLog();
    const uint64_t stalls = c.env.cpu().counters().stalls;
    const uint64_t before = c.env.clock().NowNs();
    EXPECT_EQ(NvmeWaitForStatus(c.record(), NVME_CSTS_SHST_MASK, kShutdownComplete, k.polls, k.delay), k.status);
    const uint64_t ms = (c.env.clock().NowNs() - before) / kNsPerMs;
    EXPECT_EQ(CstsReads(c), k.reads);
    EXPECT_EQ(c.registers().size(), k.reads) << "nothing but CSTS is read, nothing written";
    EXPECT_GE(ms, k.ms);
    EXPECT_LE(ms, k.ms + k.ms / 10);
    EXPECT_EQ(c.env.cpu().counters().stalls - stalls, k.delay == NvmePollWithStall ? k.ms : 0);
    EXPECT_TRUE(c.Clean());
  }
}

// How the controller is found when the driver is about to clear CC.EN.
enum class Found { kBecomingReady, kNeverReady, kFatal };

struct EnabledCase {
  const char *name;
  Found found;
  bool at_recovery;  // otherwise at bring-up
  EFI_STATUS status;
  uint64_t min_polls;  // polls of CSTS for ready before EN is cleared
  uint64_t max_polls;
  uint64_t total_ms;   // virtual time of the whole bring-up or reset
};

// CAP.TO 1 (500 ms). A controller becoming ready 300 ms after an enable is
// waited for, then disabled; one that never becomes ready is disabled after
// CAP.TO; one that reports a fatal status is disabled at once. Bring-up
// waits with Stall, recovery with the counter delay.
TEST(StatusWait, EnableIsClearedOnlyOnceTheControllerIsReadyOrOutOfTime) {
  const EnabledCase cases[] = {
      {"bring-up, becoming ready", Found::kBecomingReady, false, EFI_SUCCESS, 301, 301, 600},
      {"bring-up, never ready", Found::kNeverReady, false, EFI_DEVICE_ERROR, 500, 500, 1000},
      {"bring-up, fatal status", Found::kFatal, false, EFI_SUCCESS, 0, 0, 0},
      {"recovery, becoming ready", Found::kBecomingReady, true, EFI_SUCCESS, 300, 301, 600},
      {"recovery, never ready", Found::kNeverReady, true, EFI_DEVICE_ERROR, 500, 500, 1000},
      {"recovery, fatal status", Found::kFatal, true, EFI_SUCCESS, 0, 0, 0},
  };
  for (const EnabledCase &k : cases) {
    SCOPED_TRACE(k.name);
    ControllerConfig config;
    config.to = 1;
    ModelController c(config);
    sim::nvme::Controller &model = c.model();
    c.CreateBufferSet();
    if (k.at_recovery) {
      ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
      ASSERT_EQ(c.CreateIoQueues(), EFI_SUCCESS);
      model.BarWrite(0, NVME_REG_CC, 4, 0);
    } else {
      model.BarWrite(0, NVME_REG_AQA, 4, 0x003F003F);
      model.BarWrite(0, NVME_REG_ASQ, 4, 0x00100000);
      model.BarWrite(0, NVME_REG_ACQ, 4, 0x00200000);
    }
    model.SetReadyDelayMs(k.found == Found::kBecomingReady ? 300 : 0);
    model.SetNeverReady(k.found == Found::kNeverReady);
    // An enable by someone else; without queue entry sizes it is refused
    // with a fatal status.
    model.BarWrite(0, NVME_REG_CC, 4, k.found == Found::kFatal ? NVME_CC_EN : NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
    ASSERT_EQ(model.csts() & NVME_CSTS_RDY, 0u);
    ASSERT_EQ((model.csts() & NVME_CSTS_CFS) != 0, k.found == Found::kFatal);
    model.checker().Clear();  // the refused enable is not the driver's
    c.ClearRegisterLog();

    const uint64_t stalls = c.env.cpu().counters().stalls;
    const uint64_t before = c.env.clock().NowNs();
    EFI_STATUS status = EFI_SUCCESS;
    if (k.at_recovery) {
      status = NvmeResetController(c.record());
      c.record()->ControllerState = NVME_CONTROLLER_STATE_OPERATIONAL;
    } else {
      status = c.Initialize();
    }
    const uint64_t total_ms = (c.env.clock().NowNs() - before) / kNsPerMs;
    EXPECT_EQ(status, k.status);
    EXPECT_FALSE(model.checker().Has(Rule::kDisableWhileBecomingReady)) << model.checker().Describe();
    EXPECT_TRUE(c.Clean());

    // Before the first CC write (the disable): one look at CSTS, then one
    // read per poll of the wait for ready.
    size_t reads_before_disable = 0;
    for (const RegisterAccess &a : c.registers()) {
      if (a.write && a.offset == NVME_REG_CC) break;
      if (!a.write && a.offset == NVME_REG_CSTS) ++reads_before_disable;
    }
    ASSERT_GE(reads_before_disable, 1u);
    EXPECT_GE(reads_before_disable - 1, k.min_polls);
    EXPECT_LE(reads_before_disable - 1, k.max_polls);
    const std::vector<uint32_t> cc = c.WritesTo(NVME_REG_CC);
    ASSERT_FALSE(cc.empty());
    EXPECT_EQ(cc[0] & NVME_CC_EN, 0u);
    EXPECT_GE(total_ms, k.total_ms);
    EXPECT_LE(total_ms, k.total_ms + k.total_ms / 10 + 1);
    const uint64_t stalled = c.env.cpu().counters().stalls - stalls;
    if (k.at_recovery) {
      EXPECT_EQ(stalled, 0u) << "recovery waits on the counter";
    } else {
      EXPECT_EQ(stalled, k.total_ms);
    }
    if (k.status == EFI_SUCCESS) {
      EXPECT_EQ(cc.back(), NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
      if (!k.at_recovery) {
        ASSERT_EQ(c.CreateIoQueues(), EFI_SUCCESS);
      }
      EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace controllertest
