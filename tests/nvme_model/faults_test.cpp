// Injected faults: withheld completions, chosen statuses, fatal status,
// readiness, hostile completions; asynchronous events, abort and latency.
#include "model_fixture.h"
#include "nvme/names.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;

// An admin command that changes no state, used as a probe wherever a test needs something on queue
// 0.
NVME_SQ_ENTRY GetQueues() { return Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_NUMBER_OF_QUEUES); }

TEST(Faults, DropNextCompletionLeavesTheCommandUnanswered) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::DropNext());
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->Submit(0, GetQueues(), &cqe), EFI_TIMEOUT);
  // A reference into the live trace. The identifier is copied out of it before Abort is posted,
  // because new entries may move the stored ones.
  const auto &last = b.ctrl->trace().entries().back();
  EXPECT_TRUE(last.dropped);
  EXPECT_FALSE(last.completed);
  EXPECT_TRUE(b.ctrl->faults().empty());  // used up
  // Abort finds the withheld command and completes it.
  uint16_t aborted_cid = last.cid;
  // Cdw10 carries the CID to abort in its upper half and the submission queue, here 0, in its
  // lower half.
  ASSERT_EQ(b.nvme->Post(0, Command(NVME_ADMIN_ABORT, 0, (uint32_t{aborted_cid} << 16) | 0), nullptr), EFI_SUCCESS);
  NVME_CQ_ENTRY first{}, second{};
  ASSERT_EQ(b.nvme->WaitCompletion(0, aborted_cid, &first), EFI_SUCCESS);
  EXPECT_EQ(Sc(first), NVME_SC_ABORT_REQUESTED);
  // The test did not keep Abort's own CID, so it waits for 0xFFFF. The completion that arrives
  // does not match, which gives an error other than a timeout but still fills in the entry.
  ASSERT_NE(b.nvme->WaitCompletion(0, 0xFFFF, &second), EFI_TIMEOUT);
  // A clear bit 0 in Dw0 reports that the command was aborted.
  EXPECT_EQ(second.Dw0 & 1u, 0u);  // aborted
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Faults, DropByOpcodeSkipsOtherCommands) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_READ));
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->Submit(0, GetQueues(), &cqe), EFI_SUCCESS);         // admin 0Ah
  EXPECT_EQ(b.nvme->Submit(1, Command(NVME_IO_FLUSH, 1), &cqe), EFI_SUCCESS);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 0, 1), buf.data(), 512, nvmetest::Direction::kFromDevice, &cqe), EFI_TIMEOUT);
  // Only the first read matched; the next one completes.
  EXPECT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 0, 1), buf.data(), 512, nvmetest::Direction::kFromDevice, &cqe), EFI_SUCCESS);
  // The last two entries are the two reads: the first dropped, the second completed after the
  // fault was used up.
  const auto &e = b.ctrl->trace().entries();
  ASSERT_GE(e.size(), 2u);
  EXPECT_TRUE(e[e.size() - 2].dropped);
  EXPECT_TRUE(e.back().completed);
}

// A fault with a skip lets that many matching commands by (other commands
// do not count) and applies to the next one.
TEST(Faults, AfterLetsMatchingCommandsByFirst) {
  Bench b;
  b.Up();
  // Two reads pass and the third is dropped. The flush between them must not use up the skip, or
  // the second read would still pass but the count would be off by one.
  b.ctrl->InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_READ).After(2));
  NVME_CQ_ENTRY cqe{};
  std::vector<uint8_t> buf(512);
  auto read = [&] {
    return b.nvme->Io(1, Rw(NVME_IO_READ, 1, 0, 1), buf.data(), 512, nvmetest::Direction::kFromDevice, &cqe);
  };
  EXPECT_EQ(read(), EFI_SUCCESS);
  EXPECT_EQ(b.nvme->Submit(1, Command(NVME_IO_FLUSH, 1), &cqe), EFI_SUCCESS);
  EXPECT_EQ(read(), EFI_SUCCESS);
  EXPECT_EQ(read(), EFI_TIMEOUT);
  EXPECT_TRUE(b.ctrl->trace().entries().back().dropped);
  // A fault that has fired its last time is removed from the list.
  EXPECT_TRUE(b.ctrl->faults().empty());
}

// Pairs a fault with the command sent after it and the status expected back. The expected status
// is separate from the fault because a fault may miss the command.
struct StatusCase {
  const char *name;
  Fault fault;
  uint16_t qid;
  NVME_SQ_ENTRY cmd;
  uint8_t sct;
  uint8_t sc;
  bool dnr;
};

// The last row aims at flush's opcode on the admin queue and then sends a flush on I/O queue 1, so
// it expects plain success: an opcode fault must match the queue kind as well.
const StatusCase kStatuses[] = {
    {"NextCommandGeneric", Fault::StatusNext(NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR), 0, GetQueues(), 0, NVME_SC_INTERNAL_ERROR, false},
    {"NextCommandMediaWithDnr", Fault::StatusNext(NVME_SCT_MEDIA, NVME_SC_WRITE_FAULT, true), 1, Command(NVME_IO_FLUSH, 1),
     NVME_SCT_MEDIA, NVME_SC_WRITE_FAULT, true},
    {"OpcodeOnItsQueue", Fault::StatusOpcode(QueueKind::kIo, NVME_IO_FLUSH, NVME_SCT_COMMAND_SPECIFIC, 0x42), 1,
     Command(NVME_IO_FLUSH, 1), NVME_SCT_COMMAND_SPECIFIC, 0x42, false},
    {"OpcodeOnTheOtherQueueUntouched", Fault::StatusOpcode(QueueKind::kAdmin, NVME_IO_FLUSH, NVME_SCT_GENERIC, 6), 1,
     Command(NVME_IO_FLUSH, 1), 0, 0, false},
};

class InjectedStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(InjectedStatus, CompletesWithTheChosenStatus) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(GetParam().fault);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Submit(GetParam().qid, GetParam().cmd, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sct(cqe), GetParam().sct);
  EXPECT_EQ(Sc(cqe), GetParam().sc);
  EXPECT_EQ(NvmeStatusDnr(cqe.Status), GetParam().dnr ? 1 : 0);
  // The trace names the status.
  const auto &entry = b.ctrl->trace().entries().back();
  // The trace stores the status without the phase bit, so that bit has to be removed from the
  // completion before comparing.
  EXPECT_EQ(entry.status, NvmeStatusWithoutPhase(cqe.Status));
  EXPECT_EQ(entry.status_name, NvmeStatusName(GetParam().sct, GetParam().sc));
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Cases, InjectedStatus, ::testing::ValuesIn(kStatuses), nvmetest::CaseName());

TEST(Faults, StatusForEveryMatchingCommandWhenCountIsUnlimited) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::StatusOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES, 0, NVME_SC_INVALID_FIELD, -1));
  for (int i = 0; i < 3; ++i) {
    NVME_CQ_ENTRY cqe{};
    ASSERT_EQ(b.nvme->Submit(0, GetQueues(), &cqe), EFI_SUCCESS);
    EXPECT_EQ(Sc(cqe), NVME_SC_INVALID_FIELD);
  }
  // A count of -1 does not run down, so the fault is still armed after three hits.
  EXPECT_EQ(b.ctrl->faults().size(), 1u);
}

// Both ways of raising the status must end in the same state. By command, the command that
// triggers it gets no completion either, hence the first timeout.
TEST(Faults, FatalStatusRaisedDirectlyOrByACommand) {
  for (bool by_command : {false, true}) {
    Bench b;
    b.Up();
    if (by_command) {
      b.ctrl->InjectFault(Fault::OnOpcode(FaultKind::kFatalStatus, QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));
      NVME_CQ_ENTRY cqe{};
      EXPECT_EQ(b.nvme->Submit(0, GetQueues(), &cqe), EFI_TIMEOUT);
    } else {
      b.ctrl->RaiseFatalStatus();
    }
    EXPECT_EQ(b.nvme->Read32(NVME_REG_CSTS) & NVME_CSTS_CFS, NVME_CSTS_CFS);
    // Nothing is processed any more, and no doorbell counts as a violation.
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(b.nvme->Submit(0, GetQueues(), &cqe), EFI_TIMEOUT);
    // A reset clears the fatal status.
    EXPECT_EQ(b.nvme->Enable(), EFI_SUCCESS);
    // Comparing the whole register with RDY also shows that the fatal bit is gone.
    EXPECT_EQ(b.nvme->Read32(NVME_REG_CSTS), NVME_CSTS_RDY);
    EXPECT_TRUE(b.Clean()) << b.Report();
  }
}

TEST(Faults, NeverReadyAndReadyLateApplyToTheNextEnable) {
  ControllerConfig config;
  // CAP.TO counts units of 500 ms, so 4 gives the 2 s that the ready delays below are measured
  // against.
  config.to = 4;  // 2 s
  Bench b(config);
  b.ctrl->SetNeverReady(true);
  EXPECT_EQ(b.nvme->Enable(), EFI_TIMEOUT);
  b.ctrl->SetNeverReady(false);
  b.ctrl->SetReadyDelayMs(1500);
  const uint64_t start = b.clock.NowNs();
  EXPECT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  // The delay is in milliseconds and the clock in nanoseconds: 1500 * 1000000 is 1.5 s, still
  // within the limit.
  EXPECT_GE(b.clock.NowNs() - start, 1500u * 1000000);
  b.ctrl->SetReadyDelayMs(2500);  // past CAP.TO
  EXPECT_EQ(b.nvme->Enable(), EFI_TIMEOUT);
}

struct HostileCase {
  const char *name;
  FaultKind kind;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, CompletionIsCorruptedAsAsked) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::Next(GetParam().kind));
  NVME_CQ_ENTRY cqe{};
  uint16_t cid = 0;
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cid), EFI_SUCCESS);
  // The result is kept and not asserted here because the kinds fail differently: a timeout, a
  // protocol error, or success with a bad field.
  const EFI_STATUS s = b.nvme->WaitCompletion(1, cid, &cqe);
  switch (GetParam().kind) {
    case FaultKind::kWrongPhase:
      EXPECT_EQ(s, EFI_TIMEOUT);  // the entry never looks new
      break;
    case FaultKind::kWrongCid:
      EXPECT_EQ(s, EFI_PROTOCOL_ERROR);
      EXPECT_NE(cqe.Cid, cid);
      break;
    default:
      // This branch serves kSqhdBeyondQueue. The wait succeeds, so a wrong head value is left for
      // the caller to notice.
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_GE(cqe.Sqhd, 16u);  // the queue has 16 entries
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Hostile,
                         ::testing::Values(HostileCase{"WrongPhase", FaultKind::kWrongPhase},
                                           HostileCase{"WrongCid", FaultKind::kWrongCid},
                                           HostileCase{"SqhdBeyondQueue", FaultKind::kSqhdBeyondQueue}),
                         nvmetest::CaseName());

TEST(Events, AsyncEventRequestIsHeldUntilAnEventIsInjected) {
  Bench b;
  b.Up();
  uint16_t cid = 0;
  ASSERT_EQ(b.nvme->Post(0, Command(NVME_ADMIN_ASYNC_EVENT_REQUEST), &cid), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->WaitCompletion(0, cid, &cqe), EFI_TIMEOUT);
  EXPECT_EQ(b.ctrl->held_async_event_requests(), 1u);
  b.ctrl->PostAsyncEvent(2, 0x01, NVME_LOG_SMART_HEALTH);
  ASSERT_EQ(b.nvme->WaitCompletion(0, cid, &cqe), EFI_SUCCESS);
  // The event type is in the low byte, the information in the second and the log page in the
  // third: type 2, information 1 and log page 2 give 0x00020102.
  EXPECT_EQ(cqe.Dw0, 0x00020102u);
  // An event that comes first waits for the next request.
  b.ctrl->PostAsyncEvent(1, 0x03, NVME_LOG_ERROR_INFORMATION);
  // Submit can wait for this request because the event is already pending and completes it at
  // once.
  ASSERT_EQ(b.nvme->Submit(0, Command(NVME_ADMIN_ASYNC_EVENT_REQUEST), &cqe), EFI_SUCCESS);
  EXPECT_EQ(cqe.Dw0, 0x00010301u);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Events, AsyncEventRequestsBeyondTheLimitAreRefused) {
  ControllerConfig config;
  // The limit is zero-based, so 1 allows two requests. Both are held without an answer, and the
  // third gets its refusal immediately.
  config.aerl = 1;  // two outstanding
  Bench b(config);
  b.Up();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(b.nvme->Post(0, Command(NVME_ADMIN_ASYNC_EVENT_REQUEST)), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Submit(0, Command(NVME_ADMIN_ASYNC_EVENT_REQUEST), &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sct(cqe), NVME_SCT_COMMAND_SPECIFIC);
  EXPECT_EQ(Sc(cqe), NVME_SC_AER_LIMIT_EXCEEDED);
}

TEST(Latency, CompletionAppearsWhenTheClockPassesItsTime) {
  ControllerConfig config;
  config.io_latency_us = 250;
  Bench b(config);
  b.Up();
  uint16_t cid = 0;
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cid), EFI_SUCCESS);
  b.clock.AdvanceUs(249);
  // One microsecond short of the 250 us latency, the command must still be open.
  EXPECT_FALSE(b.ctrl->trace().entries().back().completed);
  b.clock.AdvanceUs(1);  // the clock observer posts it, no register access needed
  EXPECT_TRUE(b.ctrl->trace().entries().back().completed);
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->WaitCompletion(1, cid, &cqe), EFI_SUCCESS);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

struct TransferCase {
  const char *name;
  uint32_t latency_us;
  uint32_t bytes_per_us;
  uint32_t blocks;     // of 512 bytes, read
  // The latency in nanoseconds plus the transfer time, rounded up to a whole nanosecond.
  uint64_t due_ns;     // fetch to completion
};

class TransferTimeTest : public ::testing::TestWithParam<TransferCase> {};

// A command completes its latency plus its bytes at the transfer rate after
// it is fetched: not before (the helper polls every microsecond, so it is
// seen within one poll after).
TEST_P(TransferTimeTest, ReadCompletesAfterLatencyPlusItsBytesAtTheRate) {
  const TransferCase &c = GetParam();
  ControllerConfig config;
  config.io_latency_us = c.latency_us;
  config.bytes_per_us = c.bytes_per_us;
  nvmetest::HelperOptions options;
  // A short poll interval keeps the delay in noticing the completion below the 1000 ns that the
  // upper bound allows.
  options.poll_interval_us = 1;
  Bench b(config, options);
  b.Up();
  std::vector<uint8_t> buf(size_t{c.blocks} * 512);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 0, c.blocks), buf.data(), buf.size(), nvmetest::Direction::kFromDevice,
                       &cqe),
            EFI_SUCCESS);
  const auto &read = b.ctrl->trace().entries().back();
  ASSERT_TRUE(read.completed);
  EXPECT_EQ(read.data_length, buf.size());
  EXPECT_GE(read.completed_ns - read.submitted_ns, c.due_ns);
  EXPECT_LT(read.completed_ns - read.submitted_ns, c.due_ns + 1000);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

// Eight blocks are 4096 bytes: at 512 bytes per microsecond they take 8000 ns, and at 4096 they
// add 1000 ns to a 10 us latency. One block at 3000 takes 170.67 ns and counts as 171. A rate of 0
// means that the transfer takes no time.
INSTANTIATE_TEST_SUITE_P(Latency, TransferTimeTest,
                         ::testing::Values(TransferCase{"Instant", 0, 0, 8, 0},
                                           TransferCase{"RateOnly", 0, 512, 8, 8000},
                                           TransferCase{"LatencyAndRate", 10, 4096, 8, 11000},
                                           TransferCase{"PartialNanosecondRoundsUp", 0, 3000, 1, 171}),
                         nvmetest::CaseName());

TEST(Latency, RegisterReadsTakeTheirCostAndAreCounted) {
  ControllerConfig config;
  config.register_read_ns = 300;
  Bench b(config);
  b.Up();
  // Counters and clock are sampled after bring-up, so its register accesses do not enter the
  // differences.
  const uint64_t reads = b.ctrl->register_reads();
  const uint64_t writes = b.ctrl->register_writes();
  const uint64_t before = b.clock.NowNs();
  // Calls the controller directly, so the two reads at 300 ns are the sole cost and no helper
  // polling adds to the 600.
  b.ctrl->BarRead(0, NVME_REG_CSTS, 4);
  b.ctrl->BarRead(0, NVME_REG_CC, 4);
  EXPECT_EQ(b.clock.NowNs() - before, 600u);
  EXPECT_EQ(b.ctrl->register_reads() - reads, 2u);
  b.ctrl->BarWrite(0, NVME_REG_DOORBELL_BASE + 8, 4, 0);  // SQ 1 tail, unchanged
  EXPECT_EQ(b.clock.NowNs() - before, 600u);  // writes are posted: no cost
  EXPECT_EQ(b.ctrl->register_writes() - writes, 1u);
}

TEST(Queues, FullCompletionQueueHoldsCompletionsUntilTheHeadMoves) {
  Bench b;
  // One slot of a ring stays empty to tell full from empty, which is why three completions fill
  // it.
  b.Up(4);  // 4 slots: at most 3 completions posted
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1)), EFI_SUCCESS);
  size_t completed = 0;
  for (const auto &e : b.ctrl->trace().entries()) completed += (e.sqid == 1 && e.completed) ? 1 : 0;
  EXPECT_EQ(completed, 3u);
  NVME_CQ_ENTRY cqe{};
  // Taking the first completion moves the head and frees one slot. The fourth command's completion
  // fills it again, so the fifth has nowhere to go.
  ASSERT_EQ(b.nvme->WaitCompletion(1, 0, &cqe), EFI_SUCCESS);
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1)), EFI_SUCCESS);
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1)), EFI_SUCCESS);
  // The fifth waits for a free slot; consuming entries lets it through.
  EXPECT_FALSE(b.ctrl->trace().entries().back().completed);
  // CIDs on this queue count up from 0, so the remaining four commands are 1 to 4. Taking the
  // earlier ones makes room for the completion of CID 4.
  for (uint16_t cid = 1; cid <= 4; ++cid) {
    ASSERT_EQ(b.nvme->WaitCompletion(1, cid, &cqe), EFI_SUCCESS) << cid;
  }
  EXPECT_TRUE(b.ctrl->trace().entries().back().completed);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Trace, RecordsEveryCommandAndReportsAsItHappens) {
  Bench b;
  std::vector<std::string> events;
  // Installed before Up so that the creation of the queues is seen too. A plus marks a submission
  // and a minus a completion.
  b.ctrl->trace().SetCallback([&](sim::nvme::TraceEvent ev, const sim::nvme::TraceEntry &e) {
    events.push_back((ev == sim::nvme::TraceEvent::kSubmitted ? "+" : "-") + e.opcode_name);
  });
  b.Up();
  std::vector<uint8_t> buf(1024);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 2, 2), buf.data(), 1024, nvmetest::Direction::kFromDevice, &cqe), EFI_SUCCESS);
  const auto &e = b.ctrl->trace().entries();
  // Bring-up creates the completion queue before the submission queue that refers to it; the read
  // is the third entry.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].opcode_name, "create-io-cq");
  EXPECT_EQ(e[1].opcode_name, "create-io-sq");
  EXPECT_EQ(e[2].opcode_name, "read");
  EXPECT_EQ(e[2].sqid, 1);
  EXPECT_EQ(e[2].nsid, 1u);
  EXPECT_EQ(e[2].dwords[10], 2u);
  // The block count in dword 12 is zero-based, so 1 means the two blocks of the read; dword 10
  // holds the starting block.
  EXPECT_EQ(e[2].dwords[12], 1u);
  EXPECT_EQ(e[2].data_length, 1024u);
  EXPECT_EQ(e[2].status_name, "SUCCESS");
  EXPECT_EQ(events, (std::vector<std::string>{"+create-io-cq", "-create-io-cq", "+create-io-sq", "-create-io-sq", "+read",
                                              "-read"}));
  EXPECT_NE(sim::nvme::CommandTrace::Format(e[2]).find("read"), std::string::npos);
}

TEST(Trace, DoorbellRungFromACallbackIsServedWithoutNesting) {
  Bench b;
  b.Up();
  bool posted = false;
  int depth = 0, max_depth = 0;
  b.ctrl->trace().SetCallback([&](sim::nvme::TraceEvent ev, const sim::nvme::TraceEntry &e) {
    // depth counts the callbacks currently running. If the doorbell were served inside the
    // callback, the second command would enter it again and max_depth would reach 2.
    max_depth = std::max(max_depth, ++depth);
    if (ev == sim::nvme::TraceEvent::kSubmitted && e.sqid == 1 && !posted) {
      // Set before posting so that the new flush does not post another one in turn.
      posted = true;
      EXPECT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1)), EFI_SUCCESS);
    }
    --depth;
  });
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1)), EFI_SUCCESS);
  size_t completed = 0;
  for (const auto &e : b.ctrl->trace().entries()) completed += (e.sqid == 1 && e.completed) ? 1 : 0;
  // Both flushes must complete: the doorbell rung inside the callback is postponed, not lost.
  EXPECT_EQ(completed, 2u);
  EXPECT_EQ(max_depth, 1);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

}  // namespace
}  // namespace nvmemodel
