// Fault injection: what a test tells the controller to do wrong, and which
// commands it applies to. Faults are consumed in the order they were added;
// each matches commands by queue kind and opcode and stays active for a
// number of matching commands (or for ever).
#pragma once

#include <cstdint>

namespace sim::nvme {

enum class FaultKind : uint8_t {
  kDropCompletion,   // execute the command, never post its completion
  kStatus,           // do not execute; complete with the chosen status
  kFatalStatus,      // set CSTS.CFS when the command is fetched; no completion
  kWrongPhase,       // post the completion with the phase tag inverted
  kWrongCid,         // post the completion with a different CID
  kSqhdBeyondQueue,  // post the completion with an SQHD not below the queue size
  kCorruptData,      // Read or Write: execute it with one data byte flipped (the
                     // read delivers it, the write stores it), complete it with success
  kLateCompletion,   // execute the command; post its completion only when the host
                     // clears CC.EN, just before the controller disables (a command
                     // that finishes as the host gives up on it)
  kCompleteAfterNext,  // execute the command; post its completion right after that of
                       // the next command fetched from the same queue (out of order),
                       // or when the host clears CC.EN if none follows
  kDataAgainAtCompletion,  // execute the command, and move its data once more just before
                           // its completion is posted (a controller whose transfers run
                           // until it completes the command)
  kDuplicateCompletion,    // execute the command and post its completion twice, one right
                           // after the other (a stray completion of a CID no longer in flight)
};

enum class QueueKind : uint8_t { kAny, kAdmin, kIo };

struct Fault {
  FaultKind kind = FaultKind::kDropCompletion;
  QueueKind queue = QueueKind::kAny;
  int opcode = -1;      // -1: any opcode
  int remaining = 1;    // matching commands it applies to; -1: all of them
  uint8_t sct = 0;      // for kStatus
  uint8_t sc = 0;
  bool dnr = false;
  int skip = 0;         // matching commands it lets by (to the faults after it) before it applies

  // The same fault, applied only after `count` matching commands went by.
  Fault After(int count) const {
    Fault f = *this;
    f.skip = count;
    return f;
  }

  // The completion of the next command (or of the next command with the
  // opcode on that kind of queue) is never posted.
  static Fault DropNext() { return Fault{}; }
  static Fault DropOpcode(QueueKind queue, uint8_t opcode, int count = 1) {
    return Fault{FaultKind::kDropCompletion, queue, opcode, count};
  }
  static Fault StatusNext(uint8_t sct, uint8_t sc, bool dnr = false) {
    return Fault{FaultKind::kStatus, QueueKind::kAny, -1, 1, sct, sc, dnr};
  }
  static Fault StatusOpcode(QueueKind queue, uint8_t opcode, uint8_t sct, uint8_t sc, int count = 1,
                            bool dnr = false) {
    return Fault{FaultKind::kStatus, queue, opcode, count, sct, sc, dnr};
  }
  static Fault Next(FaultKind kind) { return Fault{kind}; }
  static Fault OnOpcode(FaultKind kind, QueueKind queue, uint8_t opcode, int count = 1) {
    return Fault{kind, queue, opcode, count};
  }

  // Only commands whose CDW10 bits 7:0 equal this (a feature identifier,
  // a log page); -1: any. Set with OnlyCdw10Low().
  int cdw10_low = -1;
  Fault OnlyCdw10Low(uint8_t value) const {
    Fault f = *this;
    f.cdw10_low = value;
    return f;
  }

  bool Matches(bool admin, uint8_t op, uint32_t cdw10 = 0) const {
    if (remaining == 0) return false;
    if (queue == QueueKind::kAdmin && !admin) return false;
    if (queue == QueueKind::kIo && admin) return false;
    if (cdw10_low >= 0 && (cdw10 & 0xFFu) != static_cast<uint32_t>(cdw10_low)) return false;
    return opcode < 0 || opcode == op;
  }
};

}  // namespace sim::nvme
