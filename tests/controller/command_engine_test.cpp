// The command engine against the controller model: doorbells and their
// stride, the phase tag across passes of the completion queue, error
// statuses, the asynchronous event request, the full queue, CSTS.CFS and
// the refusal of a failed controller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;
using sim::nvme::Fault;
using sim::nvme::QueueKind;

TEST(CommandEngine, DoorbellsFollowTheStride) {
  for (uint8_t dstrd : {0, 1, 3}) {
    SCOPED_TRACE(int(dstrd));
    ControllerConfig config;
    config.dstrd = dstrd;
    ModelController c(config);
    c.CreateBufferSet();
    ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
    // Doorbells lie 4 << DSTRD bytes apart: 4, 8 and 32 for the three cases. From 0x1000 they are
    // admin tail, admin head, I/O tail and I/O head, so with DSTRD 3 the I/O pair is at 0x1040 and
    // 0x1060.
    const uint64_t stride = uint64_t{4} << dstrd;
    // Set Features was the first admin command: slot 0, tail 1, head 1.
    EXPECT_EQ(c.WritesTo(0x1000), std::vector<uint32_t>{1});
    EXPECT_EQ(c.WritesTo(0x1000 + stride), std::vector<uint32_t>{1});

    ASSERT_EQ(c.CreateIoQueues(), EFI_SUCCESS);
    // Emptying the log leaves just the Flush's own doorbell writes to compare, one for the tail
    // and one for the head.
    c.ClearRegisterLog();
    ASSERT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
    EXPECT_EQ(c.WritesTo(0x1000 + 2 * stride), std::vector<uint32_t>{1});
    EXPECT_EQ(c.WritesTo(0x1000 + 3 * stride), std::vector<uint32_t>{1});
    EXPECT_EQ(c.trace().back().sqid, 1);
    EXPECT_EQ(c.trace().back().opcode, NVME_IO_FLUSH);
    EXPECT_TRUE(c.Clean());
  }
}

TEST(CommandEngine, PhaseTagFlipsOnEveryPassOfTheCompletionQueue) {
  ModelController c;
  c.CreateBufferSet();
  ASSERT_EQ(c.Initialize(), EFI_SUCCESS);  // command 1: Set Features
  NVME_QUEUE_STATE &q = c.queues();
  const uint16_t first_cid = c.trace()[0].cid;
  // Commands 2 to 64 end the first pass.
  for (int i = 2; i <= 64; ++i) ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS) << i;
  // 64 commands through 64 slots bring every index back to 0. AdminPhase still has its low bit set
  // although the head has wrapped; the flip shows after the next command, so code reading the
  // phase between commands must not expect it earlier.
  EXPECT_EQ(q.AdminSqTail, 0);
  EXPECT_EQ(q.AdminSqHead, 0);
  EXPECT_EQ(q.AdminCqHead, 0);
  EXPECT_EQ(q.AdminPhase & 1, 1);
  // The 65th goes to slot 0 again and is matched with phase tag 0.
  NVME_CQ_ENTRY completion{};
  ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES, 0, &completion), EFI_SUCCESS);
  EXPECT_EQ(NvmeStatusPhase(completion.Status), 0);
  EXPECT_EQ(q.AdminPhase & 1, 0);
  EXPECT_EQ(q.AdminSqTail, 1);
  EXPECT_EQ(q.AdminCqHead, 1);
  // Identifiers are checked relative to the first one traced, so the admin counter may start
  // anywhere. The casts keep the sums in 16 bits, as the counter itself is.
  EXPECT_EQ(completion.Cid, static_cast<uint16_t>(first_cid + 64));
  EXPECT_EQ(q.AdminCommandId, static_cast<uint16_t>(first_cid + 65));
  // And the I/O queue the same way, with its own counter.
  ASSERT_EQ(c.CreateIoQueues(), EFI_SUCCESS);
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS) << i;
  EXPECT_EQ(q.IoSqTail, 0);
  EXPECT_EQ(q.IoCqHead, 0);
  ASSERT_EQ(c.Io(NVME_IO_FLUSH, 1, &completion), EFI_SUCCESS);
  EXPECT_EQ(NvmeStatusPhase(completion.Status), 0);
  EXPECT_EQ(completion.Sqid, 1);
  // Here the value is absolute: 65 Flush commands leave the I/O counter at 65, whatever the admin
  // commands did to theirs.
  EXPECT_EQ(q.IoCommandId, 65);
  EXPECT_TRUE(c.Clean());
}

TEST(CommandEngine, ErrorStatusesAreDeviceErrorsWithTheEntryCopiedOut) {
  struct Case {
    uint8_t sct, sc;
    bool dnr;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {NVME_SCT_GENERIC, NVME_SC_INVALID_OPCODE, false, EFI_DEVICE_ERROR},
      {NVME_SCT_COMMAND_SPECIFIC, 0, false, EFI_DEVICE_ERROR},
      {NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD, true, EFI_DEVICE_ERROR},
  };
  ModelController c;
  c.BringUp();
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.sct) << "/" << int(k.sc));
    // The injected status applies to the next command. The rows share one controller, so the
    // successful command at the end of each round also proves that the queue is still in step for
    // the next row.
    c.model().InjectFault(Fault::StatusNext(k.sct, k.sc, k.dnr));
    // Read before the command, because the engine gives the command the counter's current value
    // and then advances the counter by one.
    const uint16_t cid = c.queues().AdminCommandId;
    const uint32_t resets = c.model().controller_resets();
    NVME_CQ_ENTRY completion{};
    EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES, 0, &completion), k.status);
    EXPECT_EQ(completion.Cid, cid);
    EXPECT_EQ(NvmeStatusCode(completion.Status), k.sc);
    EXPECT_EQ(NvmeStatusCodeType(completion.Status), k.sct);
    EXPECT_EQ(NvmeStatusDnr(completion.Status), k.dnr ? 1 : 0);
    EXPECT_EQ(c.queues().AdminCommandId, static_cast<uint16_t>(cid + 1));
    EXPECT_EQ(c.model().controller_resets(), resets) << "an error status is no reason to reset";
    EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
    EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  }
  EXPECT_TRUE(c.Clean());
}

TEST(CommandEngine, AsynchronousEventRequestIsNotWaitedFor) {
  ModelController c;
  c.BringUp();
  NVME_QUEUE_STATE &q = c.queues();
  const uint16_t tail = q.AdminSqTail;
  const uint16_t head = q.AdminCqHead;
  const uint16_t cid = q.AdminCommandId;
  // Despite its name this counts logged reads and writes together, so the later comparison with
  // reads + 1 also rules out any status polling.
  const uint64_t reads = c.registers().size();
  NVME_CQ_ENTRY completion{};
  // A marker value: if the engine copied any completion entry out, this identifier would be
  // overwritten.
  completion.Cid = 0xABCD;
  EXPECT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST, 0, 0, &completion), EFI_SUCCESS);
  EXPECT_EQ(q.AdminSqTail, tail + 1);
  EXPECT_EQ(q.AdminCqHead, head);
  EXPECT_EQ(completion.Cid, 0xABCD) << "no completion is read";
  EXPECT_EQ(c.registers().size(), reads + 1) << "only the tail doorbell";
  // The model keeps the request open instead of completing it, so waiting for a completion here
  // would end in a timeout.
  EXPECT_EQ(c.model().held_async_event_requests(), 1u);
  // The request keeps its identifier; the commands after it take new ones
  // and find their completions, and the queue bookkeeping stays true.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS) << i;
  EXPECT_NE(c.trace().back().cid, cid);
  EXPECT_EQ(c.model().controller_resets(), 0u);
  EXPECT_EQ(c.model().held_async_event_requests(), 1u);
  EXPECT_TRUE(c.Clean());
}

TEST(CommandEngine, FullQueueIsResetBeforeTheCommandGoesIn) {
  ControllerConfig config;
  // Raises the number of event requests the model will hold at once, so that the 63 needed to fill
  // the queue all stay outstanding.
  config.aerl = 255;
  ModelController c(config);
  c.BringUp();
  NVME_QUEUE_STATE &q = c.queues();
  // Fill the admin queue with requests that never complete: one slot stays
  // free between tail and head.
  int sent = 0;
  // The queue is full when advancing the tail would make it equal the head, the second half
  // covering the plain case and the first the wrap from 63 to 0. With the head at 3, for example,
  // the queue is full at tail 2, after 63 entries.
  while (!((q.AdminSqTail == 63 && q.AdminSqHead == 0) || q.AdminSqTail + 1 == q.AdminSqHead)) {
    ASSERT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_SUCCESS);
    // Bounds the loop: if the indexes never reached the full state, the test would fail at the
    // 64th request instead of running on.
    ASSERT_LT(++sent, 64);
  }
  EXPECT_EQ(sent, 63);
  EXPECT_EQ(c.model().controller_resets(), 0u);
  // Marks the end of the trace so far; AdminOpcodes then lists just what the model fetched from
  // here on.
  const size_t traced = c.trace().size();
  ASSERT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  // The reset's own commands, then the command itself, once.
  EXPECT_EQ(AdminOpcodes(c.trace(), traced),
            (std::vector<uint8_t>{NVME_ADMIN_SET_FEATURES, NVME_ADMIN_CREATE_IO_CQ, NVME_ADMIN_CREATE_IO_SQ,
                                  NVME_ADMIN_GET_FEATURES}));
  // The reset starts the indexes at 0 again: its three commands take slots 0 to 2 and the delayed
  // command slot 3, which leaves the tail at 4.
  EXPECT_EQ(q.AdminSqTail, 4);
  EXPECT_TRUE(c.Clean());

  // A full queue whose reset fails: the command is refused and the
  // controller is marked failed.
  while (!((q.AdminSqTail == 63 && q.AdminSqHead == 0) || q.AdminSqTail + 1 == q.AdminSqHead)) {
    ASSERT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_SUCCESS);
  }
  // The controller will not report ready again, so the reset that the full queue forces must fail.
  // The small ReadyTimeout keeps that wait short.
  c.model().SetNeverReady(true);
  c.record()->ReadyTimeout = 1;
  const size_t before = c.trace().size();
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  EXPECT_EQ(c.trace().size(), before);
}

TEST(CommandEngine, FailedControllerRefusesEveryCommandUntouched) {
  ModelController c;
  c.BringUp();
  c.record()->ControllerState = NVME_CONTROLLER_STATE_FAILED;
  // A copy by value, since queues() returns a reference to the live state. The memcmp at the end
  // would otherwise compare the state with itself.
  const NVME_QUEUE_STATE saved = c.queues();
  c.ClearRegisterLog();
  const size_t traced = c.trace().size();
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_GET_FEATURES;
  // A marker: the engine writes the identifier into the request when it accepts one, so an
  // unchanged value shows that the refusal comes before that step.
  request.Cid = 0x4242;
  request.AdminQueue = 1;
  NVME_CQ_ENTRY completion{};
  EXPECT_EQ(NvmeExecuteCommand(c.record(), &request, &completion), EFI_DEVICE_ERROR);
  EXPECT_EQ(request.Cid, 0x4242);
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_DEVICE_ERROR);
  // Event requests return without waiting for a completion, so this path needs its own proof that
  // the state check comes first.
  EXPECT_EQ(c.Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST), EFI_DEVICE_ERROR);
  EXPECT_TRUE(c.registers().empty()) << "no doorbell, no register at all";
  EXPECT_EQ(c.trace().size(), traced);
  EXPECT_EQ(std::memcmp(&saved, &c.queues(), sizeof(saved)), 0);
  EXPECT_TRUE(c.Clean());
}

TEST(CommandEngine, NullArgumentsAreRefused) {
  ModelController c;
  c.BringUp();
  NVME_COMMAND_REQUEST request{};
  request.AdminQueue = 1;
  NVME_CQ_ENTRY completion{};
  EXPECT_EQ(NvmeExecuteCommand(nullptr, &request, &completion), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeExecuteCommand(c.record(), nullptr, &completion), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeExecuteCommand(c.record(), &request, nullptr), EFI_INVALID_PARAMETER);
  // Equal indexes mean an empty queue: none of the three refused calls left an entry behind.
  EXPECT_EQ(c.queues().AdminSqTail, c.queues().AdminSqHead);
  EXPECT_TRUE(c.Clean());
}

// A record without its queue state or without the pages of the selected
// queue cannot take a command: it is refused before any slot is written.
TEST(CommandEngine, RecordWithoutQueueMemoryIsRefused) {
  struct Case {
    const char *name;
    void (*strip)(NVME_CONTROLLER_INFO &);
    bool admin;
  };
  const Case cases[] = {
      {"no queue state", [](NVME_CONTROLLER_INFO &r) { r.QueueState = nullptr; }, true},
      {"no I/O submission queue", [](NVME_CONTROLLER_INFO &r) { r.IoSqBuffer = nullptr; }, false},
      {"no admin completion queue", [](NVME_CONTROLLER_INFO &r) { r.AdminCqBuffer = nullptr; }, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    c.BringUp();
    // The pointers are removed from a copy, because the fixture's destructor still needs the real
    // record to unmap and free everything. The copy is shallow, so its remaining pointers lead to
    // the same queue memory, and a wrongly accepted command would show in the comparisons below.
    NVME_CONTROLLER_INFO stripped = *c.record();
    k.strip(stripped);
    c.ClearRegisterLog();
    const size_t traced = c.trace().size();
    const NVME_QUEUE_STATE saved = c.queues();
    NVME_COMMAND_REQUEST request{};
    request.Opcode = k.admin ? NVME_ADMIN_GET_FEATURES : NVME_IO_FLUSH;
    request.AdminQueue = k.admin ? 1 : 0;
    // The queue identifier must match the queue selected: 0 for admin, 1 for the I/O queue that
    // BringUp created.
    request.QueueId = k.admin ? 0 : 1;
    request.Timeout = 1000;
    NVME_CQ_ENTRY completion{};
    EXPECT_EQ(NvmeExecuteCommand(&stripped, &request, &completion), EFI_DEVICE_ERROR);
    EXPECT_TRUE(c.registers().empty());
    EXPECT_EQ(c.trace().size(), traced);
    EXPECT_EQ(std::memcmp(&saved, &c.queues(), sizeof(saved)), 0);
    EXPECT_TRUE(c.Clean());
  }
}

// The limit counts polls of 10 microseconds of the counter, each a little
// longer than that: a 30 ms limit ends before a 50 ms completion.
TEST(CommandEngine, TimeLimitInMillisecondsAndZeroForNone) {
  ControllerConfig config;
  // 50,000 microseconds are 50 ms, the 50,000,000 ns checked below. The latency already holds
  // during BringUp, so the admin commands sent there take as long.
  config.admin_latency_us = 50'000;
  ModelController c(config);
  c.BringUp();
  struct Case {
    uint32_t timeout_ms;
    EFI_STATUS status;
  };
  // The order matters: the row of 30 times out and causes a reset, and the last row shows that the
  // same controller then completes commands again.
  for (const Case &k : {Case{0, EFI_SUCCESS}, Case{1000, EFI_SUCCESS}, Case{30, EFI_TIMEOUT}, Case{0, EFI_SUCCESS}}) {
    SCOPED_TRACE(k.timeout_ms);
    // Built by hand because Admin() fixes the limit at 1000 ms.
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_ADMIN_GET_FEATURES;
    request.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
    request.AdminQueue = 1;
    request.Timeout = k.timeout_ms;
    NVME_CQ_ENTRY completion{};
    const uint64_t start = c.env.clock().NowNs();
    EXPECT_EQ(NvmeExecuteCommand(c.record(), &request, &completion), k.status);
    // Only a successful command must have lasted the full latency; a timed-out one may end before
    // it.
    if (k.status == EFI_SUCCESS) {
      EXPECT_GE(c.env.clock().NowNs() - start, 50'000'000u);
    }
    EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  }
  EXPECT_EQ(c.model().controller_resets(), 1u) << "the timeout reset the controller";
  EXPECT_TRUE(c.Clean());
}

TEST(CommandEngine, FatalStatusAbortsTheWaitAndResets) {
  ModelController c;
  c.BringUp();
  // The fault is tied to Flush on the I/O queue, so the admin commands that the recovery sends do
  // not set it off.
  c.model().InjectFault(Fault::OnOpcode(sim::nvme::FaultKind::kFatalStatus, QueueKind::kIo, NVME_IO_FLUSH));
  const size_t traced = c.trace().size();
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_IO_FLUSH;
  request.Nsid = 1;
  request.QueueId = 1;
  request.Timeout = 0;  // the fatal status ends even an unlimited wait
  NVME_CQ_ENTRY completion{};
  EXPECT_EQ(NvmeExecuteCommand(c.record(), &request, &completion), EFI_ABORTED);
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_EQ(AdminOpcodes(c.trace(), traced),
            (std::vector<uint8_t>{NVME_ADMIN_SET_FEATURES, NVME_ADMIN_CREATE_IO_CQ, NVME_ADMIN_CREATE_IO_SQ}));
  // This Flush proves that the reset rebuilt the I/O queues, and that the fault was used up by the
  // first one.
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
