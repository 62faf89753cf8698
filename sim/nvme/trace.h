// The command trace: one entry per command the controller fetched, filled in
// with its completion when that is posted. Tests read the entries; the tool
// can also have each event reported as it happens.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nvme/queue_entries.h"

namespace sim::nvme {

struct TraceEntry {
  uint64_t submitted_ns = 0;
  uint64_t completed_ns = 0;
  uint16_t sqid = 0;
  uint16_t cid = 0;
  bool admin = false;
  uint8_t opcode = 0;
  std::string opcode_name;  // short lower-case name, e.g. "identify", "read"
  uint32_t nsid = 0;
  std::array<uint32_t, 16> dwords{};  // the 64-byte submission entry
  uint64_t data_length = 0;           // bytes moved through the data pointer
  bool completed = false;             // a completion was posted
  bool dropped = false;               // the completion was withheld by fault injection
  uint16_t status = 0;                // status word without the phase tag
  std::string status_name;            // e.g. "SUCCESS", "INVALID_FIELD"
  uint32_t dw0 = 0;                   // completion dword 0
};

enum class TraceEvent : uint8_t { kSubmitted, kCompleted };

class CommandTrace {
 public:
  using Callback = std::function<void(TraceEvent, const TraceEntry &)>;

  // Appends an entry for a fetched command and returns its index.
  size_t Submitted(uint64_t now_ns, uint16_t sqid, const NVME_SQ_ENTRY &sqe);
  void SetDataLength(size_t index, uint64_t bytes);
  void Completed(size_t index, uint64_t now_ns, uint16_t status, uint32_t dw0);
  void Dropped(size_t index);

  const std::vector<TraceEntry> &entries() const { return entries_; }
  void Clear() { entries_.clear(); }
  void SetCallback(Callback callback) { callback_ = std::move(callback); }
  // One line per entry, for logs and test failure messages.
  static std::string Format(const TraceEntry &entry);

 private:
  std::vector<TraceEntry> entries_;
  Callback callback_;
};

}  // namespace sim::nvme
