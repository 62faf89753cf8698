// Create and Delete I/O Submission and Completion Queue.
#include "nvme/status_codes.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
// Shared by both create commands after their own identifier checks. Returns 0 when the queue can
// be built, otherwise the status that ends the command; the first failed test decides. Both qsize
// and config_.mqes are zero-based, so they compare directly: with mqes at 63, a qsize of 63 passes
// and means 64 entries.
uint16_t Controller::QueueShapeStatus(const Command &cmd, uint32_t qsize, bool contiguous, const std::string &what) {
  // A qsize of 0 would mean one entry. A ring keeps one slot free to tell full from empty, so such
  // a queue could never hold anything.
  if (qsize == 0 || qsize > config_.mqes) {
    Violation(Rule::kQueueSizeOutOfRange, what + ": sizes 1 to CAP.MQES " + std::to_string(config_.mqes) +
                                              " (zero-based) are allowed");
    return SpecificStatus(NVME_SC_INVALID_QUEUE_SIZE);
  }
  if (!contiguous) {
    // The command fails either way, but it counts as a broken rule only when the controller
    // requires contiguous queues.
    if (config_.cqr) Violation(Rule::kQueueContiguity, what + ": PC is 0 while CAP.CQR requires contiguous queues");
    return GenericStatus(NVME_SC_INVALID_FIELD);  // PRP-list queues are not offered
  }
  // Page sizes are powers of two, so the mask leaves the offset within the page: with 4096-byte
  // pages, 0x12340800 gives 0x800 and is refused. Address 0 would pass the mask, hence its own
  // test.
  if (cmd.sqe.Prp1 == 0 || (cmd.sqe.Prp1 & (PageBytes() - 1)) != 0) {
    Violation(Rule::kQueueBaseAlignment, what + ": PRP1 " + HexText(cmd.sqe.Prp1) + " is not page-aligned");
    return GenericStatus(NVME_SC_INVALID_FIELD);
  }
  return 0;
}

Controller::Result Controller::CreateIoCq(Command &cmd) {
  Result r;
  // CDW10 carries both values: 0x003F0002 gives QID 2 and QSIZE 63, which is stored below as 64
  // entries.
  const uint16_t qid = static_cast<uint16_t>(cmd.sqe.Cdw10);
  const uint32_t qsize = cmd.sqe.Cdw10 >> 16;  // zero-based
  const bool contiguous = (cmd.sqe.Cdw11 & 1u) != 0;
  const std::string what = cmd.label + " (QID " + std::to_string(qid) + ", QSIZE " + std::to_string(qsize) + ")";
  if (qid == 0 || qid > uint32_t{granted_cq_} + 1) {
    Violation(Rule::kQueueIdOutOfRange, what + ": completion queue identifiers 1 to " +
                                            std::to_string(granted_cq_ + 1) + " are granted");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  // Needed before the insertion at the end, which would otherwise overwrite the state of a live
  // queue.
  if (cqs_.count(qid)) {
    Violation(Rule::kQueueIdOutOfRange, what + ": the completion queue exists already");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  r.status = QueueShapeStatus(cmd, qsize, contiguous, what);
  if (r.status != 0) return r;
  CompletionQueue cq;
  cq.id = qid;
  cq.base = cmd.sqe.Prp1;
  cq.entries = qsize + 1;
  cqs_[qid] = cq;
  return r;
}

Controller::Result Controller::CreateIoSq(Command &cmd) {
  Result r;
  const uint16_t qid = static_cast<uint16_t>(cmd.sqe.Cdw10);
  const uint32_t qsize = cmd.sqe.Cdw10 >> 16;
  const bool contiguous = (cmd.sqe.Cdw11 & 1u) != 0;
  const uint16_t cqid = static_cast<uint16_t>(cmd.sqe.Cdw11 >> 16);
  const std::string what = cmd.label + " (QID " + std::to_string(qid) + ", QSIZE " + std::to_string(qsize) +
                           ", CQID " + std::to_string(cqid) + ")";
  if (qid == 0 || qid > uint32_t{granted_sq_} + 1) {
    Violation(Rule::kQueueIdOutOfRange, what + ": submission queue identifiers 1 to " +
                                            std::to_string(granted_sq_ + 1) + " are granted");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  if (sqs_.count(qid)) {
    Violation(Rule::kQueueIdOutOfRange, what + ": the submission queue exists already");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  // The completion queue has to be created first, because the submission queue stores its
  // identifier. Identifier 0 is the admin queue and is refused for I/O.
  if (cqid == 0 || !cqs_.count(cqid)) {
    Violation(Rule::kQueueDoesNotExist, what + ": completion queue " + std::to_string(cqid) + " does not exist");
    r.status = SpecificStatus(NVME_SC_CQ_INVALID);
    return r;
  }
  r.status = QueueShapeStatus(cmd, qsize, contiguous, what);
  if (r.status != 0) return r;
  SubmissionQueue sq;
  sq.id = qid;
  sq.base = cmd.sqe.Prp1;
  sq.entries = qsize + 1;
  sq.cqid = cqid;
  sqs_[qid] = sq;
  return r;
}

Controller::Result Controller::DeleteIoSq(Command &cmd) {
  Result r;
  const uint16_t qid = static_cast<uint16_t>(cmd.sqe.Cdw10);
  if (qid == 0 || !sqs_.count(qid)) {
    Violation(qid == 0 ? Rule::kQueueIdOutOfRange : Rule::kQueueDoesNotExist,
              cmd.label + ": submission queue " + std::to_string(qid) + " cannot be deleted (absent or admin)");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  // Commands of the queue still in flight end with "aborted due to SQ deletion".
  const uint16_t aborted = NvmeStatusBuild(0, NVME_SCT_GENERIC, NVME_SC_ABORTED_SQ_DELETION, 0, 0, 0);
  // Splitting first lets the Enqueue loop walk its own list, while delayed_ already holds just the
  // other queues' completions in their old order.
  std::vector<Completion> keep;
  std::vector<Completion> abort_now;
  for (const Completion &c : delayed_) (c.sqid == qid ? abort_now : keep).push_back(c);
  delayed_ = std::move(keep);
  for (Completion c : abort_now) {
    c.status = aborted;
    c.due_ns = clock_.NowNs();
    Enqueue(c);
  }
  // Dropped entries of this queue are discarded without posting a completion, so none remain under
  // a QID that may be created again.
  for (auto it = dropped_.begin(); it != dropped_.end();) it = it->sqid == qid ? dropped_.erase(it) : std::next(it);
  sqs_.erase(qid);
  return r;
}

Controller::Result Controller::DeleteIoCq(Command &cmd) {
  Result r;
  const uint16_t qid = static_cast<uint16_t>(cmd.sqe.Cdw10);
  if (qid == 0 || !cqs_.count(qid)) {
    Violation(qid == 0 ? Rule::kQueueIdOutOfRange : Rule::kQueueDoesNotExist,
              cmd.label + ": completion queue " + std::to_string(qid) + " cannot be deleted (absent or admin)");
    r.status = SpecificStatus(NVME_SC_INVALID_QID);
    return r;
  }
  // Erasing the completion queue while an I/O submission queue names it would leave a dangling
  // cqid. If SQ 1 and SQ 2 both use CQ 1, both must be deleted before it.
  for (const auto &[id, sq] : sqs_) {
    if (id != 0 && sq.cqid == qid) {
      Violation(Rule::kQueueDeleteOrder, cmd.label + ": completion queue " + std::to_string(qid) +
                                             " is still used by submission queue " + std::to_string(id));
      r.status = SpecificStatus(NVME_SC_INVALID_QUEUE_DELETION);
      return r;
    }
  }
  cqs_.erase(qid);
  return r;
}

}  // namespace sim::nvme
