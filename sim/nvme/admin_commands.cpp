// The admin command set: dispatch with the support each command needs in
// the configuration, and the commands that do not have a file of their own.
#include <algorithm>
#include <cstring>

#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
namespace {

// Stands for all namespaces in Identify, namespace deletion and Format. NamespaceAttachment
// refuses it.
constexpr uint32_t kBroadcastNsid = 0xFFFFFFFFu;

}  // namespace

// Optional commands are checked against the configuration here, so their handlers do not test for
// support themselves. An unsupported command gets the same status as an unknown opcode.
Controller::Result Controller::ExecuteAdmin(Command &cmd) {
  const uint16_t oacs = config_.oacs;
  Result invalid_opcode;
  invalid_opcode.status = GenericStatus(NVME_SC_INVALID_OPCODE);
  switch (cmd.sqe.Opcode) {
    case NVME_ADMIN_DELETE_IO_SQ: return DeleteIoSq(cmd);
    case NVME_ADMIN_CREATE_IO_SQ: return CreateIoSq(cmd);
    case NVME_ADMIN_GET_LOG_PAGE: return GetLogPage(cmd);
    case NVME_ADMIN_DELETE_IO_CQ: return DeleteIoCq(cmd);
    case NVME_ADMIN_CREATE_IO_CQ: return CreateIoCq(cmd);
    case NVME_ADMIN_IDENTIFY: return Identify(cmd);
    case NVME_ADMIN_ABORT: return Abort(cmd);
    case NVME_ADMIN_SET_FEATURES: return SetFeatures(cmd);
    case NVME_ADMIN_GET_FEATURES: return GetFeatures(cmd);
    case NVME_ADMIN_ASYNC_EVENT_REQUEST: return AsyncEventRequest(cmd);
    case NVME_ADMIN_NAMESPACE_MANAGEMENT:
      return (oacs & NVME_OACS_NS_MANAGEMENT) ? NamespaceManagement(cmd) : invalid_opcode;
    case NVME_ADMIN_NAMESPACE_ATTACHMENT:
      return (oacs & NVME_OACS_NS_MANAGEMENT) ? NamespaceAttachment(cmd) : invalid_opcode;
    case NVME_ADMIN_FIRMWARE_COMMIT: return (oacs & NVME_OACS_FIRMWARE) ? FirmwareCommit(cmd) : invalid_opcode;
    case NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD:
      return (oacs & NVME_OACS_FIRMWARE) ? FirmwareDownload(cmd) : invalid_opcode;
    case NVME_ADMIN_DEVICE_SELF_TEST: return (oacs & NVME_OACS_SELF_TEST) ? DeviceSelfTest(cmd) : invalid_opcode;
    // Keep Alive has no further effect here: it succeeds with a default Result whenever the
    // configuration has a non-zero kas.
    case NVME_ADMIN_KEEP_ALIVE: return config_.kas != 0 ? Result{} : invalid_opcode;
    case NVME_ADMIN_DIRECTIVE_SEND: return (oacs & NVME_OACS_DIRECTIVES) ? Directive(cmd, true) : invalid_opcode;
    case NVME_ADMIN_DIRECTIVE_RECEIVE: return (oacs & NVME_OACS_DIRECTIVES) ? Directive(cmd, false) : invalid_opcode;
    case NVME_ADMIN_VIRTUALIZATION_MANAGEMENT:
      return (oacs & NVME_OACS_VIRTUALIZATION) ? VirtualizationManagement(cmd) : invalid_opcode;
    case NVME_ADMIN_NVME_MI_SEND: return (oacs & NVME_OACS_NVME_MI) ? NvmeMi(cmd, true) : invalid_opcode;
    case NVME_ADMIN_NVME_MI_RECEIVE: return (oacs & NVME_OACS_NVME_MI) ? NvmeMi(cmd, false) : invalid_opcode;
    case NVME_ADMIN_FORMAT_NVM: return (oacs & NVME_OACS_FORMAT) ? FormatNvm(cmd) : invalid_opcode;
    case NVME_ADMIN_SECURITY_SEND: return (oacs & NVME_OACS_SECURITY) ? SecuritySend(cmd) : invalid_opcode;
    case NVME_ADMIN_SECURITY_RECEIVE: return (oacs & NVME_OACS_SECURITY) ? SecurityReceive(cmd) : invalid_opcode;
    case NVME_ADMIN_SANITIZE: return config_.sanicap != 0 ? Sanitize(cmd) : invalid_opcode;
    default: break;
  }
  // Vendor opcodes are tested only after the switch, so a case above takes precedence over them.
  if (NvmeAdminOpcodeIsVendor(cmd.sqe.Opcode) && config_.vendor_admin_commands) return Vendor(cmd);
  // Doorbell Buffer Config and everything else are not offered.
  return invalid_opcode;
}

// ---- Identify ----------------------------------------------------------------

Controller::Result Controller::Identify(Command &cmd) {
  // The switch fills a zeroed buffer, and unknown cns values are rejected only after it. A branch
  // that breaks without writing therefore sends zeros if its cns is known.
  Result r;
  const uint8_t cns = static_cast<uint8_t>(cmd.sqe.Cdw10);
  const uint32_t nsid = cmd.sqe.Nsid;
  const bool ns_management = (config_.oacs & NVME_OACS_NS_MANAGEMENT) != 0;
  std::vector<uint8_t> data(NVME_IDENTIFY_DATA_SIZE, 0);
  auto invalid_ns = [&] {
    r.status = GenericStatus(NVME_SC_INVALID_NAMESPACE);
    return r;
  };
  switch (cns) {
    case NVME_CNS_NAMESPACE: {
      if (nsid == kBroadcastNsid) {
        // The capabilities common to all namespaces, offered with namespace management.
        if (!ns_management || namespaces_.empty()) return invalid_ns();
        // Borrows the first namespace's data as a template, then clears what belongs to that
        // namespace alone: sizes, current format, protection settings and identifiers.
        namespaces_.begin()->second->FillIdentify(data.data());
        std::memset(data.data(), 0, 24);  // no size, capacity or utilization
        data[NVME_IDNS_FLBAS] = 0;
        data[NVME_IDNS_DPS] = 0;
        // The 24 bytes cover the 16-byte NGUID and the 8-byte EUI-64 that follows it.
        std::memset(data.data() + NVME_IDNS_NGUID, 0, 24);
        break;
      }
      // Ids from 1 to nn_ are valid even when no namespace exists there. Such an id, or one that
      // is not attached, succeeds with a zeroed structure.
      if (nsid == 0 || nsid > nn_) return invalid_ns();
      Namespace *ns = FindNamespace(nsid);
      if (ns != nullptr && ns->attached()) ns->FillIdentify(data.data());
      break;  // inactive: all zeros
    }
    case NVME_CNS_CONTROLLER: FillIdentifyController(data.data()); break;
    case NVME_CNS_ACTIVE_NAMESPACES: {
      // The list holds ids greater than nsid, so the two highest values cannot start a useful list
      // and are refused.
      if (nsid >= 0xFFFFFFFEu) return invalid_ns();
      size_t n = 0;
      if (!config_.reported_active_namespaces.empty()) {
        // A list as the test chose it, in its order, whatever it holds.
        for (uint32_t id : config_.reported_active_namespaces) {
          // Ids beyond the capacity of the list are dropped. The configured list also ignores
          // nsid, so it is returned from its start each time.
          if (n < NVME_ACTIVE_NAMESPACE_LIST_ENTRIES) NvmeWrite32(data.data(), 4 * n++, id);
        }
        break;
      }
      for (uint32_t id : ActiveNamespaceIds()) {
        // The strict comparison lets a host continue a long list by passing the last id it
        // received. With ids 1, 2 and 5 active, nsid 2 returns only 5.
        if (id > nsid && n < NVME_ACTIVE_NAMESPACE_LIST_ENTRIES) NvmeWrite32(data.data(), 4 * n++, id);
      }
      break;
    }
    case NVME_CNS_NAMESPACE_DESCRIPTORS: {
      if (nsid == 0 || nsid > nn_) return invalid_ns();
      Namespace *ns = FindNamespace(nsid);
      // Without an EUI-64 the list stays all zeros and the command still succeeds.
      if (ns != nullptr && ns->attached() && ns->config().eui64 != 0) {
        data[0] = 1;  // NIDT: IEEE EUI-64
        data[1] = 8;  // NIDL
        // The identifier is stored most significant byte first, unlike the little-endian integers
        // elsewhere in the data: 0x1122334455667788 puts 0x11 in data[4] and 0x88 in data[11].
        for (int i = 0; i < 8; ++i) data[4 + i] = static_cast<uint8_t>(ns->config().eui64 >> (56 - 8 * i));
      }
      break;
    }
    case 0x10: {  // allocated namespace list
      // Without namespace management this only leaves the switch; the check of known below then
      // turns the request into an invalid field error. Case 0x11 works the same way.
      if (!ns_management) break;
      if (nsid >= 0xFFFFFFFEu) return invalid_ns();
      size_t n = 0;
      for (const auto &[id, ns] : namespaces_) {
        if (id > nsid && n < NVME_ACTIVE_NAMESPACE_LIST_ENTRIES) NvmeWrite32(data.data(), 4 * n++, id);
      }
      break;
    }
    case 0x11: {  // Identify Namespace of an allocated namespace, attached or not
      if (!ns_management) break;
      if (nsid == 0 || nsid > nn_) return invalid_ns();
      if (Namespace *ns = FindNamespace(nsid)) ns->FillIdentify(data.data());
      break;
    }
    default: break;
  }
  const bool known = cns <= NVME_CNS_NAMESPACE_DESCRIPTORS || (ns_management && (cns == 0x10 || cns == 0x11));
  if (!known) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // The patch runs last, so it can change any byte filled in above, but it is not called for
  // requests that were already refused.
  if (config_.identify_patch) config_.identify_patch(cns, nsid, data.data());
  ToHost(cmd, data.data(), data.size(), &r);
  return r;
}

// ---- Abort and asynchronous events ---------------------------------------------

Controller::Result Controller::Abort(Command &cmd) {
  // Looks for the command by queue and command id, first among the held ones and then among the
  // delayed completions. If neither has it, the Abort still succeeds and dw0 stays 1.
  Result r;
  const uint16_t sqid = static_cast<uint16_t>(cmd.sqe.Cdw10);
  const uint16_t cid = static_cast<uint16_t>(cmd.sqe.Cdw10 >> 16);
  r.dw0 = 1;  // not aborted, unless found below
  const uint16_t aborted = GenericStatus(NVME_SC_ABORT_REQUESTED, false);
  for (auto *list : {&aers_, &dropped_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->sqid == sqid && it->cid == cid) {
        // The entry is copied first because erase invalidates the iterator, and CompleteHeld still
        // needs its contents.
        const Held h = *it;
        list->erase(it);
        CompleteHeld(h, aborted, 0);
        r.dw0 = 0;
        return r;
      }
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
    if (it->sqid == sqid && it->cid == cid) {
      // The waiting completion is reused with a new status and made due now, so the host gets one
      // completion for the command rather than two. The same copy-before-erase order applies.
      Completion c = *it;
      delayed_.erase(it);
      c.status = aborted;
      c.due_ns = clock_.NowNs();
      Enqueue(c);
      r.dw0 = 0;
      return r;
    }
  }
  return r;
}

// aerl counts from zero, so aerl + 1 requests may be outstanding. With aerl 3 a request is
// accepted while aers_ holds 0 to 3 entries and refused at 4. The method only sets hold and does
// not add to aers_ itself.
Controller::Result Controller::AsyncEventRequest(Command &) {
  Result r;
  if (aers_.size() > config_.aerl) {
    r.status = SpecificStatus(NVME_SC_AER_LIMIT_EXCEEDED);
    return r;
  }
  r.hold = true;
  return r;
}

// ---- Namespace management and attachment -----------------------------------

Controller::Result Controller::NamespaceManagement(Command &cmd) {
  // Select value 0 creates a namespace and 1 deletes; other values are refused. Creation fills a
  // NamespaceConfig from the host's data and stores the namespace only after every check has
  // passed, so a refused request leaves namespaces_ as it was.
  Result r;
  const uint8_t sel = cmd.sqe.Cdw10 & 0xF;
  if (sel == 0) {  // create
    std::vector<uint8_t> data(NVME_IDENTIFY_DATA_SIZE);
    if (!FromHost(cmd, data.data(), data.size(), &r)) return r;
    uint32_t nsid = 0;
    // Takes the lowest free id, so a deleted id is handed out again. With ids 1 and 3 in use, the
    // next namespace becomes 2. Zero remains when all nn_ ids are taken.
    for (uint32_t id = 1; id <= nn_; ++id) {
      if (!namespaces_.count(id)) {
        nsid = id;
        break;
      }
    }
    if (nsid == 0) {
      r.status = SpecificStatus(NVME_SC_NS_ID_UNAVAILABLE);
      return r;
    }
    NamespaceConfig nc;
    nc.nsid = nsid;
    nc.blocks = NvmeRead64(data.data(), NVME_IDNS_NSZE);
    nc.capacity = NvmeRead64(data.data(), NVME_IDNS_NCAP);
    // The new namespace takes over the format table of the first existing one, which keeps format
    // indexes consistent between them. The standard table serves when there is none.
    nc.formats = namespaces_.empty() ? StandardLbaFormats() : namespaces_.begin()->second->config().formats;
    const uint8_t flbas = data[NVME_IDNS_FLBAS];
    // The helper receives the highest valid index, not the count, hence the subtraction.
    nc.format_index = NvmeFlbasFormatIndex(flbas, static_cast<uint8_t>(nc.formats.size() - 1));
    nc.extended = NvmeFlbasIsExtended(flbas);
    nc.pi_type = NvmeDpsType(data[NVME_IDNS_DPS]);
    nc.pi_first = (data[NVME_IDNS_DPS] & NVME_DPS_FIRST_BYTES) != 0;
    // A created namespace starts detached. Identify reports it as inactive until
    // NamespaceAttachment attaches it.
    nc.attached = false;
    // Capacity may be smaller than the size in blocks but not larger.
    if (nc.capacity > nc.blocks) {
      r.status = GenericStatus(NVME_SC_INVALID_FIELD);
      return r;
    }
    std::string why;
    auto ns = Namespace::Create(nc, &why);
    if (!ns) {
      r.status = SpecificStatus(NVME_SC_INVALID_FORMAT);
      return r;
    }
    namespaces_[nsid] = std::move(ns);
    // The host learns the chosen id from the completion's dw0.
    r.dw0 = nsid;
    return r;
  }
  if (sel == 1) {  // delete
    const uint32_t nsid = cmd.sqe.Nsid;
    // Deleting all namespaces succeeds even when there are none, whereas a single id must exist.
    if (nsid == kBroadcastNsid) {
      namespaces_.clear();
      return r;
    }
    if (nsid == 0 || nsid > nn_ || !namespaces_.count(nsid)) {
      r.status = GenericStatus(NVME_SC_INVALID_NAMESPACE);
      return r;
    }
    namespaces_.erase(nsid);
    return r;
  }
  r.status = GenericStatus(NVME_SC_INVALID_FIELD);
  return r;
}

// Attaches for select value 0 and detaches for 1, but only if the host's controller list names
// this controller. Asking for the state the namespace is already in is an error rather than a
// no-op.
Controller::Result Controller::NamespaceAttachment(Command &cmd) {
  Result r;
  const uint8_t sel = cmd.sqe.Cdw10 & 0xF;
  if (sel > 1) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<uint8_t> data(NVME_IDENTIFY_DATA_SIZE);
  if (!FromHost(cmd, data.data(), data.size(), &r)) return r;
  // The broadcast id is turned into a null pointer, so it fails just like an id with no namespace.
  Namespace *ns = cmd.sqe.Nsid == kBroadcastNsid ? nullptr : FindNamespace(cmd.sqe.Nsid);
  if (ns == nullptr) {
    r.status = GenericStatus(NVME_SC_INVALID_NAMESPACE);
    return r;
  }
  const uint16_t count = NvmeRead16(data.data(), 0);
  bool names_us = false;
  // The list is a 16-bit count followed by 16-bit ids. The cap of 2047 keeps a large count inside
  // the 4096-byte buffer: the last id read starts at 2 + 2 * 2046 = 4094. Ids of other controllers
  // are ignored.
  for (uint16_t i = 0; i < count && i < 2047; ++i) names_us |= NvmeRead16(data.data(), 2 + 2u * i) == config_.cntlid;
  if (!names_us) {
    r.status = SpecificStatus(NVME_SC_CONTROLLER_LIST_INVALID);
    return r;
  }
  if (sel == 0 && ns->attached()) {
    r.status = SpecificStatus(NVME_SC_NS_ALREADY_ATTACHED);
  } else if (sel == 1 && !ns->attached()) {
    r.status = SpecificStatus(NVME_SC_NS_NOT_ATTACHED);
  } else {
    ns->set_attached(sel == 0);
  }
  return r;
}

// ---- Firmware ----------------------------------------------------------------

Controller::Result Controller::FirmwareDownload(Command &cmd) {
  // Collects the image piece by piece in firmware_image_; FirmwareCommit consumes it. Pieces may
  // come in any order and may overlap, with the later one winning.
  Result r;
  // The length is a dword count minus one, while the offset is a plain dword count. Cdw10 = 1023
  // and Cdw11 = 1024 describe 4096 bytes at offset 4096. The 64-bit arithmetic keeps the sum below
  // from wrapping.
  const uint64_t bytes = (uint64_t{cmd.sqe.Cdw10} + 1) * 4;
  const uint64_t offset = uint64_t{cmd.sqe.Cdw11} * 4;
  if (offset + bytes > (uint64_t{64} << 20)) {  // images above 64 MiB are refused
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<uint8_t> data(bytes);
  // Data arrives in a temporary buffer first, so a failed transfer leaves the collected image
  // unchanged.
  if (!FromHost(cmd, data.data(), bytes, &r)) return r;
  // The image only grows here, and gaps between pieces are filled with zeros.
  if (firmware_image_.size() < offset + bytes) firmware_image_.resize(offset + bytes, 0);
  std::copy(data.begin(), data.end(), firmware_image_.begin() + static_cast<std::ptrdiff_t>(offset));
  return r;
}

Controller::Result Controller::FirmwareCommit(Command &cmd) {
  // Actions 0, 1 and 3 store the downloaded image in the slot, while action 2 uses what the slot
  // already holds. The slot and action checks come before any change, so a refused commit keeps
  // the downloaded image.
  Result r;
  uint8_t slot = cmd.sqe.Cdw10 & 7u;
  const uint8_t action = (cmd.sqe.Cdw10 >> 3) & 7u;
  // Slots are numbered from 1 and entry 0 of firmware_revisions_ is not a slot, so the slot count
  // is one less than the size.
  const unsigned slots = firmware_revisions_.size() - 1;
  if (slot == 0) slot = slots > 1 ? 2 : 1;  // the controller's choice: the first writable slot
  if (slot > slots) {
    r.status = SpecificStatus(NVME_SC_INVALID_FIRMWARE_SLOT);
    return r;
  }
  const bool replaces = action == 0 || action == 1 || action == 3;
  // Only storing an image is blocked by the read-only bit; action 2 may still select slot 1.
  if (replaces && slot == 1 && (config_.frmw & 1u)) {
    r.status = SpecificStatus(NVME_SC_INVALID_FIRMWARE_SLOT);  // slot 1 is read-only
    return r;
  }
  if (action > 3) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  if (replaces) {
    if (firmware_image_.empty()) {
      r.status = SpecificStatus(NVME_SC_INVALID_FIRMWARE_IMAGE);
      return r;
    }
    // The revision of a committed image is its first eight bytes when they
    // are printable, else a revision derived from its size.
    std::string rev;
    for (size_t i = 0; i < 8 && i < firmware_image_.size(); ++i) {
      const char ch = static_cast<char>(firmware_image_[i]);
      // One unprintable byte discards the characters gathered so far, so a revision is never a
      // partial prefix cut at that byte.
      if (ch < 0x20 || ch > 0x7E) {
        rev.clear();
        break;
      }
      rev += ch;
    }
    // The remainder keeps at most five digits, so the text never exceeds eight characters. An
    // image of 123456 bytes becomes IMG23456.
    if (rev.empty()) rev = "IMG" + std::to_string(firmware_image_.size() % 100000);
    firmware_revisions_[slot] = rev;
    // The image is used up, so another commit that stores one needs a new download first.
    firmware_image_.clear();
  } else if (firmware_revisions_[slot].empty()) {
    // Action 2 cannot select a slot that has never been given a revision.
    r.status = SpecificStatus(NVME_SC_INVALID_FIRMWARE_IMAGE);
    return r;
  }
  // Action 3 switches the active slot at once. Actions 1 and 2 only note the slot in next_slot_,
  // and action 0 changes neither.
  if (action == 3) {
    active_slot_ = slot;
  } else if (action == 1 || action == 2) {
    next_slot_ = slot;
  }
  return r;
}

// ---- Device self-test, format, sanitize ------------------------------------

Controller::Result Controller::DeviceSelfTest(Command &cmd) {
  // No test runs: an accepted code just adds a successful entry to the result log. Code 0xF
  // returns early and leaves the log alone.
  Result r;
  const uint8_t code = cmd.sqe.Cdw10 & 0xF;
  if (code == 0xF) return r;  // abort: nothing runs, nothing to abort
  if (code != 1 && code != 2 && code != 0xE) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // The test completes at once, without error.
  std::array<uint8_t, 28> result{};
  // Code 2 is stored as 0x20, with the zero low half standing for success.
  result[0] = static_cast<uint8_t>(code << 4);  // code in 7:4, result 0h (no error)
  result[2] = cmd.sqe.Nsid != 0 ? 1 : 0;       // valid diagnostic information: NSID
  NvmeWrite32(result.data(), 12, cmd.sqe.Nsid);
  // The newest result goes to the front, so trimming at the back drops the oldest once there are
  // more than 20.
  self_test_results_.insert(self_test_results_.begin(), result);
  if (self_test_results_.size() > 20) self_test_results_.pop_back();
  return r;
}

Controller::Result Controller::FormatNvm(Command &cmd) {
  Result r;
  // As an example of the split index, 0x1002 has 2 in its low bits and 1 in bits 13:12, which
  // gives lbaf (1 << 4) | 2 = 18.
  const uint32_t c = cmd.sqe.Cdw10;
  // LBAF bits 3:0, with the two upper bits of the index in bits 13:12.
  const uint8_t lbaf = static_cast<uint8_t>((c & 0xF) | (((c >> 12) & 3u) << 4));
  const bool mset = (c >> 4) & 1u;
  const uint8_t pi = (c >> 5) & 7u;
  const bool pil = (c >> 8) & 1u;
  const uint8_t ses = (c >> 9) & 7u;
  if (ses > 2) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<Namespace *> targets;
  // A single id must name an attached namespace, even if the format is then widened to all. The
  // widened list takes every entry of namespaces_, attached or not.
  if (cmd.sqe.Nsid != kBroadcastNsid) {
    Namespace *ns = FindNamespace(cmd.sqe.Nsid);
    if (ns == nullptr || !ns->attached()) {
      r.status = GenericStatus(NVME_SC_INVALID_NAMESPACE);
      return r;
    }
    targets.push_back(ns);
  }
  // With FNA bit 0 every namespace shares one format: a format of any of
  // them formats them all.
  if (cmd.sqe.Nsid == kBroadcastNsid || (config_.fna & NVME_FNA_FORMAT_ALL) != 0) {
    targets.clear();
    for (auto &[id, ns] : namespaces_) targets.push_back(ns.get());
  }
  // All targets are validated before the first one is formatted. Checking and formatting in one
  // loop could leave some namespaces reformatted when a later one refuses the parameters.
  for (Namespace *ns : targets) {
    if (!ns->FormatValid(lbaf, mset, pi, pil)) {
      r.status = SpecificStatus(NVME_SC_INVALID_FORMAT);
      return r;
    }
  }
  for (Namespace *ns : targets) {
    if (!ns->Format(lbaf, mset, pi, pil)) {
      r.status = SpecificStatus(NVME_SC_INVALID_FORMAT);
      return r;
    }
  }
  return r;
}

Controller::Result Controller::Sanitize(Command &cmd) {
  // Picks the capability bits the action depends on. A result of zero means either an unsupported
  // action or one that is not defined here, and both are refused before anything is erased.
  Result r;
  const uint8_t action = cmd.sqe.Cdw10 & 7u;
  uint32_t needed = 0;
  switch (action) {
    case 1: needed = config_.sanicap & 7u; break;  // exit failure mode: any sanitize support
    case 2: needed = config_.sanicap & NVME_SANICAP_BLOCK_ERASE; break;
    case 3: needed = config_.sanicap & NVME_SANICAP_OVERWRITE; break;
    case 4: needed = config_.sanicap & NVME_SANICAP_CRYPTO_ERASE; break;
    default: break;
  }
  if (needed == 0) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // Action 1 only leaves failure mode, so it erases nothing. The others erase the full block range
  // of every namespace, including detached ones, before the command returns.
  if (action != 1) {
    for (auto &[id, ns] : namespaces_) ns->Erase(0, ns->blocks());
  }
  // Keeps the whole command dword, not just the action, and only for accepted requests.
  sanitize_status_ = cmd.sqe.Cdw10;
  return r;
}

// ---- Directives, virtualization, management interface ----------------------

Controller::Result Controller::Directive(Command &cmd, bool send) {
  // Directive type 0 is the only one accepted, with operation 1 in both directions. A send
  // succeeds without moving data or changing state.
  Result r;
  const uint8_t doper = cmd.sqe.Cdw11 & 0xFF;
  const uint8_t dtype = (cmd.sqe.Cdw11 >> 8) & 0xFF;
  if (dtype != 0) {  // only the Identify directive is offered
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  const uint64_t bytes = (uint64_t{cmd.sqe.Cdw10} + 1) * 4;
  if (send) {
    if (doper != 1) {  // enable directive
      r.status = GenericStatus(NVME_SC_INVALID_FIELD);
      return r;
    }
    return r;
  }
  if (doper != 1) {  // return parameters
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // The reply is capped at 4096 bytes, however much the host asks for.
  std::vector<uint8_t> data(bytes < 4096 ? bytes : 4096, 0);
  if (!data.empty()) data[0] = 1;              // supported: Identify
  // A short reply may end before this byte: Cdw10 = 7 asks for 32 bytes, whose last index is 31,
  // so only the supported flag is sent.
  if (data.size() > 32) data[32] = 1;          // enabled: Identify
  ToHost(cmd, data.data(), data.size(), &r);
  return r;
}

Controller::Result Controller::VirtualizationManagement(Command &cmd) {
  // An accepted request changes nothing. The controller id comes from the upper half of Cdw10 and
  // must be this controller's own.
  Result r;
  const uint16_t cntlid = static_cast<uint16_t>(cmd.sqe.Cdw10 >> 16);
  const uint8_t action = cmd.sqe.Cdw10 & 0xF;
  // A primary controller without secondary controllers: only its own
  // flexible allocation (action 1) names a valid controller.
  if (action != 1 || cntlid != config_.cntlid) {
    r.status = SpecificStatus(NVME_SC_INVALID_CONTROLLER_ID);
  }
  return r;
}

Controller::Result Controller::NvmeMi(Command &cmd, bool send) {
  Result r;
  // The length is a dword count minus one in Cdw11, so 0 means 4 bytes. Longer requests are cut to
  // 4096 bytes rather than refused.
  const uint64_t bytes = std::min<uint64_t>((uint64_t{cmd.sqe.Cdw11} + 1) * 4, 4096);
  std::vector<uint8_t> data(bytes, 0);
  if (send) {
    // The received bytes are discarded; the transfer matters only for an error it may leave in r.
    FromHost(cmd, data.data(), bytes, &r);
  } else {
    ToHost(cmd, data.data(), bytes, &r);  // an empty management response
  }
  return r;
}

// ---- Security ------------------------------------------------------------------

Controller::Result Controller::SecuritySend(Command &cmd) {
  // Cdw10 holds the protocol in bits 31:24 and the protocol-specific value in bits 23:8. For
  // 0x01000100 these are 1 and 1. SecurityReceive splits it the same way.
  Result r;
  const uint8_t protocol = static_cast<uint8_t>(cmd.sqe.Cdw10 >> 24);
  const uint16_t specific = static_cast<uint16_t>(cmd.sqe.Cdw10 >> 8);
  const uint32_t length = cmd.sqe.Cdw11;
  // The length is a host-supplied byte count, so it is limited to 16 MiB before the buffer is
  // allocated.
  if (length > (uint32_t{1} << 24)) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<uint8_t> payload(length);
  if (!FromHost(cmd, payload.data(), length, &r)) return r;
  if (!security_.Send(protocol, specific, payload)) r.status = GenericStatus(NVME_SC_INVALID_FIELD);
  return r;
}

Controller::Result Controller::SecurityReceive(Command &cmd) {
  Result r;
  const uint8_t protocol = static_cast<uint8_t>(cmd.sqe.Cdw10 >> 24);
  const uint16_t specific = static_cast<uint16_t>(cmd.sqe.Cdw10 >> 8);
  const uint32_t length = cmd.sqe.Cdw11;
  if (length > (uint32_t{1} << 24)) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<uint8_t> reply;
  bool answered = security_.Receive(protocol, specific, length, &reply);
  // The patch has the last word: its return value replaces the one from security_, so it can
  // answer a refused request or refuse an answered one.
  if (config_.security_reply_patch) {
    answered = config_.security_reply_patch(protocol, specific, &reply);
    // Cuts or zero-pads the patched reply to the requested length, so a patch cannot make the
    // transfer larger than the host asked for.
    reply.resize(length, 0);
  }
  if (!answered) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  ToHost(cmd, reply.data(), reply.size(), &r);
  return r;
}

// ---- Vendor specific -----------------------------------------------------------

Controller::Result Controller::Vendor(Command &cmd) {
  // Serves admin and I/O vendor commands alike. Host data is fetched first, then the handler runs,
  // then its reply is sent; the transfer direction comes from the opcode.
  Result r;
  const uint8_t dir = NvmeOpcodeDataTransfer(cmd.sqe.Opcode);
  // With the standard format (AVSCC for admin, NVSCC for I/O) CDW10 counts
  // the data dwords and CDW11 the metadata dwords, moved through MPTR;
  // otherwise the controller moves neither.
  const bool standard = (cmd.admin() ? config_.avscc : config_.nvscc) == NVME_NVSCC_STANDARD_FORMAT;
  // These are plain dword counts, unlike the minus-one counts of other commands here: 128 means
  // 512 bytes and 0 means no data.
  const uint64_t bytes = standard ? uint64_t{cmd.sqe.Cdw10} * 4 : 0;
  const uint64_t metadata_bytes = standard ? uint64_t{cmd.sqe.Cdw11} * 4 : 0;
  // Both lengths are limited to 16 MiB before any buffer is sized from them.
  if (bytes > (uint64_t{16} << 20) || metadata_bytes > (uint64_t{16} << 20)) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  std::vector<uint8_t> from_host;
  if (dir == NVME_XFER_HOST_TO_CONTROLLER || dir == NVME_XFER_BIDIRECTIONAL) {
    from_host.resize(bytes);
    if (!FromHost(cmd, from_host.data(), bytes, &r)) return r;
    // The metadata is fetched so that the transfer really takes place and can fail, but the
    // handler does not receive it.
    std::vector<uint8_t> metadata(metadata_bytes);
    if (metadata_bytes != 0 && !MetadataFromHost(cmd, metadata.data(), metadata_bytes, &r)) return r;
  }
  VendorReply reply;
  // The handler sees an empty from_host when the opcode moves no data from the host. With no
  // handler set, the default VendorReply is used.
  if (vendor_handler_) reply = vendor_handler_(cmd.admin(), cmd.sqe, from_host);
  if (dir == NVME_XFER_CONTROLLER_TO_HOST || dir == NVME_XFER_BIDIRECTIONAL) {
    std::vector<uint8_t> out = reply.to_host;
    // The host gets exactly the length it announced: a short reply is padded with zeros and a long
    // one is cut.
    out.resize(bytes, 0);
    if (!ToHost(cmd, out.data(), bytes, &r)) return r;
    const std::vector<uint8_t> metadata(metadata_bytes, 0);
    if (metadata_bytes != 0 && !MetadataToHost(cmd, metadata.data(), metadata_bytes, &r)) return r;
  }
  // Reached only when all transfers succeeded. A failed transfer returns earlier and so is not
  // overwritten by the handler's status, though a failure while sending comes after the handler
  // has already run.
  r.status = reply.status;
  r.dw0 = reply.dw0;
  return r;
}

}  // namespace sim::nvme
