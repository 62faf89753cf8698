/*
 * Keeps a running log of broken protocol rules and turns it into counts or readable text.
 * Recording appends to one list, which counting and describing then scan from the oldest entry, so
 * repeats of a rule stay separate and keep their order. The text form takes its rule labels from
 * the enum-to-string switch.
 */
#include "sim/nvme/checker.h"

#include <utility>

namespace sim::nvme {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. A
// new Rule needs a case here, or its violations are described as "unknown".
const char *RuleName(Rule rule) {
  switch (rule) {
    case Rule::kRegisterAccess: return "register-access";
    case Rule::kCcChangedWhileEnabled: return "cc-changed-while-enabled";
    case Rule::kEnableWhileNotReady: return "enable-while-not-ready";
    case Rule::kDisableWhileBecomingReady: return "disable-while-becoming-ready";
    case Rule::kInvalidEnable: return "invalid-enable";
    case Rule::kAdminQueueAttributes: return "admin-queue-attributes";
    case Rule::kNssrNotSupported: return "nssr-not-supported";
    case Rule::kDoorbellWhileDisabled: return "doorbell-while-disabled";
    case Rule::kDoorbellAlignment: return "doorbell-alignment";
    case Rule::kQueueDoesNotExist: return "queue-does-not-exist";
    case Rule::kDoorbellBeyondQueue: return "doorbell-beyond-queue";
    case Rule::kHeadPassesPosted: return "head-passes-posted";
    case Rule::kQueueFetchFault: return "queue-fetch-fault";
    case Rule::kCidReused: return "cid-reused";
    case Rule::kQueueIdOutOfRange: return "queue-id-out-of-range";
    case Rule::kQueueSizeOutOfRange: return "queue-size-out-of-range";
    case Rule::kQueueBaseAlignment: return "queue-base-alignment";
    case Rule::kQueueContiguity: return "queue-contiguity";
    case Rule::kQueueDeleteOrder: return "queue-delete-order";
    case Rule::kPrp1Alignment: return "prp1-alignment";
    case Rule::kPrp2Alignment: return "prp2-alignment";
    case Rule::kPrpListAlignment: return "prp-list-alignment";
    case Rule::kPrpListEntryAlignment: return "prp-list-entry-alignment";
    case Rule::kPrpListFault: return "prp-list-fault";
    case Rule::kDataTransferFault: return "data-transfer-fault";
    case Rule::kMetadataPointer: return "metadata-pointer";
    case Rule::kTransferOverMdts: return "transfer-over-mdts";
    case Rule::kUnsupportedDataPointer: return "unsupported-data-pointer";
    case Rule::kFusedCommand: return "fused-command";
    case Rule::kHmbDescriptor: return "hmb-descriptor";
    case Rule::kHmbContentLost: return "hmb-content-lost";
  }
  // Sits outside the switch, which has no default, so compilers can warn about an enumerator
  // without a case.
  return "unknown";
}

void ProtocolChecker::Record(Rule rule, std::string description, uint64_t time_ns) {
  // The description is taken by value and moved into the list, so a caller passing a temporary
  // pays for no copy of the text.
  violations_.push_back(Violation{rule, std::move(description), time_ns});
}

// Scans the whole list on each call, and Has relies on it. With two doorbell-alignment entries and
// one cid-reused, asking for doorbell-alignment gives 2.
size_t ProtocolChecker::Count(Rule rule) const {
  size_t n = 0;
  for (const Violation &v : violations_) n += v.rule == rule ? 1 : 0;
  return n;
}

// Gives an empty string when nothing was recorded. The time of each violation is left out, so the
// text does not vary with the clock unless a description does.
std::string ProtocolChecker::Describe() const {
  std::string out;
  for (const Violation &v : violations_) {
    out += RuleName(v.rule);
    out += ": ";
    out += v.description;
    out += '\n';
  }
  return out;
}

}  // namespace sim::nvme
