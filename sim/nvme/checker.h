// The protocol checker: every rule of the NVMe host interface that a driver
// can break, recorded with a description when the model sees it broken.
// Driver tests assert that the list stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::nvme {

enum class Rule : uint8_t {
  kRegisterAccess,         // a register access of the wrong width, offset or BAR
  kCcChangedWhileEnabled,  // IOSQES, IOCQES, MPS, CSS or AMS rewritten while CC.EN = 1
  kEnableWhileNotReady,    // CC.EN set again before CSTS.RDY reported 0
  kDisableWhileBecomingReady,  // CC.EN cleared while CSTS.RDY is 0, within CAP.TO of the enable
  kInvalidEnable,          // CC.EN set with entry sizes, page size, command set or AMS the controller refuses
  kAdminQueueAttributes,   // AQA sizes, ASQ or ACQ alignment invalid at enable time
  kNssrNotSupported,       // NSSR written while CAP.NSSRS is 0
  kDoorbellWhileDisabled,  // a doorbell written while the controller is not ready
  kDoorbellAlignment,      // a doorbell offset that is not a doorbell
  kQueueDoesNotExist,      // a doorbell or command naming a queue that does not exist
  kDoorbellBeyondQueue,    // a doorbell value not below the queue size
  kHeadPassesPosted,       // a CQ head doorbell past the completions posted
  kQueueFetchFault,        // a submission entry could not be read
  kCidReused,              // a CID reused while a command with it is outstanding on that SQ
  kQueueIdOutOfRange,      // create or delete of a queue identifier out of range
  kQueueSizeOutOfRange,    // a queue size of 0 (one entry) or above CAP.MQES
  kQueueBaseAlignment,     // a queue base address not aligned to the memory page
  kQueueContiguity,        // a non-contiguous queue while CAP.CQR requires contiguous ones
  kQueueDeleteOrder,       // a CQ deleted while an SQ still uses it
  kPrp1Alignment,          // PRP1 not dword-aligned
  kPrp2Alignment,          // PRP2 used as a data pointer but not page-aligned
  kPrpListAlignment,       // a PRP list pointer not qword-aligned
  kPrpListEntryAlignment,  // a PRP list entry not page-aligned
  kPrpListFault,           // a PRP list page the controller cannot read
  kDataTransferFault,      // a data or metadata buffer the controller cannot reach
  kMetadataPointer,        // MPTR not dword-aligned
  kTransferOverMdts,       // a transfer larger than MDTS allows
  kUnsupportedDataPointer, // PSDT other than PRP (SGLs are not offered)
  kFusedCommand,           // a fused command (not offered)
  kHmbDescriptor,          // a host memory buffer descriptor list or entry that is invalid
  kHmbContentLost,         // the host memory buffer lost what the controller stored in it
};

const char *RuleName(Rule rule);

struct Violation {
  Rule rule;
  std::string description;
  uint64_t time_ns = 0;
};

class ProtocolChecker {
 public:
  void Record(Rule rule, std::string description, uint64_t time_ns);

  const std::vector<Violation> &violations() const { return violations_; }
  bool empty() const { return violations_.empty(); }
  size_t Count(Rule rule) const;
  bool Has(Rule rule) const { return Count(rule) != 0; }
  void Clear() { violations_.clear(); }
  // All violations, one "rule: description" per line, for test failure messages.
  std::string Describe() const;

 private:
  std::vector<Violation> violations_;
};

}  // namespace sim::nvme
