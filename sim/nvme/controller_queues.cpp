// Fetching submission entries, executing them, and posting completions with
// phase tags, SQHD and CID, at once or after the configured latency.
#include <algorithm>

#include "nvme/names.h"
#include "nvme/status_codes.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"

namespace sim::nvme {
namespace {

uint16_t Status(uint8_t sct, uint8_t sc, bool dnr) { return NvmeStatusBuild(0, sct, sc, 0, 0, dnr ? 1 : 0); }

}  // namespace

void Controller::ProcessSubmissions(uint16_t first) {
  // A doorbell rung from inside a command (a trace callback or a vendor
  // handler) is remembered and served after the current queue, never nested.
  kicked_.insert(first);
  // A nested call leaves only its queue number in kicked_; the outer loop tests the set again and
  // serves it.
  if (processing_) return;
  processing_ = true;
  while (!kicked_.empty()) {
    const uint16_t sqid = *kicked_.begin();
    // Erased before the fetch, so a doorbell rung during FetchAll adds the number again instead of
    // losing it.
    kicked_.erase(kicked_.begin());
    FetchAll(sqid);
  }
  processing_ = false;
}

void Controller::FetchAll(uint16_t sqid) {
  while (Operational()) {
    // Looked up anew on each round, because an executed command may change sqs_ and leave an older
    // reference dangling.
    auto it = sqs_.find(sqid);
    if (it == sqs_.end()) break;
    SubmissionQueue &sq = it->second;
    if (sq.head == sq.tail) break;
    NVME_SQ_ENTRY sqe{};
    const uint64_t address = sq.base + uint64_t{sq.head} * sizeof(NVME_SQ_ENTRY);
    if (dma_ == nullptr || !dma_->Read(address, &sqe, sizeof(sqe))) {
      Violation(Rule::kQueueFetchFault, "SQ " + std::to_string(sqid) + " entry " + std::to_string(sq.head) + " at " +
                                            HexText(address) + " is not readable; the queue stops");
      // The head has not moved, so the next doorbell tries the same entry again.
      break;
    }
    // The head moves before execution, so the SQHD of this command's completion already covers its
    // entry. With 8 entries, head 7 wraps to 0.
    sq.head = (sq.head + 1) % sq.entries;
    Execute(sqid, sqe);
  }
}

// Takes the first matching fault whose skip count is used up. A skip of 2 lets two matching
// commands pass and hits the third; a fault later in the list can still hit a command that was
// skipped here.
bool Controller::TakeFault(bool admin, uint8_t opcode, uint32_t cdw10, Fault *fault) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->Matches(admin, opcode, cdw10)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    *fault = *it;
    // A remaining of 0 is not counted down, so that fault stays armed; 1 fires once and is erased.
    // The fault is copied out first because erase ends the entry.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

// Runs one command and decides the fate of its completion: posted, held for an event, dropped, or
// kept back. Paths that bypass Finish must record an error status themselves.
void Controller::Execute(uint16_t sqid, const NVME_SQ_ENTRY &sqe) {
  Command cmd;
  cmd.sqid = sqid;
  cmd.sqe = sqe;
  cmd.trace_index = trace_.Submitted(clock_.NowNs(), sqid, sqe);
  cmd.label = "q" + std::to_string(sqid) + " cid " + std::to_string(sqe.Cid) + " " +
              NvmeOpcodeName(cmd.admin(), sqe.Opcode);
  SubmissionQueue &sq = sqs_.at(sqid);
  // Reuse is reported, but the command still runs.
  if (sq.outstanding.count(sqe.Cid)) {
    Violation(Rule::kCidReused, cmd.label + ": CID " + std::to_string(sqe.Cid) +
                                    " is still outstanding on SQ " + std::to_string(sqid));
  }
  // The CID stays outstanding until Post removes it, so a command whose completion is dropped
  // keeps its CID in use.
  sq.outstanding.insert(sqe.Cid);
  UseHostMemoryBuffer();

  Fault fault;
  const bool faulted = TakeFault(cmd.admin(), sqe.Opcode, sqe.Cdw10, &fault);
  if (faulted && fault.kind == FaultKind::kFatalStatus) {
    cfs_ = true;
    trace_.Dropped(cmd.trace_index);
    return;
  }
  cmd.corrupt_data = faulted && fault.kind == FaultKind::kCorruptData;
  // Must exist before the command executes, since ToHost and FromHost record their transfers only
  // when it is set.
  if (faulted && fault.kind == FaultKind::kDataAgainAtCompletion) cmd.again = std::make_shared<DataAgain>();
  Result r;
  // An injected status replaces execution, so no data moves.
  if (faulted && fault.kind == FaultKind::kStatus) {
    r.status = Status(fault.sct, fault.sc, fault.dnr);
  } else if (NvmeSqPsdt(sqe.Flags) != NVME_PSDT_PRP) {
    Violation(Rule::kUnsupportedDataPointer, cmd.label + ": PSDT " + std::to_string(NvmeSqPsdt(sqe.Flags)) +
                                                 " asks for SGLs, which the controller does not offer");
    r.status = Status(NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD, true);
  } else if (NvmeSqFuse(sqe.Flags) != NVME_FUSE_NORMAL) {
    Violation(Rule::kFusedCommand, cmd.label + ": fused operations are not offered (FUSES = 0)");
    r.status = Status(NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD, true);
  } else {
    r = cmd.admin() ? ExecuteAdmin(cmd) : ExecuteIo(cmd);
  }
  trace_.SetDataLength(cmd.trace_index, cmd.data_length);
  if (r.hold) {
    aers_.push_back(Held{sqid, sqe.Cid, cmd.trace_index});
    // An event that arrived before any request was waiting completes it now.
    if (!async_events_.empty()) {
      const uint32_t event = async_events_.front();
      async_events_.pop_front();
      // The request just added is the one at the back, and it receives the oldest stored event.
      const Held held = aers_.back();
      aers_.pop_back();
      CompleteHeld(held, 0, event);
    }
    return;
  }
  // The command has run and its data has moved; only the completion is missing.
  if (faulted && fault.kind == FaultKind::kDropCompletion) {
    dropped_.push_back(Held{sqid, sqe.Cid, cmd.trace_index});
    trace_.Dropped(cmd.trace_index);
    if (NvmeStatusIsError(r.status)) RecordError(cmd, r.status);
    return;
  }
  if (faulted && fault.kind == FaultKind::kLateCompletion) {
    if (NvmeStatusIsError(r.status)) RecordError(cmd, r.status);
    // No due time is set here; WriteCc sets it when the host clears CC.EN.
    late_.push_back(CompletionOf(cmd, r));
    return;
  }
  if (faulted && fault.kind == FaultKind::kCompleteAfterNext) {
    if (NvmeStatusIsError(r.status)) RecordError(cmd, r.status);
    Completion held = CompletionOf(cmd, r);
    // Taken now, so this command claims its place and link time ahead of the one that releases it.
    held.due_ns = DueTime(cmd);
    after_next_.push_back(held);
    return;
  }
  // -1 means an ordinary completion; other values are the fault kind that Post switches on.
  const int hostile = faulted && (fault.kind == FaultKind::kWrongPhase || fault.kind == FaultKind::kWrongCid ||
                                  fault.kind == FaultKind::kSqhdBeyondQueue)
                          ? static_cast<int>(fault.kind)
                          : -1;
  Finish(cmd, r, hostile);
  if (faulted && fault.kind == FaultKind::kDuplicateCompletion) {
    Completion again = CompletionOf(cmd, r);
    again.due_ns = DueTime(cmd);
    Enqueue(again);
  }
}

// Leaves due_ns and hostile to the caller.
Controller::Completion Controller::CompletionOf(const Command &cmd, const Result &r) {
  Completion c;
  c.sqid = cmd.sqid;
  c.cid = cmd.sqe.Cid;
  c.status = r.status;
  c.dw0 = r.dw0;
  c.dw1 = r.dw1;
  c.trace_index = cmd.trace_index;
  c.again = cmd.again;
  return c;
}

void Controller::Finish(const Command &cmd, const Result &r, int hostile) {
  if (NvmeStatusIsError(r.status)) RecordError(cmd, r.status);
  Completion c = CompletionOf(cmd, r);
  c.hostile = hostile;
  c.due_ns = DueTime(cmd);
  Enqueue(c);
  // A completion held back for this one follows it.
  for (auto it = after_next_.begin(); it != after_next_.end();) {
    if (it->sqid != cmd.sqid) {
      ++it;
      continue;
    }
    Completion held = *it;
    it = after_next_.erase(it);
    // Never earlier than the releasing completion. With equal times, the order of insertion
    // decides, which the stable sort in PostDue preserves.
    held.due_ns = std::max(held.due_ns, c.due_ns);
    Enqueue(held);
  }
}

// With parallel commands configured, each call for an I/O command claims a place and link time, so
// call it once per completion.
uint64_t Controller::DueTime(const Command &cmd) {
  const uint64_t now = clock_.NowNs();
  const uint32_t latency_us = cmd.admin() ? config_.admin_latency_us : config_.io_latency_us;
  uint64_t transfer_ns = 0;
  // Rounds up to whole nanoseconds: 4096 bytes at 3000 bytes per microsecond take 1366 ns, not
  // 1365.
  if (config_.bytes_per_us != 0) transfer_ns = (cmd.data_length * 1000 + config_.bytes_per_us - 1) / config_.bytes_per_us;
  if (cmd.admin() || config_.parallel_commands == 0) return now + uint64_t{latency_us} * 1000 + transfer_ns;
  // The command takes the place that frees up first, pays its latency
  // there, then waits for the link and moves its data over it.
  if (places_free_ns_.size() != config_.parallel_commands) places_free_ns_.assign(config_.parallel_commands, 0);
  auto place = std::min_element(places_free_ns_.begin(), places_free_ns_.end());
  const uint64_t start = std::max(now, *place);
  const uint64_t ready = start + uint64_t{latency_us} * 1000;
  // Latencies overlap but transfers share one link. Two commands arriving at 0 on two free places,
  // with 10 us latency and 2 us transfer, finish at 12 us and 14 us.
  const uint64_t done = std::max(ready, link_free_ns_) + transfer_ns;
  link_free_ns_ = done;
  *place = done;
  return done;
}

void Controller::Enqueue(Completion c) {
  if (c.due_ns > clock_.NowNs()) {
    delayed_.push_back(c);
    return;
  }
  auto sq = sqs_.find(c.sqid);
  if (sq == sqs_.end()) return;  // the queue went away meanwhile
  auto cq = cqs_.find(sq->second.cqid);
  if (cq == cqs_.end()) return;
  CompletionQueue &q = cq->second;
  // Anything already waiting goes first, to keep the order. One slot always stays empty to tell
  // full from empty: a queue of 4 is full with three entries posted.
  if (!q.waiting.empty() || (q.tail + 1) % q.entries == q.head) {
    q.waiting.push_back(c);  // full: posted when the host frees a slot
    return;
  }
  Post(c);
}

// The caller must have made sure that both queues exist, as at() throws otherwise, and that the
// completion queue has a free slot.
void Controller::Post(Completion c) {
  SubmissionQueue &sq = sqs_.at(c.sqid);
  CompletionQueue &cq = cqs_.at(sq.cqid);
  if (c.again != nullptr) {
    // The command's data moves once more, as late as a controller may move it.
    for (const DataAgain::Transfer &t : c.again->transfers) {
      uint64_t total = 0;
      for (const DmaSegment &s : t.segments) total += s.bytes;
      std::vector<uint8_t> scratch(t.to_host ? 0 : total);
      const bool ok = dma_ != nullptr && (t.to_host ? CopyToHost(*dma_, t.segments, t.bytes.data())
                                                    : CopyFromHost(*dma_, t.segments, scratch.data()));
      if (!ok) {
        Violation(Rule::kDataTransferFault, "q" + std::to_string(c.sqid) + " cid " + std::to_string(c.cid) +
                                                ": the data buffer is no longer reachable before the completion");
      }
    }
  }
  NVME_CQ_ENTRY e{};
  e.Dw0 = c.dw0;
  e.Dw1 = c.dw1;
  // The head at posting time, which may be past this command's own entry if later ones were
  // fetched meanwhile.
  e.Sqhd = static_cast<uint16_t>(sq.head);
  e.Sqid = c.sqid;
  e.Cid = c.cid;
  bool phase = cq.phase;
  switch (c.hostile) {
    case static_cast<int>(FaultKind::kWrongPhase): phase = !phase; break;
    case static_cast<int>(FaultKind::kWrongCid): e.Cid = static_cast<uint16_t>(c.cid ^ 0x8000u); break;
    // An index the queue cannot have: 16 entries give 19, where the last valid one is 15.
    case static_cast<int>(FaultKind::kSqhdBeyondQueue): e.Sqhd = static_cast<uint16_t>(sq.entries + 3); break;
    default: break;
  }
  e.Status = static_cast<uint16_t>(NvmeStatusWithoutPhase(c.status) | (phase ? NVME_STATUS_PHASE : 0));
  // Runs after all fields are filled in, so the patch can override any of them, the phase tag
  // included.
  if (config_.completion_patch) config_.completion_patch(&e);
  const uint64_t address = cq.base + uint64_t{cq.tail} * sizeof(NVME_CQ_ENTRY);
  if (dma_ == nullptr || !dma_->Write(address, &e, sizeof(e))) {
    Violation(Rule::kDataTransferFault, "CQ " + std::to_string(cq.id) + " entry " + std::to_string(cq.tail) + " at " +
                                            HexText(address) + " is not writable");
  }
  cq.tail = (cq.tail + 1) % cq.entries;
  // The phase flips on each wrap, so the host can tell new entries from those of the previous
  // pass.
  if (cq.tail == 0) cq.phase = !cq.phase;
  // Uses the real CID even when the posted one was altered. A duplicate completion may find
  // nothing left to erase.
  auto it = sq.outstanding.find(c.cid);
  if (it != sq.outstanding.end()) sq.outstanding.erase(it);
  trace_.Completed(c.trace_index, clock_.NowNs(), c.status, c.dw0);
}

void Controller::DrainWaiting(CompletionQueue &cq) {
  while (!cq.waiting.empty() && (cq.tail + 1) % cq.entries != cq.head) {
    Completion c = cq.waiting.front();
    cq.waiting.pop_front();
    // Completions of a submission queue that has gone are discarded without using a slot.
    if (sqs_.count(c.sqid)) Post(c);
  }
}

void Controller::PostDue(uint64_t now_ns) {
  if (delayed_.empty()) return;
  std::vector<Completion> due;
  std::vector<Completion> later;
  for (const Completion &c : delayed_) (c.due_ns <= now_ns ? due : later).push_back(c);
  // Replaced before the loop below, because Enqueue may itself append to delayed_.
  delayed_ = std::move(later);
  std::stable_sort(due.begin(), due.end(), [](const Completion &a, const Completion &b) { return a.due_ns < b.due_ns; });
  for (Completion &c : due) {
    // Delivery counts from now, so a completion that was overdue is not delayed again.
    c.due_ns = now_ns;
    Enqueue(c);
  }
}

// Bypasses DueTime, so a held request completes without the configured latency.
void Controller::CompleteHeld(const Held &h, uint16_t status, uint32_t dw0) {
  Completion c;
  c.sqid = h.sqid;
  c.cid = h.cid;
  c.status = status;
  c.dw0 = dw0;
  c.trace_index = h.trace_index;
  c.due_ns = clock_.NowNs();
  Enqueue(c);
}

void Controller::PostAsyncEvent(uint8_t type, uint8_t info, uint8_t log_page) {
  // Packs the event into Dw0: type 2, info 1 and log page 4 give 0x00040102.
  const uint32_t event = (type & 7u) | (uint32_t{info} << 8) | (uint32_t{log_page} << 16);
  // With no request waiting, the event is stored until Execute holds the next one.
  if (aers_.empty()) {
    async_events_.push_back(event);
    return;
  }
  const Held h = aers_.front();
  aers_.erase(aers_.begin());
  CompleteHeld(h, 0, event);
}

void Controller::RecordError(const Command &cmd, uint16_t status) {
  ErrorEntry e;
  e.count = ++error_count_;
  e.sqid = cmd.sqid;
  e.cid = cmd.sqe.Cid;
  e.status = status;
  e.nsid = cmd.sqe.Nsid;
  // Joins both halves of the starting LBA for I/O commands: Cdw11 1 and Cdw10 2 give 0x100000002.
  // Admin commands record 0.
  e.lba = cmd.admin() ? 0 : (uint64_t{cmd.sqe.Cdw11} << 32) | cmd.sqe.Cdw10;
  // The newest entry is at the front, so trimming drops the oldest. ELPE is zero-based: 63 keeps
  // 64 entries.
  errors_.push_front(e);
  while (errors_.size() > size_t{config_.elpe} + 1) errors_.pop_back();
}

}  // namespace sim::nvme
