/*
 * Keeps one entry per command, created by Submitted and later updated through the index it
 * returns. An index past the end is ignored. Clear makes indexes start again at 0, so one obtained
 * earlier could then reach a different command's entry.
 */
#include "sim/nvme/trace.h"

#include <cstdio>
#include <cstring>

#include "nvme/names.h"

namespace sim::nvme {

size_t CommandTrace::Submitted(uint64_t now_ns, uint16_t sqid, const NVME_SQ_ENTRY &sqe) {
  TraceEntry e;
  e.submitted_ns = now_ns;
  e.sqid = sqid;
  e.cid = sqe.Cid;
  e.admin = sqid == 0;
  e.opcode = sqe.Opcode;
  e.opcode_name = NvmeOpcodeName(e.admin, sqe.Opcode);
  e.nsid = sqe.Nsid;
  std::memcpy(e.dwords.data(), &sqe, sizeof(sqe));
  entries_.push_back(std::move(e));
  // The callback gets a reference into entries_, which a later append may move, so it must copy
  // what it keeps. The data length is still 0 at this point.
  if (callback_) callback_(TraceEvent::kSubmitted, entries_.back());
  return entries_.size() - 1;
}

void CommandTrace::SetDataLength(size_t index, uint64_t bytes) {
  if (index < entries_.size()) entries_[index].data_length = bytes;
}

void CommandTrace::Completed(size_t index, uint64_t now_ns, uint16_t status, uint32_t dw0) {
  if (index >= entries_.size()) return;
  TraceEntry &e = entries_[index];
  e.completed = true;
  e.completed_ns = now_ns;
  e.status = NvmeStatusWithoutPhase(status);
  e.status_name = NvmeStatusFieldName(status);
  e.dw0 = dw0;
  if (callback_) callback_(TraceEvent::kCompleted, e);
}

void CommandTrace::Dropped(size_t index) {
  if (index < entries_.size()) entries_[index].dropped = true;
}

std::string CommandTrace::Format(const TraceEntry &e) {
  // A longer line is cut to 255 characters.
  char line[256];
  std::snprintf(line, sizeof(line), "q%u cid %u %s (%02xh) nsid %u cdw10 %08x cdw11 %08x cdw12 %08x len %llu -> %s",
                e.sqid, e.cid, e.opcode_name.c_str(), e.opcode, e.nsid, e.dwords[10], e.dwords[11], e.dwords[12],
                static_cast<unsigned long long>(e.data_length),
                e.completed ? e.status_name.c_str() : (e.dropped ? "(dropped)" : "(outstanding)"));
  return line;
}

}  // namespace sim::nvme
