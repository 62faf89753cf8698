// Controller creation, the register file of BAR0 and the CC.EN / CSTS.RDY /
// shutdown state machine.
#include "nvme/registers.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"

namespace sim::nvme {
namespace {

constexpr uint64_t kMsNs = 1000000;

// Sizes BAR0 for a tail and a head doorbell per queue, with one extra pair for the admin queue.
// The size is doubled from 16 KiB to stay a power of two, as a PCI BAR requires. One I/O queue
// with a 16 KiB stride needs 0x11000 bytes and gets 0x20000.
uint64_t Bar0Bytes(const ControllerConfig &c) {
  const uint64_t stride = NvmeDoorbellStrideBytes(c.dstrd);
  const uint64_t needed = NVME_REG_DOORBELL_BASE + (uint64_t{c.max_io_queues} + 1) * 2 * stride;
  uint64_t bytes = 0x4000;
  while (bytes < needed) bytes <<= 1;
  return bytes;
}

}  // namespace

Controller::Controller(const ControllerConfig &config, VirtualClock &clock)
    : config_(config), clock_(clock), header_(config.pci, Bar0Bytes(config)), security_(config.security) {}

// Returns null when Init refuses the configuration, with the reason in error. The clock learns of
// the controller only after Init succeeds, so it never calls into a half-built one.
std::unique_ptr<Controller> Controller::Create(const ControllerConfig &config, VirtualClock &clock,
                                               std::string *error) {
  std::unique_ptr<Controller> c(new Controller(config, clock));
  if (!c->Init(error)) return nullptr;
  clock.AddObserver(c.get());
  return c;
}

// The clock must outlive the controller, since it is used here.
Controller::~Controller() { clock_.RemoveObserver(this); }

// Stops at the first problem and may leave members partly filled, which is harmless because Create
// then discards the object. A null error is allowed.
bool Controller::Init(std::string *error) {
  auto fail = [&](const std::string &what) {
    if (error) *error = what;
    return false;
  };
  // MQES is zero-based, so 0 would mean a queue of one entry, which can never hold anything while
  // one slot stays empty.
  if (config_.mqes == 0) return fail("CAP.MQES must allow at least two entries");
  if (config_.mpsmin > config_.mpsmax) return fail("CAP.MPSMIN is above CAP.MPSMAX");
  if (config_.dstrd > 12) return fail("CAP.DSTRD is out of range");
  if (config_.max_io_queues == 0) return fail("max_io_queues must be at least 1");
  uint32_t max_nsid = 1;
  for (const NamespaceConfig &nc : config_.namespaces) {
    std::string why;
    auto ns = Namespace::Create(nc, &why);
    if (!ns) return fail(why);
    if (namespaces_.count(nc.nsid)) return fail("NSID " + std::to_string(nc.nsid) + " configured twice");
    if (nc.nsid > max_nsid) max_nsid = nc.nsid;
    namespaces_[nc.nsid] = std::move(ns);
  }
  // Without a configured NN, the highest NSID is used: namespaces 1 and 5 give 5. With no
  // namespaces at all it is 1.
  nn_ = config_.nn != 0 ? config_.nn : max_nsid;
  if (nn_ < max_nsid) return fail("NN is below a configured NSID");
  // Firmware slots: slot 1 runs the configured revision.
  const unsigned slots = (config_.frmw >> 1) & 7u;
  // Slot numbers index the vector directly, so entry 0 is unused. An FRMW of 0x06 gives 3 slots
  // and 4 entries; a slot count of 0 is treated as one slot.
  firmware_revisions_.assign((slots ? slots : 1) + 1, std::string());
  firmware_revisions_[1] = config_.firmware;
  spm_saved_ = config_.spm_saved_count;
  ResetFeatures();
  return true;
}

Namespace *Controller::FindNamespace(uint32_t nsid) {
  auto it = namespaces_.find(nsid);
  return it == namespaces_.end() ? nullptr : it->second.get();
}

// Detached namespaces are left out here, though FindNamespace still returns them.
std::vector<uint32_t> Controller::ActiveNamespaceIds() const {
  std::vector<uint32_t> ids;
  for (const auto &[nsid, ns] : namespaces_) {
    if (ns->attached()) ids.push_back(nsid);
  }
  return ids;
}

// The value without cap_xor, which ReadRegister32 applies only to what the host sees.
uint64_t Controller::cap() const {
  return NvmeCapBuild(config_.mqes, config_.cqr ? 1 : 0, config_.ams, config_.to, config_.dstrd,
                      config_.nssrs ? 1 : 0, config_.css, config_.mpsmin, config_.mpsmax);
}

// CC.MPS is an exponent above 4 KiB: 0 gives 4096 bytes, 2 gives 16384.
uint32_t Controller::PageBytes() const { return 4096u << NvmeCcMps(cc_); }

void Controller::Violation(Rule rule, const std::string &what) { checker_.Record(rule, what, clock_.NowNs()); }

// CSTS is assembled from the state flags rather than stored. Advance runs first so that a change
// already due shows in this read; it may also post completions.
uint32_t Controller::csts() {
  Advance(clock_.NowNs());
  return (rdy_ ? NVME_CSTS_RDY : 0u) | (cfs_ ? NVME_CSTS_CFS : 0u) |
         (uint32_t{shst_} << NVME_CSTS_SHST_SHIFT) | (nssro_ ? NVME_CSTS_NSSRO : 0u);
}

// ---- PCI configuration space ----------------------------------------------

uint32_t Controller::ConfigRead(uint32_t offset, unsigned size) { return header_.Read(offset, size); }

void Controller::ConfigWrite(uint32_t offset, unsigned size, uint32_t value) { header_.Write(offset, size, value); }

// ---- BAR0 ------------------------------------------------------------------

uint64_t Controller::BarRead(unsigned bar, uint64_t offset, unsigned size) {
  // Refused reads are counted too.
  ++register_reads_;
  // The read's round trip passes before the value is sampled, so whatever
  // falls due meanwhile (a completion, ready) is already visible.
  if (config_.register_read_ns != 0) clock_.AdvanceNs(config_.register_read_ns);
  // Also needed when no read delay is configured, so that the state is up to date.
  Advance(clock_.NowNs());
  if (bar != 0 || offset + size > bar0_bytes()) {
    Violation(Rule::kRegisterAccess, "read of BAR " + std::to_string(bar) + " offset " + HexText(offset));
    return 0;
  }
  if (offset >= NVME_REG_DOORBELL_BASE) return 0;  // doorbells read as zero
  // Only these three registers may be read as 64 bits. Other odd widths are recorded as
  // violations, but the read still returns a value.
  const bool wide = size == 8 && (offset == NVME_REG_CAP || offset == NVME_REG_ASQ || offset == NVME_REG_ACQ);
  if (!(size == 4 && (offset & 3) == 0) && !wide) {
    Violation(Rule::kRegisterAccess,
              "register read of " + std::to_string(size) + " bytes at " + HexText(offset) + " (registers are dwords)");
  }
  // Assemble from dwords so any width reads consistent bytes.
  const uint64_t first = offset & ~uint64_t{3};
  uint64_t raw = ReadRegister32(first);
  // The second dword is read only when the access crosses into it. Four bytes at 0x06 take the
  // dwords at 0x04 and 0x08, then shift right by 16 bits.
  if (offset + size > first + 4) raw |= uint64_t{ReadRegister32(first + 4)} << 32;
  raw >>= 8 * (offset - first);
  // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  return size == 8 ? raw : raw & ((uint64_t{1} << (8 * size)) - 1);
}

void Controller::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  ++register_writes_;
  // Settles everything already due before the write takes effect, so it acts on the current state.
  Advance(clock_.NowNs());
  if (bar != 0 || offset + size > bar0_bytes()) {
    Violation(Rule::kRegisterAccess, "write of BAR " + std::to_string(bar) + " offset " + HexText(offset));
    return;
  }
  if (offset >= NVME_REG_DOORBELL_BASE) {
    // Branches off before the width check below, since WriteDoorbell checks size and alignment
    // against the stride itself.
    WriteDoorbell(offset, size, static_cast<uint32_t>(value));
    return;
  }
  const bool wide = size == 8 && (offset == NVME_REG_ASQ || offset == NVME_REG_ACQ);
  if (wide) {
    // Each half passes the checks of WriteRegister32 on its own, so a wide write while CC.EN = 1
    // records two violations.
    WriteRegister32(offset, static_cast<uint32_t>(value));
    WriteRegister32(offset + 4, static_cast<uint32_t>(value >> 32));
    return;
  }
  if (size != 4 || (offset & 3) != 0) {
    Violation(Rule::kRegisterAccess, "register write of " + std::to_string(size) + " bytes at " + HexText(offset) +
                                         " (registers are dwords); ignored");
    // Unlike a malformed read, a malformed write has no effect.
    return;
  }
  WriteRegister32(offset, static_cast<uint32_t>(value));
}

uint32_t Controller::ReadRegister32(uint64_t offset) {
  // cap_xor alters only the register as read; the controller's own checks keep using the
  // configuration.
  const uint64_t c = cap() ^ config_.cap_xor;
  switch (offset) {
    case NVME_REG_CAP: return static_cast<uint32_t>(c);
    case NVME_REG_CAP_HI: return static_cast<uint32_t>(c >> 32);
    case NVME_REG_VS: return config_.version;
    case NVME_REG_INTMS:
    // Both mask registers read back the same current mask.
    case NVME_REG_INTMC: return intms_;
    case NVME_REG_CC: return cc_;
    case NVME_REG_CSTS: return csts();
    case NVME_REG_NSSR: return 0;
    case NVME_REG_AQA: return aqa_;
    case NVME_REG_ASQ: return static_cast<uint32_t>(asq_);
    case NVME_REG_ASQ_HI: return static_cast<uint32_t>(asq_ >> 32);
    case NVME_REG_ACQ: return static_cast<uint32_t>(acq_);
    case NVME_REG_ACQ_HI: return static_cast<uint32_t>(acq_ >> 32);
    default: return 0;
  }
}

void Controller::WriteRegister32(uint64_t offset, uint32_t value) {
  const bool admin_register =
      offset == NVME_REG_AQA || (offset >= NVME_REG_ASQ && offset <= NVME_REG_ACQ_HI);
  // The admin queues are taken from these registers at enable, so they must not change underneath
  // a running controller.
  if (admin_register && NvmeCcEn(cc_)) {
    Violation(Rule::kAdminQueueAttributes,
              "admin queue register " + HexText(offset) + " written while CC.EN = 1; ignored");
    return;
  }
  switch (offset) {
    // Ones set mask bits here and clear them through INTMC; zeros change nothing. Mask 0b0101 with
    // 0b0001 written to INTMC leaves 0b0100.
    case NVME_REG_INTMS: intms_ |= value; break;
    case NVME_REG_INTMC: intms_ &= ~value; break;
    case NVME_REG_CC: WriteCc(value); break;
    case NVME_REG_CSTS:
      if (value & NVME_CSTS_NSSRO) nssro_ = false;  // write one to clear
      break;
    case NVME_REG_NSSR:
      if (!config_.nssrs) {
        Violation(Rule::kNssrNotSupported, "NSSR written with " + HexText(value) + " while CAP.NSSRS is 0");
        break;
      }
      if (value == NVME_NSSR_RESET_VALUE) {
        // Must run while rdy_ still has its old value, which decides whether the shutdown counts
        // as unsafe. The lines after it cancel the disable delay, so RDY drops at once.
        ResetController();
        cc_ = 0;
        rdy_ = false;
        not_ready_pending_ = false;
        nssro_ = true;
      }
      break;
    // Keeps the two 12-bit queue sizes and drops the reserved bits.
    case NVME_REG_AQA: aqa_ = value & 0x0FFF0FFFu; break;
    // Only the addressed half is replaced, so the host may write the halves in either order.
    case NVME_REG_ASQ: asq_ = (asq_ & 0xFFFFFFFF00000000ULL) | value; break;
    case NVME_REG_ASQ_HI: asq_ = (asq_ & 0xFFFFFFFFULL) | (uint64_t{value} << 32); break;
    case NVME_REG_ACQ: acq_ = (acq_ & 0xFFFFFFFF00000000ULL) | value; break;
    case NVME_REG_ACQ_HI: acq_ = (acq_ & 0xFFFFFFFFULL) | (uint64_t{value} << 32); break;
    default: break;  // read-only or reserved
  }
}

// ---- CC and the state machine ----------------------------------------------

void Controller::WriteCc(uint32_t value) {
  // EN 1 to 1 may request a shutdown, 1 to 0 resets, and 0 to 1 starts an enable. With EN staying
  // 0, the value is only stored.
  const uint32_t old = cc_;
  const bool was_enabled = NvmeCcEn(old) != 0;
  const bool enable = NvmeCcEn(value) != 0;
  if (was_enabled && enable) {
    constexpr uint32_t kFixed =
        NVME_CC_IOSQES_MASK | NVME_CC_IOCQES_MASK | NVME_CC_MPS_MASK | NVME_CC_CSS_MASK | NVME_CC_AMS_MASK;
    if ((old ^ value) & kFixed) {
      Violation(Rule::kCcChangedWhileEnabled, "CC rewritten from " + HexText(old) + " to " + HexText(value) +
                                                  " while enabled: IOSQES, IOCQES, MPS, CSS and AMS are fixed; kept");
    }
    // The fixed fields keep their old values while the rest, such as SHN, is accepted even from a
    // write that was reported.
    cc_ = (old & kFixed) | (value & ~kFixed);
    const uint8_t shn = NvmeCcShn(value);
    // Only the step from no request to a request starts a shutdown, so writing CC again with SHN
    // still set does not restart the timer.
    if (shn != NVME_CC_SHN_NONE && NvmeCcShn(old) == NVME_CC_SHN_NONE) {
      shst_ = NVME_CSTS_SHST_OCCURRING;
      shutdown_pending_ = true;
      shutdown_requested_ns_ = clock_.NowNs();
      shutdown_at_ns_ = clock_.NowNs() + uint64_t{config_.shutdown_delay_ms} * kMsNs;
      // With a delay of 0 the shutdown completes within this write.
      Advance(clock_.NowNs());
    }
    return;
  }
  // Stored before the branches below, because StartEnable and ValidateEnable read cc_.
  cc_ = value;
  if (was_enabled && !enable) {
    // Clearing EN while the controller is still becoming ready is undefined;
    // once CAP.TO has passed, or with a fatal status, it is the host's way out.
    const uint64_t ready_timeout_ns = uint64_t{config_.to} * 500 * kMsNs;
    // CAP.TO counts units of 500 ms, so 10 allows 5 seconds. An early disable is reported but
    // still carried out.
    if (!rdy_ && !cfs_ && clock_.NowNs() < enabled_at_ns_ + ready_timeout_ns) {
      Violation(Rule::kDisableWhileBecomingReady,
                "CC.EN cleared while CSTS.RDY is 0, " + std::to_string((clock_.NowNs() - enabled_at_ns_) / kMsNs) +
                    " ms after the enable (CAP.TO " + std::to_string(config_.to) + ")");
    }
    // Commands that finish just as the host disables the controller post
    // their completions before it stops.
    for (Completion c : late_) {
      // Due now, so Enqueue does not delay it. This must precede ResetController, which clears the
      // queues that Post writes to.
      c.due_ns = clock_.NowNs();
      Enqueue(c);
    }
    late_.clear();
    for (Completion c : after_next_) {
      c.due_ns = clock_.NowNs();
      Enqueue(c);
    }
    after_next_.clear();
    ResetController();
    return;
  }
  if (!was_enabled && enable) {
    // The previous disable is still pending here. Its timer must be cancelled, or it would later
    // clear the RDY of the new enable.
    if (rdy_) {
      Violation(Rule::kEnableWhileNotReady, "CC.EN set while CSTS.RDY still reports the previous enable");
      rdy_ = false;
      not_ready_pending_ = false;
    }
    // Recorded even if the enable is then refused, as the early-disable check above measures from
    // it.
    enabled_at_ns_ = clock_.NowNs();
    StartEnable();
  }
}

// Carries on after a failed check, so that a single enable records every problem it has.
bool Controller::ValidateEnable() {
  bool ok = true;
  const uint8_t css = NvmeCcCss(cc_);
  const bool css_ok = (css == NVME_CC_CSS_NVM && (config_.css & NVME_CAP_CSS_NVM)) ||
                      (css == 6 && (config_.css & NVME_CAP_CSS_IO_SETS)) ||
                      (css == NVME_CC_CSS_ADMIN_ONLY && (config_.css & NVME_CAP_CSS_ADMIN_ONLY));
  if (!css_ok) {
    Violation(Rule::kInvalidEnable, "CC.CSS " + std::to_string(css) + " is not offered by CAP.CSS");
    ok = false;
  }
  const uint8_t mps = NvmeCcMps(cc_);
  if (mps < config_.mpsmin || mps > config_.mpsmax) {
    Violation(Rule::kInvalidEnable, "CC.MPS " + std::to_string(mps) + " is outside CAP.MPSMIN..MPSMAX");
    ok = false;
  }
  const uint8_t ams = NvmeCcAms(cc_);
  const bool ams_ok = ams == NVME_CC_AMS_ROUND_ROBIN || (ams == NVME_CC_AMS_WRR_URGENT && (config_.ams & 1)) ||
                      (ams == NVME_CC_AMS_VENDOR && (config_.ams & 2));
  if (!ams_ok) {
    Violation(Rule::kInvalidEnable, "CC.AMS " + std::to_string(ams) + " is not offered by CAP.AMS");
    ok = false;
  }
  // Entry sizes are log2 values, 64 and 16 bytes. They do not matter with admin commands only, as
  // no I/O queues are used.
  if (css != NVME_CC_CSS_ADMIN_ONLY &&
      (NvmeCcIosqes(cc_) != NVME_SQ_ENTRY_SIZE_LOG2 || NvmeCcIocqes(cc_) != NVME_CQ_ENTRY_SIZE_LOG2)) {
    Violation(Rule::kInvalidEnable, "CC.IOSQES " + std::to_string(NvmeCcIosqes(cc_)) + " / IOCQES " +
                                        std::to_string(NvmeCcIocqes(cc_)) + " at enable; the controller needs 6 / 4");
    ok = false;
  }
  const uint32_t page = 4096u << mps;
  // The sizes are zero-based, so 0 means one entry.
  if (NvmeAqaAsqs(aqa_) == 0 || NvmeAqaAcqs(aqa_) == 0) {
    Violation(Rule::kAdminQueueAttributes, "AQA " + HexText(aqa_) + " gives an admin queue of one entry");
    ok = false;
  }
  // The page is a power of two, so page - 1 masks the offset within it: 0x12800 with 4096-byte
  // pages leaves 0x800 and is refused.
  if (asq_ == 0 || (asq_ & (page - 1)) != 0 || acq_ == 0 || (acq_ & (page - 1)) != 0) {
    Violation(Rule::kAdminQueueAttributes,
              "ASQ " + HexText(asq_) + " / ACQ " + HexText(acq_) + " not aligned to the " + std::to_string(page) + "-byte page");
    ok = false;
  }
  return ok;
}

void Controller::StartEnable() {
  if (!ValidateEnable()) {
    // RDY stays 0 after a refused enable. The host sees CFS only if configured so; otherwise it
    // has to time out.
    if (config_.enable_failure == EnableFailure::kFatalStatus) cfs_ = true;
    return;
  }
  SubmissionQueue asq;
  asq.id = 0;
  asq.base = asq_;
  // Zero-based in AQA: 31 means 32 entries.
  asq.entries = NvmeAqaAsqs(aqa_) + 1u;
  asq.cqid = 0;
  CompletionQueue acq;
  acq.id = 0;
  acq.base = acq_;
  acq.entries = NvmeAqaAcqs(aqa_) + 1u;
  sqs_[0] = asq;
  cqs_[0] = acq;
  // The queues exist by now, but doorbells are refused until RDY is set, which never happens in
  // this mode.
  if (config_.never_ready) return;
  ready_pending_ = true;
  ready_at_ns_ = clock_.NowNs() + uint64_t{config_.ready_delay_ms} * kMsNs;
  // With a ready delay of 0, RDY is set before the CC write returns.
  Advance(clock_.NowNs());
}

void Controller::PowerLoss() {
  // Comes first so that a shutdown already due counts as normal, not unsafe, in ResetController.
  Advance(clock_.NowNs());
  if (NvmeCcEn(cc_) != 0) {
    ResetController();
    cc_ = 0;
  }
  rdy_ = false;
  not_ready_pending_ = false;
}

// Shared by a CC.EN disable, a subsystem reset and a power loss. It leaves cc_ to the caller and
// keeps rdy_ set until the disable delay has passed. The order matters: shst_ is judged before it
// is reset.
void Controller::ResetController() {
  ++resets_;
  security_.ControllerReset();
  // Only a controller that completed a normal shutdown has its cache and
  // state safe; any other reset of a running controller is unsafe.
  if (rdy_ && shst_ != NVME_CSTS_SHST_COMPLETE) ++unsafe_shutdowns_;
  // Completions waiting in a full queue vanish with cqs_, and the delayed ones are dropped below,
  // so nothing from before the reset is posted after it.
  sqs_.clear();
  cqs_.clear();
  delayed_.clear();
  aers_.clear();
  dropped_.clear();
  late_.clear();
  after_next_.clear();
  places_free_ns_.clear();
  link_free_ns_ = 0;
  async_events_.clear();
  // Without this, a controller disabled before it became ready would still report RDY later.
  ready_pending_ = false;
  shutdown_pending_ = false;
  cfs_ = false;
  shst_ = NVME_CSTS_SHST_NORMAL;
  ResetFeatures();
  // A chosen firmware slot takes effect at the reset. 0 means none is pending, as slots count from
  // 1.
  if (next_slot_ != 0) {
    active_slot_ = next_slot_;
    next_slot_ = 0;
  }
  // A controller that never became ready has no RDY to take down.
  if (rdy_) {
    not_ready_pending_ = true;
    not_ready_at_ns_ = clock_.NowNs() + uint64_t{config_.disable_delay_ms} * kMsNs;
    Advance(clock_.NowNs());
  }
}

// Carries out each timed change that is due. The pending flags are cleared as they fire, so
// repeated calls with the same time are harmless and callers can run it before any access.
void Controller::Advance(uint64_t now_ns) {
  if (ready_pending_ && now_ns >= ready_at_ns_) {
    ready_pending_ = false;
    rdy_ = true;
  }
  if (not_ready_pending_ && now_ns >= not_ready_at_ns_) {
    not_ready_pending_ = false;
    rdy_ = false;
  }
  // With shutdown_never_completes set, SHST stays at "occurring" until a reset.
  if (shutdown_pending_ && !config_.shutdown_never_completes && now_ns >= shutdown_at_ns_) {
    shutdown_pending_ = false;
    shst_ = NVME_CSTS_SHST_COMPLETE;
    ++normal_shutdowns_;
    // Measured up to the call that notices completion: requested at 100 ms, due at 150 ms and
    // noticed at 170 ms records 70 ms.
    last_shutdown_ns_ = now_ns - shutdown_requested_ns_;
  }
  PostDue(now_ns);
}

// ---- Doorbells -------------------------------------------------------------

void Controller::WriteDoorbell(uint64_t offset, unsigned size, uint32_t value) {
  const uint64_t stride = NvmeDoorbellStrideBytes(config_.dstrd);
  const uint64_t rel = offset - NVME_REG_DOORBELL_BASE;
  if (size != 4 || rel % stride != 0) {
    Violation(Rule::kDoorbellAlignment, "doorbell write of " + std::to_string(size) + " bytes at " + HexText(offset) +
                                            " with stride " + std::to_string(stride) + "; ignored");
    return;
  }
  // Doorbells alternate between SQ tail and CQ head. With stride 4, offset 0x100C gives index 3,
  // the head doorbell of CQ 1.
  const uint64_t index = rel / stride;
  const uint16_t qid = static_cast<uint16_t>(index / 2);
  const bool is_cq = (index & 1) != 0;
  const std::string name = std::string(is_cq ? "CQ " : "SQ ") + std::to_string(qid) +
                           (is_cq ? " head" : " tail") + " doorbell (" + HexText(offset) + ") = " + std::to_string(value);
  // Tested before readiness, so a controller with a fatal status records no violation.
  if (cfs_) return;  // a failed controller ignores its doorbells
  if (!rdy_) {
    Violation(Rule::kDoorbellWhileDisabled, name + " while the controller is not ready");
    return;
  }
  if (is_cq) {
    auto it = cqs_.find(qid);
    if (it == cqs_.end()) {
      Violation(Rule::kQueueDoesNotExist, name + ": no such completion queue");
      return;
    }
    CompletionQueue &cq = it->second;
    if (value >= cq.entries) {
      Violation(Rule::kDoorbellBeyondQueue, name + ": the queue has " + std::to_string(cq.entries) + " entries");
      return;
    }
    // Modular distances handle the wrap. With 8 entries, head 6 and tail 1, three are posted: a
    // new head of 0 advances by 2 and is accepted, while 2 advances by 4 and is refused.
    const uint32_t posted = (cq.tail + cq.entries - cq.head) % cq.entries;
    const uint32_t advance = (value + cq.entries - cq.head) % cq.entries;
    if (advance > posted) {
      Violation(Rule::kHeadPassesPosted, name + ": only " + std::to_string(posted) +
                                             " completions are posted past head " + std::to_string(cq.head));
      return;
    }
    // The head must move first, since DrainWaiting posts into the slots it frees.
    cq.head = value;
    DrainWaiting(cq);
    return;
  }
  auto it = sqs_.find(qid);
  if (it == sqs_.end()) {
    Violation(Rule::kQueueDoesNotExist, name + ": no such submission queue");
    return;
  }
  if (value >= it->second.entries) {
    Violation(Rule::kDoorbellBeyondQueue, name + ": the queue has " + std::to_string(it->second.entries) + " entries");
    return;
  }
  it->second.tail = value;
  // Commands run inside this call unless a queue is already being processed. They may change sqs_,
  // so the iterator must not be used afterwards.
  ProcessSubmissions(qid);
}

}  // namespace sim::nvme
