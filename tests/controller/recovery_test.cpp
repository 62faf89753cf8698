// Recovery: a command that times out or meets a hostile completion makes
// the engine reset the controller once; the busy flags keep the reset from
// re-sending the command that failed; a reset that fails marks the
// controller failed for good.
#include <gtest/gtest.h>

#include <vector>

#include "controller_fixture.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;
using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;

constexpr uint8_t kSetFeatures = NVME_ADMIN_SET_FEATURES;
constexpr uint8_t kCreateCq = NVME_ADMIN_CREATE_IO_CQ;
constexpr uint8_t kCreateSq = NVME_ADMIN_CREATE_IO_SQ;
constexpr uint8_t kIdentify = NVME_ADMIN_IDENTIFY;

TEST(Recovery, TimeoutResetsTheControllerAndTheNextCommandWorks) {
  ModelController c;
  c.BringUp();
  // Some traffic first, so the reset has queue state to put back.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_FLUSH));
  c.ClearRegisterLog();
  const size_t traced = c.trace().size();
  const uint32_t saved_cc = c.model().cc();

  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_TIMEOUT);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  // Disabled with CC = 0, admin queue programmed again, CC restored with EN.
  EXPECT_EQ(c.WritesTo(NVME_REG_CC), (std::vector<uint32_t>{0, saved_cc | NVME_CC_EN}));
  EXPECT_EQ(c.WritesTo(NVME_REG_AQA), std::vector<uint32_t>{0x003F003F});
  EXPECT_EQ(c.WritesTo(NVME_REG_ASQ), std::vector<uint32_t>{static_cast<uint32_t>(c.record()->AdminSqDeviceAddress)});
  EXPECT_EQ(c.WritesTo(NVME_REG_ACQ_HI),
            std::vector<uint32_t>{static_cast<uint32_t>(c.record()->AdminCqDeviceAddress >> 32)});
  // The flush once, then the reset's commands; the flush is not sent again.
  ASSERT_GT(c.trace().size(), traced);
  EXPECT_EQ(c.trace()[traced].opcode, NVME_IO_FLUSH);
  EXPECT_EQ(AdminOpcodes(c.trace(), traced), (std::vector<uint8_t>{kSetFeatures, kCreateCq, kCreateSq}));
  EXPECT_EQ(c.trace().size(), traced + 4);
  NVME_QUEUE_STATE &q = c.queues();
  EXPECT_EQ(q.AdminSqTail, 3);
  EXPECT_EQ(q.IoSqTail, 0);
  EXPECT_EQ(q.IoCqHead, 0);
  EXPECT_EQ(q.IoPhase & 1, 0);

  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

TEST(Recovery, FailingResetMarksTheControllerFailedWithoutNesting) {
  // The command times out (state 0 -> 2), the reset's Set Features times out
  // too: no second reset, the reset fails, and the state becomes 1.
  ModelController c;
  c.BringUp();
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kAdmin, kSetFeatures));
  const size_t traced = c.trace().size();
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_TIMEOUT);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  EXPECT_EQ(AdminOpcodes(c.trace(), traced), (std::vector<uint8_t>{NVME_ADMIN_GET_FEATURES, kSetFeatures}));

  // Failed for good: nothing reaches the controller any more.
  c.ClearRegisterLog();
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_DEVICE_ERROR);
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_DEVICE_ERROR);
  EXPECT_TRUE(c.registers().empty());
  EXPECT_EQ(c.trace().size(), traced + 2);
  EXPECT_TRUE(c.Clean());
}

TEST(Recovery, ResetIsRefusedDuringAResetOrWithDirectRegisterAccess) {
  ModelController c;
  c.BringUp();
  c.ClearRegisterLog();
  c.record()->ControllerState = NVME_CONTROLLER_STATE_RECOVERING;
  EXPECT_EQ(NvmeResetController(c.record()), EFI_DEVICE_ERROR);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_RECOVERING);
  c.record()->ControllerState = NVME_CONTROLLER_STATE_OPERATIONAL;
  c.record()->DirectRegisterAccess = 1;
  EXPECT_EQ(NvmeResetController(c.record()), EFI_DEVICE_ERROR);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  c.record()->DirectRegisterAccess = 0;
  EXPECT_TRUE(c.registers().empty());
  EXPECT_EQ(c.model().controller_resets(), 0u);
  EXPECT_TRUE(c.Clean());
}

TEST(Recovery, ResetOfADisabledControllerDoesNotWaitForNotReady) {
  ModelController c;
  c.BringUp();
  // The controller lost its enable behind the driver's back.
  c.function().pci_io()->Mem.Write(c.function().pci_io(), EfiPciIoWidthUint32, 0, NVME_REG_CC, 1,
                                   std::vector<uint32_t>{0x00460000}.data());
  ASSERT_EQ(c.model().csts() & NVME_CSTS_RDY, 0u);
  c.ClearRegisterLog();
  const uint64_t before = c.env.clock().NowNs();
  c.record()->ControllerState = NVME_CONTROLLER_STATE_OPERATIONAL;
  const EFI_STATUS status = NvmeResetController(c.record());
  c.record()->ControllerState = NVME_CONTROLLER_STATE_OPERATIONAL;  // what the engine does after success
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(c.WritesTo(NVME_REG_CC), std::vector<uint32_t>{0x00460001}) << "no disable write";
  // The first CSTS poll after the enable finds it ready; no wait before.
  size_t csts_before_enable = 0;
  for (const RegisterAccess &a : c.registers()) {
    if (a.write && a.offset == NVME_REG_CC) break;
    if (!a.write && a.offset == NVME_REG_CSTS) ++csts_before_enable;
  }
  EXPECT_EQ(csts_before_enable, 0u);
  EXPECT_LT(c.env.clock().NowNs() - before, 1'000'000u);
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

TEST(Recovery, ResetNeverReadyFailsWithinItsBudget) {
  ControllerConfig config;
  config.to = 1;
  ModelController c(config);
  c.BringUp();
  c.model().SetNeverReady(true);
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_FLUSH));
  const uint64_t before = c.env.clock().NowNs();
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_TIMEOUT);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  // 1000 ms of polls for the flush, then 500 polls of 1 ms for the enable.
  const uint64_t waited_ms = (c.env.clock().NowNs() - before) / 1'000'000;
  EXPECT_GE(waited_ms, 1000u + 500u);
  EXPECT_LT(waited_ms, 2 * (1000u + 500u));
  EXPECT_TRUE(c.Clean());
}

// The reset's waits poll with the counter delay, never with Stall, each
// with a budget of CAP.TO x 500 polls of 1 ms; a used-up budget ends the
// reset before the admin queue registers are written again.
TEST(Recovery, ResetWaitsAreBudgetedOnTheCounterDelay) {
  struct Case {
    const char *name;
    uint32_t disable_delay_ms;
    uint8_t ready_timeout;   // the record's CAP.TO at the reset
    bool disable_first;      // CC.EN cleared behind the driver's back
    EFI_STATUS status;
    uint64_t min_ms, max_ms;  // virtual time the reset takes
  };
  const Case cases[] = {
      {"not ready within the budget", 400, 1, false, EFI_SUCCESS, 400, 450},
      {"not ready only after the budget", 600, 1, false, EFI_DEVICE_ERROR, 500, 550},
      {"CAP.TO 0 with a wait", 0, 0, false, EFI_DEVICE_ERROR, 0, 1},
      {"CAP.TO 0 without a wait", 0, 0, true, EFI_DEVICE_ERROR, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ControllerConfig config;
    config.to = 1;
    config.disable_delay_ms = k.disable_delay_ms;
    ModelController c(config);
    c.BringUp();
    if (k.disable_first) {
      c.function().pci_io()->Mem.Write(c.function().pci_io(), EfiPciIoWidthUint32, 0, NVME_REG_CC, 1,
                                       std::vector<uint32_t>{0x00460000}.data());
    }
    c.record()->ReadyTimeout = k.ready_timeout;
    c.ClearRegisterLog();
    const uint64_t stalls = c.env.cpu().counters().stalls;
    const uint64_t before = c.env.clock().NowNs();
    const EFI_STATUS status = NvmeResetController(c.record());
    const uint64_t took_ms = (c.env.clock().NowNs() - before) / 1'000'000;
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_RECOVERING) << "the engine sets it afterwards";
    EXPECT_EQ(c.env.cpu().counters().stalls, stalls);
    EXPECT_GE(took_ms, k.min_ms);
    EXPECT_LE(took_ms, k.max_ms);
    std::vector<uint32_t> cc;
    if (!k.disable_first) cc.push_back(0);
    if (k.status == EFI_SUCCESS) cc.push_back(0x00460001);
    EXPECT_EQ(c.WritesTo(NVME_REG_CC), cc);
    EXPECT_EQ(c.WritesTo(NVME_REG_AQA).empty(), k.status != EFI_SUCCESS);
    c.record()->ControllerState = NVME_CONTROLLER_STATE_OPERATIONAL;
    if (k.status == EFI_SUCCESS) {
      EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
    }
    EXPECT_TRUE(c.Clean());
  }
}

struct BusyCase {
  const char *name;
  uint8_t failing;          // the command whose completion is dropped
  bool queues_created;      // IoQueueId 1 before the command
  std::vector<uint8_t> sent;  // admin commands from the failing one on
};

TEST(Recovery, BusyFlagsKeepTheResetFromResendingTheFailedCommand) {
  const BusyCase cases[] = {
      {"Set Features", kSetFeatures, false, {kSetFeatures}},
      {"Create I/O Completion Queue", kCreateCq, true, {kCreateCq, kSetFeatures}},
      {"Create I/O Submission Queue", kCreateSq, true, {kCreateCq, kCreateSq, kSetFeatures, kCreateCq}},
      {"Identify", kIdentify, true, {kIdentify, kSetFeatures, kCreateCq, kCreateSq}},
  };
  for (const BusyCase &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    c.CreateBufferSet();
    c.model().InjectFault(Fault::DropOpcode(QueueKind::kAdmin, k.failing));
    EFI_STATUS status = EFI_SUCCESS;
    size_t from = 0;
    if (k.failing == kSetFeatures) {
      status = c.Initialize();
    } else {
      ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
      from = c.trace().size();
      if (k.failing == kIdentify) {
        ASSERT_EQ(c.CreateIoQueues(), EFI_SUCCESS);
        from = c.trace().size();
        std::vector<uint8_t> data(4096);
        status = NvmeIdentify(c.record(), data.data(), NVME_CNS_CONTROLLER, 0);
      } else {
        status = c.CreateIoQueues();
      }
    }
    EXPECT_EQ(status, EFI_TIMEOUT);
    EXPECT_EQ(c.model().controller_resets(), 1u);
    EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
    EXPECT_EQ(AdminOpcodes(c.trace(), from), k.sent);
    EXPECT_EQ(c.record()->SetFeaturesBusy, 0);
    EXPECT_EQ(c.record()->CreateIoCqBusy, 0);
    EXPECT_EQ(c.record()->CreateIoSqBusy, 0);
    EXPECT_EQ(c.model().IoSqExists(1), k.failing == kIdentify);
    // The controller works after its reset.
    EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
    EXPECT_TRUE(c.Clean());
  }
}

struct HostileCase {
  const char *name;
  FaultKind kind;
  EFI_STATUS status;
};

TEST(Recovery, HostileCompletionsEndInAResetWithoutLeavingTheQueuePages) {
  const HostileCase cases[] = {
      {"SQHD beyond the queue", FaultKind::kSqhdBeyondQueue, EFI_DEVICE_ERROR},
      {"wrong phase tag", FaultKind::kWrongPhase, EFI_TIMEOUT},
      {"wrong command identifier", FaultKind::kWrongCid, EFI_TIMEOUT},
  };
  for (const HostileCase &k : cases) {
    for (const bool io : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.name << (io ? " on the I/O queue" : " on the admin queue"));
      ModelController c;
      c.BringUp();
      c.model().InjectFault(Fault::OnOpcode(k.kind, io ? QueueKind::kIo : QueueKind::kAdmin,
                                            io ? NVME_IO_FLUSH : NVME_ADMIN_GET_FEATURES));
      c.ClearRegisterLog();
      NVME_CQ_ENTRY completion{};
      const EFI_STATUS status =
          io ? c.Io(NVME_IO_FLUSH, 1, &completion) : c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES, 0, &completion);
      EXPECT_EQ(status, k.status);
      if (k.kind == FaultKind::kSqhdBeyondQueue) {
        EXPECT_GT(completion.Sqhd, 63) << "the entry is handed out as it came";
        // No head doorbell carried the value; the reset put the heads back.
        const uint64_t head_doorbell = io ? 0x100C : 0x1004;
        for (uint32_t v : c.WritesTo(head_doorbell)) EXPECT_LE(v, 63u);
      }
      EXPECT_EQ(c.model().controller_resets(), 1u);
      EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
      NVME_QUEUE_STATE &q = c.queues();
      for (uint16_t index : {q.AdminCqHead, q.AdminSqHead, q.AdminSqTail, q.IoCqHead, q.IoSqHead, q.IoSqTail}) {
        EXPECT_LE(index, 63);
      }
      EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
      EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
      EXPECT_TRUE(c.Clean());
    }
  }
}

TEST(Recovery, HostileSqhdDuringAResetFailsTheController) {
  ModelController c;
  c.BringUp();
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_FLUSH));
  c.model().InjectFault(Fault::OnOpcode(FaultKind::kSqhdBeyondQueue, QueueKind::kAdmin, kSetFeatures));
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_TIMEOUT);
  EXPECT_EQ(c.model().controller_resets(), 1u) << "no nested reset";
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  EXPECT_LE(c.queues().AdminCqHead, 63);
  EXPECT_LE(c.queues().AdminSqHead, 63);
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
