// The NVMe controller model: a PCI device whose BAR0 holds the controller
// registers and doorbells, whose queues and data live in host memory reached
// only through its DmaPort, and whose time is the shared virtual clock.
//
// It is strict: every host-interface rule a driver can break is recorded by
// its ProtocolChecker. It can misbehave on request (Fault), and it keeps a
// CommandTrace of everything it was asked to do.
//
// Typical use:
//   sim::nvme::ControllerConfig config;           // one 512-byte namespace
//   std::string error;
//   auto ctrl = sim::nvme::Controller::Create(config, clock, &error);
//   function.Attach(*ctrl);                        // the PCI function calls AttachDma
//   ... drive it ...
//   EXPECT_TRUE(ctrl->checker().empty()) << ctrl->checker().Describe();
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nvme/queue_entries.h"
#include "sim/clock.h"
#include "sim/nvme/checker.h"
#include "sim/nvme/config.h"
#include "sim/nvme/faults.h"
#include "sim/nvme/namespace.h"
#include "sim/nvme/prp.h"
#include "sim/nvme/security_responder.h"
#include "sim/nvme/trace.h"
#include "sim/pci_config_header.h"
#include "sim/pci_device.h"

namespace sim::nvme {

// The host memory buffer as the host last configured it.
struct HmbState {
  bool enabled = false;
  uint32_t size_pages = 0;     // HSIZE
  uint64_t list_address = 0;   // HMDLAL/HMDLAU
  uint32_t entry_count = 0;    // HMDLEC
  struct Entry {
    uint64_t address = 0;      // BADD
    uint32_t pages = 0;        // BSIZE
  };
  std::vector<Entry> entries;
  uint32_t enables = 0;        // successful enables since creation
  uint32_t disables = 0;       // successful disables since creation
  // The controller's own use of the memory: the pattern it last stored and
  // where, checked at the next use.
  uint64_t stored_address = 0;
  uint64_t stored_pattern = 0;
  uint64_t uses = 0;           // stores since creation
};

// A vendor specific command's outcome, from the test's handler.
struct VendorReply {
  uint16_t status = 0;  // status word without phase (NvmeStatusBuild(0, sct, sc))
  uint32_t dw0 = 0;
  std::vector<uint8_t> to_host;  // data returned (opcodes with a controller-to-host direction)
};
// Receives the command and, for host-to-controller opcodes, the data sent
// (CDW10 dwords when NVSCC says vendor commands use the standard format).
using VendorHandler =
    std::function<VendorReply(bool admin, const NVME_SQ_ENTRY &command, const std::vector<uint8_t> &from_host)>;

class Controller final : public PciDevice, public ClockObserver {
 public:
  // Null with *error set when the configuration is unusable. The clock must
  // outlive the controller.
  static std::unique_ptr<Controller> Create(const ControllerConfig &config, VirtualClock &clock,
                                            std::string *error);
  ~Controller() override;
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  // ---- PciDevice --------------------------------------------------------
  uint32_t ConfigRead(uint32_t offset, unsigned size) override;
  void ConfigWrite(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size) override;
  void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  void AttachDma(DmaPort *port) override { dma_ = port; }

  // ---- ClockObserver ----------------------------------------------------
  void OnClockAdvanced(uint64_t now_ns) override { Advance(now_ns); }

  // ---- Identity ---------------------------------------------------------
  const ControllerConfig &config() const { return config_; }
  const PciConfigHeader &config_header() const { return header_; }
  uint64_t bar0_bytes() const { return header_.bar0_bytes(); }
  uint64_t cap() const;

  // ---- Inspection -------------------------------------------------------
  ProtocolChecker &checker() { return checker_; }
  const ProtocolChecker &checker() const { return checker_; }
  CommandTrace &trace() { return trace_; }
  const CommandTrace &trace() const { return trace_; }
  SecurityResponder &security() { return security_; }
  const SecurityResponder &security() const { return security_; }
  const HmbState &hmb() const { return hmb_; }
  uint8_t spm_current() const { return spm_current_; }
  uint8_t spm_saved() const { return spm_saved_; }
  // Resets, disables and power losses that came without a completed
  // normal shutdown (the SMART log's unsafe shutdowns).
  uint64_t unsafe_shutdowns() const { return unsafe_shutdowns_; }
  // Completed normal shutdowns (CSTS.SHST reached 10b).
  uint32_t normal_shutdowns() const { return normal_shutdowns_; }
  // Virtual time from the last CC.SHN request to CSTS.SHST = 10b, in ns;
  // 0 while none has completed.
  uint64_t last_shutdown_ns() const { return last_shutdown_ns_; }
  // The namespace with this NSID, attached or not; null when not allocated.
  Namespace *FindNamespace(uint32_t nsid);
  std::vector<uint32_t> ActiveNamespaceIds() const;
  bool IoSqExists(uint16_t qid) const { return qid != 0 && sqs_.count(qid) != 0; }
  bool IoCqExists(uint16_t qid) const { return qid != 0 && cqs_.count(qid) != 0; }
  size_t held_async_event_requests() const { return aers_.size(); }
  uint32_t controller_resets() const { return resets_; }
  // BAR accesses the host made (doorbells included), over the controller's life.
  uint64_t register_reads() const { return register_reads_; }
  uint64_t register_writes() const { return register_writes_; }
  // Register values as the host would read them now (no checker side effects).
  uint32_t cc() const { return cc_; }
  uint32_t csts();
  // Firmware: the image bytes downloaded so far and the revision per slot.
  const std::vector<uint8_t> &firmware_image() const { return firmware_image_; }
  const std::string &firmware_revision() const { return firmware_revisions_[active_slot_]; }

  // ---- Fault injection and events ---------------------------------------
  void InjectFault(const Fault &fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }
  const std::vector<Fault> &faults() const { return faults_; }
  // Sets CSTS.CFS now; the controller stops processing commands until reset.
  void RaiseFatalStatus() { cfs_ = true; }
  // Applies to the next enable.
  void SetNeverReady(bool never) { config_.never_ready = never; }
  void SetReadyDelayMs(uint32_t ms) { config_.ready_delay_ms = ms; }
  void SetShutdownDelayMs(uint32_t ms) { config_.shutdown_delay_ms = ms; }
  // Applies to commands fetched from now on.
  void SetCommandLatencyUs(uint32_t admin_us, uint32_t io_us) {
    config_.admin_latency_us = admin_us;
    config_.io_latency_us = io_us;
  }
  void SetShutdownNeverCompletes(bool never) { config_.shutdown_never_completes = never; }
  // The platform's power goes away (a reset of the machine): an enabled
  // controller that was not shut down counts an unsafe shutdown; the
  // controller is back in its reset state afterwards, saved features kept.
  void PowerLoss();
  // The controller uses its host memory buffer, as it does on every
  // command while the buffer is enabled: checks what it stored last and
  // stores a new pattern, through DMA. Lost content is a violation; memory
  // no longer mapped shows as a DMA fault. Nothing without a buffer.
  void UseHostMemoryBuffer();
  // Completes a held Asynchronous Event Request with this event, or keeps
  // the event until one arrives.
  void PostAsyncEvent(uint8_t type, uint8_t info, uint8_t log_page);
  void SetVendorHandler(VendorHandler handler) { vendor_handler_ = std::move(handler); }

  // Applies every state change and delayed completion due by now.
  void Poll() { Advance(clock_.NowNs()); }

 private:
  struct SubmissionQueue {
    uint16_t id = 0;
    uint64_t base = 0;
    uint32_t entries = 0;
    uint16_t cqid = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    std::multiset<uint16_t> outstanding;  // CIDs fetched and not completed
  };
  // The data transfers of a command, kept to be made once more
  // (FaultKind::kDataAgainAtCompletion): the segments and, towards the
  // host, the bytes written there.
  struct DataAgain {
    struct Transfer {
      std::vector<DmaSegment> segments;
      bool to_host = false;
      std::vector<uint8_t> bytes;
    };
    std::vector<Transfer> transfers;
  };
  struct Completion {
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;  // without phase
    uint32_t dw0 = 0;
    uint32_t dw1 = 0;
    size_t trace_index = 0;
    int hostile = -1;     // a FaultKind that corrupts the posted entry, or -1
    uint64_t due_ns = 0;
    std::shared_ptr<const DataAgain> again;  // moved once more before posting, or null
  };
  struct CompletionQueue {
    uint16_t id = 0;
    uint64_t base = 0;
    uint32_t entries = 0;
    uint32_t head = 0;  // as the host last reported it
    uint32_t tail = 0;  // next slot the controller writes
    bool phase = true;
    std::deque<Completion> waiting;  // ready to post, the queue being full
  };
  // A fetched command as the handlers see it.
  struct Command {
    uint16_t sqid = 0;
    NVME_SQ_ENTRY sqe{};
    size_t trace_index = 0;
    uint64_t data_length = 0;
    std::string label;  // "q0 cid 3 identify", for violation descriptions
    bool corrupt_data = false;  // FaultKind::kCorruptData applies to it
    std::shared_ptr<DataAgain> again;  // FaultKind::kDataAgainAtCompletion applies to it
    bool admin() const { return sqid == 0; }
  };
  struct Result {
    uint16_t status = 0;  // without phase
    uint32_t dw0 = 0;
    uint32_t dw1 = 0;
    bool hold = false;    // an Asynchronous Event Request: completed later
  };
  struct Held {
    uint16_t sqid = 0;
    uint16_t cid = 0;
    size_t trace_index = 0;
  };
  struct FeatureValue {
    uint32_t current = 0;
    uint32_t saved = 0;
    uint32_t default_value = 0;
    bool saveable = false;
  };

  Controller(const ControllerConfig &config, VirtualClock &clock);
  bool Init(std::string *error);

  // Registers and state machine (controller_registers.cpp).
  uint32_t ReadRegister32(uint64_t offset);
  void WriteRegister32(uint64_t offset, uint32_t value);
  void WriteCc(uint32_t value);
  void WriteDoorbell(uint64_t offset, unsigned size, uint32_t value);
  bool ValidateEnable();
  void StartEnable();
  void ResetController();
  void Advance(uint64_t now_ns);
  bool Operational() const { return rdy_ && !cfs_; }
  uint32_t PageBytes() const;
  uint32_t MinPageBytes() const { return 4096u << config_.mpsmin; }
  void Violation(Rule rule, const std::string &what);

  // Queues and completions (controller_queues.cpp).
  void ProcessSubmissions(uint16_t sqid);
  void FetchAll(uint16_t sqid);
  void Execute(uint16_t sqid, const NVME_SQ_ENTRY &sqe);
  // The completion of an executed command, due at once, not hostile.
  static Completion CompletionOf(const Command &cmd, const Result &r);
  void Finish(const Command &cmd, const Result &result, int hostile);
  void Enqueue(Completion completion);
  void Post(Completion completion);
  void PostDue(uint64_t now_ns);
  // When the completion of a command fetched now is due.
  uint64_t DueTime(const Command &cmd);
  void DrainWaiting(CompletionQueue &cq);
  void CompleteHeld(const Held &held, uint16_t status, uint32_t dw0);
  bool TakeFault(bool admin, uint8_t opcode, uint32_t cdw10, Fault *fault);
  void RecordError(const Command &cmd, uint16_t status);

  // Data movement with MDTS, PRP and metadata-pointer checks (controller_data.cpp).
  bool CheckMdts(Command &cmd, uint64_t length, Result *r);
  bool ToHost(Command &cmd, const uint8_t *src, uint64_t length, Result *r);
  bool FromHost(Command &cmd, uint8_t *dst, uint64_t length, Result *r);
  bool MetadataToHost(Command &cmd, const uint8_t *src, uint64_t length, Result *r);
  bool MetadataFromHost(Command &cmd, uint8_t *dst, uint64_t length, Result *r);
  PrpContext Prp(const Command &cmd);

  // Admin commands (admin_commands.cpp, admin_queues.cpp, features.cpp, log_pages.cpp, identify_data.cpp).
  Result ExecuteAdmin(Command &cmd);
  Result Identify(Command &cmd);
  void FillIdentifyController(uint8_t *data) const;
  // The status for a queue creation's size, contiguity and base address
  // (0 when they are sound), with the violation recorded.
  uint16_t QueueShapeStatus(const Command &cmd, uint32_t qsize, bool contiguous, const std::string &what);
  Result CreateIoCq(Command &cmd);
  Result CreateIoSq(Command &cmd);
  Result DeleteIoSq(Command &cmd);
  Result DeleteIoCq(Command &cmd);
  Result Abort(Command &cmd);
  Result AsyncEventRequest(Command &cmd);
  Result SetFeatures(Command &cmd);
  Result GetFeatures(Command &cmd);
  Result SetHostMemoryBuffer(Command &cmd);
  Result GetLogPage(Command &cmd);
  Result NamespaceManagement(Command &cmd);
  Result NamespaceAttachment(Command &cmd);
  Result FirmwareDownload(Command &cmd);
  Result FirmwareCommit(Command &cmd);
  Result DeviceSelfTest(Command &cmd);
  Result FormatNvm(Command &cmd);
  Result Sanitize(Command &cmd);
  Result Directive(Command &cmd, bool send);
  Result VirtualizationManagement(Command &cmd);
  Result NvmeMi(Command &cmd, bool send);
  Result SecuritySend(Command &cmd);
  Result SecurityReceive(Command &cmd);
  Result Vendor(Command &cmd);
  void ResetFeatures();

  // NVM commands (nvm_commands.cpp).
  Result ExecuteIo(Command &cmd);
  Result ReadWrite(Command &cmd, Namespace &ns);
  Result WriteZeroes(Command &cmd, Namespace &ns);
  Result WriteUncorrectable(Command &cmd, Namespace &ns);
  Result Verify(Command &cmd, Namespace &ns);
  Result DatasetManagement(Command &cmd, Namespace &ns);

  ControllerConfig config_;
  VirtualClock &clock_;
  uint64_t register_reads_ = 0;
  uint64_t register_writes_ = 0;
  PciConfigHeader header_;
  DmaPort *dma_ = nullptr;
  ProtocolChecker checker_;
  CommandTrace trace_;
  SecurityResponder security_;

  // Registers.
  uint32_t cc_ = 0;
  uint32_t aqa_ = 0;
  uint64_t asq_ = 0;
  uint64_t acq_ = 0;
  uint32_t intms_ = 0;
  bool rdy_ = false;
  bool cfs_ = false;
  uint8_t shst_ = 0;
  bool nssro_ = false;
  bool ready_pending_ = false;
  uint64_t ready_at_ns_ = 0;
  bool not_ready_pending_ = false;
  uint64_t enabled_at_ns_ = 0;  // when CC.EN last went from 0 to 1
  uint64_t not_ready_at_ns_ = 0;
  bool shutdown_pending_ = false;
  uint64_t shutdown_at_ns_ = 0;
  uint32_t resets_ = 0;

  // Queues: admin queues have identifier 0 in both maps.
  std::map<uint16_t, SubmissionQueue> sqs_;
  std::map<uint16_t, CompletionQueue> cqs_;
  std::vector<Completion> delayed_;  // completions waiting for their time
  std::vector<Held> aers_;           // held Asynchronous Event Requests
  std::vector<Held> dropped_;        // commands whose completion is withheld
  std::vector<Completion> late_;     // completions posted when the host clears CC.EN
  std::vector<Completion> after_next_;  // completions posted after the next one of their queue
  // Parallel timing: when each place of the device frees up, and when the
  // shared link does.
  std::vector<uint64_t> places_free_ns_;
  uint64_t link_free_ns_ = 0;
  std::deque<uint32_t> async_events_;
  std::vector<Fault> faults_;
  bool processing_ = false;
  std::set<uint16_t> kicked_;  // submission queues whose tail doorbell was rung

  // Namespaces, by NSID.
  std::map<uint32_t, std::unique_ptr<Namespace>> namespaces_;
  uint32_t nn_ = 1;

  // Features.
  std::map<uint8_t, FeatureValue> features_;
  uint16_t granted_sq_ = 0;  // zero-based
  uint16_t granted_cq_ = 0;
  HmbState hmb_;
  uint64_t unsafe_shutdowns_ = 0;
  uint32_t normal_shutdowns_ = 0;
  uint64_t shutdown_requested_ns_ = 0;
  uint64_t last_shutdown_ns_ = 0;
  uint8_t spm_current_ = 0;
  uint8_t spm_saved_ = 0;
  std::map<uint8_t, std::vector<uint8_t>> host_metadata_;  // features 7Dh-7Fh, as last set

  // Logs and counters.
  struct ErrorEntry {
    uint64_t count = 0;
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;
    uint32_t nsid = 0;
    uint64_t lba = 0;
  };
  std::deque<ErrorEntry> errors_;  // newest first
  uint64_t error_count_ = 0;
  uint64_t blocks_read_ = 0;
  uint64_t blocks_written_ = 0;
  uint64_t read_commands_ = 0;
  uint64_t write_commands_ = 0;
  std::vector<uint8_t> firmware_image_;
  std::vector<std::string> firmware_revisions_;  // index = slot (1-based; 0 unused)
  uint8_t active_slot_ = 1;
  uint8_t next_slot_ = 0;  // activated at the next reset, 0 = none
  std::vector<std::array<uint8_t, 28>> self_test_results_;  // newest first
  uint32_t sanitize_status_ = 0;
  VendorHandler vendor_handler_;
};

}  // namespace sim::nvme
