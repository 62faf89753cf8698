// Completions that no wait is for: an Asynchronous Event Request's, when
// its event happens, lands at the admin completion head in front of the
// next command's. The wait consumes it (one slot, head doorbell, phase at
// the wrap) and goes on with its own command, without a timeout or a reset.
#include <gtest/gtest.h>

#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;
using sim::nvme::Fault;
using sim::nvme::QueueKind;

constexpr uint8_t kEventTypeNotice = 2;

// Admin commands until the completion head is at `slot`.
void MoveAdminHeadTo(ModelController &c, uint16_t slot) {
  for (int guard = 0; c.queues().AdminCqHead != slot; ++guard) {
    ASSERT_LT(guard, 64);
    ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  }
}

struct EventCase {
  const char *name;
  uint16_t head;       // admin completion head when the events land
  int events;          // event requests sent, each completed by an event
  bool event_first;    // the event happened before its request was sent
};

TEST(StrayCompletion, EventCompletionsInFrontOfACommandAreConsumed) {
  const EventCase cases[] = {
      {"one event in the middle of the queue", 10, 1, false},
      {"two events in a row", 20, 2, false},
      {"event already pending when its request is sent", 30, 1, true},
      {"event in the last slot, the command after the wrap", 63, 1, false},
      {"two events across the wrap", 63, 2, false},
  };
  for (const EventCase &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    c.BringUp();
    ASSERT_NO_FATAL_FAILURE(MoveAdminHeadTo(c, k.head));
    NVME_QUEUE_STATE &q = c.queues();
    const uint8_t phase = q.AdminPhase & 1;
    if (k.event_first) c.model().PostAsyncEvent(kEventTypeNotice, 1, 0x0C);
    for (int i = 0; i < k.events; ++i) ASSERT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_SUCCESS);
    if (!k.event_first) {
      for (int i = 0; i < k.events; ++i) c.model().PostAsyncEvent(kEventTypeNotice, 1, 0x0C);
    }
    ASSERT_EQ(c.model().held_async_event_requests(), 0u);

    c.ClearRegisterLog();
    const uint16_t cid = q.AdminCommandId;
    NVME_CQ_ENTRY completion{};
    EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES, 0, &completion), EFI_SUCCESS);
    EXPECT_EQ(completion.Cid, cid) << "the command's own completion, not an event's";
    EXPECT_EQ(c.model().controller_resets(), 0u);

    // One slot per event, one for the command, each handed back in order.
    std::vector<uint32_t> heads;
    for (int i = 1; i <= k.events + 1; ++i) heads.push_back((k.head + i) % 64);
    EXPECT_EQ(c.WritesTo(0x1004), heads);
    EXPECT_EQ(q.AdminCqHead, heads.back());
    const bool wrapped = k.head + k.events + 1 > 64;
    EXPECT_EQ(q.AdminPhase & 1, wrapped ? phase ^ 1 : phase);
    EXPECT_EQ(NvmeStatusPhase(completion.Status), wrapped ? phase ^ 1 : phase);

    // The bookkeeping stays true for a whole pass and more.
    for (int i = 0; i < 70; ++i) {
      ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS) << i;
    }
    EXPECT_EQ(c.model().controller_resets(), 0u);
    EXPECT_TRUE(c.Clean());
  }
}

// An aborted event request completes with an error status just before the
// Abort itself: the error is the event request's, not the Abort's.
TEST(StrayCompletion, ErrorOfAnotherCommandDoesNotDecideTheWait) {
  ModelController c;
  c.BringUp();
  const uint16_t request_cid = c.queues().AdminCommandId;
  ASSERT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_SUCCESS);
  NVME_CQ_ENTRY completion{};
  EXPECT_EQ(c.Admin(NVME_ADMIN_ABORT, uint32_t{request_cid} << 16, 0, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion.Dw0 & 1, 0u) << "the event request was aborted";
  EXPECT_EQ(NvmeStatusCode(completion.Status), 0);
  EXPECT_EQ(c.model().held_async_event_requests(), 0u);
  ASSERT_GE(c.trace().size(), 2u);
  EXPECT_EQ(c.trace()[c.trace().size() - 2].status_name, "ABORT_REQUESTED");
  EXPECT_EQ(c.model().controller_resets(), 0u);
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

// A recovery reset leaves the admin completion page as it was: the slots
// its own commands did not overwrite hold entries of before the reset,
// whose phase tag looks new in the next pass. None of them may be taken
// for a completion, neither by the commands after the reset nor while an
// event request is outstanding.
TEST(StrayCompletion, EntriesOfBeforeAResetAreNeverConsumed) {
  ModelController c;
  c.BringUp();
  ASSERT_NO_FATAL_FAILURE(MoveAdminHeadTo(c, 12));
  c.model().InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_TIMEOUT);
  ASSERT_EQ(c.model().controller_resets(), 1u);
  ASSERT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);

  ASSERT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_SUCCESS);
  for (int i = 0; i < 20; ++i) {
    NVME_CQ_ENTRY completion{};
    const uint16_t cid = c.queues().AdminCommandId;
    ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES, 0, &completion), EFI_SUCCESS) << i;
    EXPECT_EQ(completion.Cid, cid);
  }
  EXPECT_EQ(c.model().held_async_event_requests(), 1u);
  c.model().PostAsyncEvent(kEventTypeNotice, 1, 0x0C);
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_TRUE(c.Clean());
}

// A command that times out may still complete while the recovery disables
// the controller. Its entry lands at the old admin head; when that is slot 0
// in a pass whose phase tag the first pass after the reset expects, it has
// the phase and the command identifier (unused, as the command never
// completed) that the reset's own first command waits for. The reset must
// wait for that command's own completion, which a controller with some
// latency posts later.
TEST(StrayCompletion, ALateCompletionIsNotTakenForTheResetsOwn) {
  ModelController c;
  c.BringUp();
  // The head at slot 0 with the next pass's phase tag 1: two wraps on.
  for (int guard = 0; c.queues().AdminCqHead != 0 || (c.queues().AdminPhase & 1) != 0; ++guard) {
    ASSERT_LT(guard, 200);
    ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  }
  c.model().SetCommandLatencyUs(5, 0);
  c.model().InjectFault(Fault::OnOpcode(sim::nvme::FaultKind::kLateCompletion, QueueKind::kAdmin,
                                        NVME_ADMIN_GET_FEATURES));
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_TIMEOUT);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
