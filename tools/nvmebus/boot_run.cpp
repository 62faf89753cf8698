/*
 * Builds the platform, walks a boot on it stage by stage and gathers what the firmware saw into a
 * Report. Each stage runs between two snapshots of the platform, and the differences become the
 * stage's events, while NVMe commands arrive through a callback and are booked to the stage then
 * running. SMM messages are examined at the moment they are delivered and matched by position with
 * the platform's message log afterwards. Closing the report detaches it from the running stage, so
 * commands sent while the platform is torn down no longer change it.
 */
#include "tools/nvmebus/boot_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "nvme/identify.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/namespace_info.h"
#include "nvmebus/smm_handoff.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"
#include "tools/nvmebus/application_run.h"
#include "tools/nvmebus/driver_loading.h"
#include "tools/nvmebus/efi_names.h"
#include "tools/nvmebus/inventory.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/platform.h"

namespace nvmebus {
namespace {

// The table is indexed by the enum value, so its order must stay that of EFI_MEMORY_TYPE. Values
// from EfiMaxMemoryType up give "unknown" and do not index past the end.
const char *MemoryTypeName(EFI_MEMORY_TYPE type) {
  static const char *const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",       "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",    "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory", "EfiUnacceptedMemoryType"};
  return type < EfiMaxMemoryType ? kNames[type] : "unknown";
}

// Per-controller state the walk watches for changes.
struct ControllerState {
  uint32_t shn = 0;   // CC.SHN
  uint32_t shst = 0;  // CSTS.SHST
  bool enabled = false;
  bool ready = false;
  bool fatal = false;
  // The fields from here on are filled only for a model controller. For others they stay zero in
  // both snapshots and so produce no events.
  size_t security_commands = 0;
  uint32_t hmb_enables = 0, hmb_disables = 0;
  uint32_t hmb_pages = 0;
  uint64_t hmb_address = 0;
  uint8_t spm = 0;
  bool is_model = false;
  uint64_t unsafe_shutdowns = 0;
  uint64_t shutdown_ns = 0;
};

// The counts are lengths of the platform's logs at one moment, and Compare uses a pair of them as
// the range of entries a stage added. Names are stored with the handles because a handle that a
// stage removes can no longer be described afterwards.
struct Snapshot {
  std::vector<EFI_HANDLE> handles;
  std::map<EFI_HANDLE, std::string> names;
  size_t smm = 0, legacy = 0, status_codes = 0, reset_calls = 0, reset_registered = 0, resets = 0;
  std::vector<ControllerState> controllers;
  std::vector<size_t> hook_calls;  // per arrived function
};

// One security command as the drive saw it, with what it means.
std::string SecurityCommandText(const sim::nvme::SecurityCommand &c) {
  char text[64];
  // The second number is labelled by protocol: a send with protocol 02h and value 0005h reads
  // "Security Send protocol 02h ComID 0005h (Block SID)", while protocol EFh labels it
  // "operation".
  std::snprintf(text, sizeof text, "%s protocol %02Xh %s %04Xh", c.send ? "Security Send" : "Security Receive",
                c.protocol, c.protocol == 0xEF ? "operation" : "ComID", c.specific);
  const char *meaning = "";
  if (!c.send && c.protocol == 0x00 && c.specific == 0x0000) meaning = " (supported protocol list)";
  if (!c.send && c.protocol == 0x01 && c.specific == 0x0001) meaning = " (Level 0 discovery)";
  if (!c.send && c.protocol == 0xEF && c.specific == 0x0000) meaning = " (ATA security status)";
  if (c.send && c.protocol == 0xEF && c.specific == 0x0005) meaning = " (ATA FREEZE LOCK)";
  if (c.send && c.protocol == 0x02 && c.specific == 0x0005) meaning = " (Block SID)";
  if (c.send && c.protocol == 0x02 && c.specific == 0x0004) meaning = " (TPer reset)";
  return text + std::string(meaning);
}

// The drive's security state: the ATA password state and the TCG locking
// and SID state, for the protocols it lists.
std::string SecurityStateText(const sim::nvme::Controller &model) {
  if ((model.config().oacs & NVME_OACS_SECURITY) == 0) return "no security commands";
  const sim::nvme::SecurityState &s = model.security().state();
  auto lists = [&](uint8_t p) { return std::find(s.protocols.begin(), s.protocols.end(), p) != s.protocols.end(); };
  std::string text;
  if (lists(0xEF))
    text += std::string("ATA ") + (s.ata_locked ? "locked" : "unlocked") + (s.ata_frozen ? ", frozen" : ", not frozen");
  if (lists(0x01)) {
    if (!text.empty()) text += "; ";
    // The locked bit is tested before the enabled bit, so flags 0x06 read as locked and 0x02 as
    // unlocked. With neither bit set, locking is reported as not enabled.
    text += !s.locking_feature                    ? "TCG without locking"
            : (s.locking_flags & 0x04) != 0       ? "TCG locking enabled, locked"
            : (s.locking_flags & 0x02) != 0       ? "TCG locking enabled, unlocked"
                                                  : "TCG locking not enabled";
    if (s.block_sid_feature)
      text += std::string(", SID ") + (s.sid_blocked ? (s.hardware_reset ? "blocked until a hardware reset" : "blocked")
                                                     : "not blocked");
  }
  return text.empty() ? "no TCG or ATA password protocol" : text;
}

const char *ShutdownName(uint32_t shst) {
  switch (shst) {
    case 0: return "normal operation";
    case 1: return "shutdown processing";
    case 2: return "shutdown complete";
    default: return "reserved";
  }
}

// Carries one walk from the options to the finished report. It keeps a reference to the options,
// so they must outlive it, and the callbacks it hands to the platform capture its address, so it
// must stay where it was built.
class Run {
 public:
  Run(const BootOptions &options, BootObserver *observer) : options_(options), observer_(observer) {}
  // The platform goes first: taking the bus down stops the driver, whose
  // last commands still reach Command().
  ~Run() { platform_.reset(); }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  // Runs the stages in boot order and returns through Finish on each path. A failed load ends the
  // walk early with ok false; an application that resets or leaves boot services, or a requested
  // early reset, shortens it with ok true. Other failing stages are recorded and the walk goes on.
  Report Go() {
    const std::string image = DriverImagePath(options_.driver, options_.image_path);
    platform_ = std::make_unique<Platform>(options_, [this](const CommandRecord &c, bool done) { Command(c, done); });
    platform_->smm->SetHandler([this](uint8_t *buffer, UINTN size) {
      // Pointers inside the message are followed now, while the sender is still in its call, since
      // what they point to may change later. One result is stored per message, even an
      // unrecognized one, to keep the positions matching those AddSmm counts.
      followed_.push_back(FollowSmm(buffer, size));
      return EFI_SUCCESS;
    });
    report_.backend = options_.backend == BackendKind::kQemu ? "qemu" : "model";
    report_.driver = options_.driver == DriverSource::kImage ? "image" : "linked";
    report_.image_path = image;
    for (const ControllerSlot &slot : platform_->controllers) {
      ControllerReport c;
      c.backend = report_.backend;
      c.pci = slot.record->name();
      c.configured = slot.configured;
      uint32_t id = 0;
      // The first configuration dword holds both IDs, vendor in the low half: 0x56781234 gives
      // vendor 0x1234 and device 0x5678. A function with no protocol or a failed read keeps the
      // report's default IDs.
      if (slot.record->function().protocol() != nullptr &&
          !EFI_ERROR(slot.record->pci_io()->Pci.Read(slot.record->pci_io(), EfiPciIoWidthUint32, 0, 1, &id))) {
        c.vendor_id = static_cast<uint16_t>(id & 0xFFFF);
        c.device_id = static_cast<uint16_t>(id >> 16);
      }
      report_.controllers.push_back(c);
    }
    host::FirmwareEnvironment &env = *platform_->env;

    if (options_.memory_overwrite) {
      env.variables().Set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          std::vector<uint8_t>{0x01});
    }
    Stage("load", [&] {
      const EFI_STATUS status = LoadDriver(env, options_.driver, image, &image_handle_, &report_.load_error);
      report_.load_status = StatusName(status);
      return status;
    });
    if (EFI_ERROR(StatusOf("load"))) {
      // Nothing to connect: report the bus as the firmware sees it.
      TakeInventory(*platform_, image_handle_, report_);
      return Finish(false);
    }

    if (!options_.arrivals.empty()) {
      Stage("arrivals", [&] {
        try {
          platform_->AddArrivals(options_);
        } catch (const BootError &e) {
          // The exception is turned into a stage status here, so arrivals that cannot be built are
          // reported and the walk continues to the connect stage.
          report_.problems.push_back(e.what());
          return EFI_OUT_OF_RESOURCES;
        }
        return EFI_SUCCESS;
      });
    }
    if (!options_.app_path.empty()) {
      // A boot option finds its boot partition as on any firmware: through
      // the partition driver's child handles.
      const EFI_STATUS s = env.InstallPartitionDriver();
      if (EFI_ERROR(s)) report_.problems.push_back("the partition driver did not install: " + StatusName(s));
    }
    // Every controller is connected even if an earlier one failed. Each status goes to the
    // controller's own entry, which has the same index as its slot, and the stage shows the first
    // error: success, timeout, device error gives timeout.
    Stage("connect", [&] {
      EFI_STATUS first = EFI_SUCCESS;
      for (size_t i = 0; i < platform_->controllers.size(); ++i) {
        const EFI_STATUS s =
            env.BootServices()->ConnectController(platform_->controllers[i].record->handle(), nullptr, nullptr, TRUE);
        report_.controllers[i].connect_status = StatusName(s);
        if (EFI_ERROR(s) && !EFI_ERROR(first)) first = s;
      }
      return first;
    });
    // With has_status false the report shows no status for the stage. The body has none to offer
    // and returns EFI_SUCCESS only because Stage needs a value.
    Stage("inspect", [&] {
      TakeInventory(*platform_, image_handle_, report_);
      return EFI_SUCCESS;
    }, /*has_status=*/false);

    host::BootSequence &seq = *platform_->sequence;
    Stage("end of DXE", [&] { seq.EndOfDxe(); return EFI_SUCCESS; }, false);
    Stage("handoff trigger", [&] { return seq.InstallHandoffTrigger(); });
    Stage("ready to boot", [&] { seq.ReadyToBoot(); return EFI_SUCCESS; }, false);
    if (!options_.app_path.empty()) {
      ApplicationReport app;
      Stage("application", [&] { return RunApplication(env, image_handle_, options_, &app); });
      // Stage leaves current_ on the stage it ran, so these lines still land in "application",
      // after the events Compare found.
      for (const std::string &line : ApplicationEvents(app)) report_.stages[current_].events.push_back(line);
      // Its console output is a stage of its own, one event per line.
      StageReport console;
      console.name = "application console";
      size_t start = 0;
      // Splits at newlines without adding a line for a final one: "a\nb\n" gives "| a" and "| b".
      // An empty line in the middle is kept as "| ".
      while (start < app.console.size()) {
        size_t end = app.console.find('\n', start);
        if (end == std::string::npos) end = app.console.size();
        console.events.push_back("| " + app.console.substr(start, end - start));
        start = end + 1;
      }
      // This stage is pushed directly, not through Stage, because nothing runs in it. current_
      // therefore keeps pointing at "application" until the next Stage call.
      report_.stages.push_back(console);
      report_.application = app;
      if (app.ended == "ResetSystem") {
        // The application's reset is the platform's: the walk ends with it.
        const EFI_RESET_TYPE type = env.resets().empty() ? EfiResetCold : env.resets().back().type;
        Stage("reset", [&] { seq.Reset(type); return EFI_SUCCESS; }, false);
        Stage("power off", [&] { PowerLoss(); return EFI_SUCCESS; }, false);
        return Finish(true);
      }
      // The application has already left boot services, so the walk must not run the legacy boot
      // or ExitBootServices stage after it and goes straight to the reset.
      if (app.exited_boot_services) {
        Stage("reset", [&] { seq.Reset(EfiResetCold); return EFI_SUCCESS; }, false);
        Stage("power off", [&] { PowerLoss(); return EFI_SUCCESS; }, false);
        return Finish(true);
      }
    }
    if (options_.reset_before_exit) {
      Stage("reset", [&] { seq.Reset(EfiResetCold); return EFI_SUCCESS; }, false);
      Stage("power off", [&] { PowerLoss(); return EFI_SUCCESS; }, false);
      return Finish(true);
    }
    if (options_.legacy_boot) {
      Stage("legacy boot", [&] { seq.LegacyBoot(); return EFI_SUCCESS; }, false);
    } else {
      Stage("exit boot services", [&] { return seq.ExitBootServices(image_handle_); });
    }
    Stage("reset", [&] { seq.Reset(EfiResetCold); return EFI_SUCCESS; }, false);
    Stage("power off", [&] { PowerLoss(); return EFI_SUCCESS; }, false);
    return Finish(true);
  }

 private:
  // Throws std::out_of_range for a stage that has not run. Stage names act as keys here, so a
  // second stage of the same name would replace the first one's status.
  EFI_STATUS StatusOf(const std::string &stage) const { return statuses_.at(stage); }

  // The platform's power goes after the reset: each model controller counts
  // an unsafe shutdown unless it completed a normal one.
  void PowerLoss() {
    // Set inside the stage's body, so the closing Compare already sees it and adds the unsafe
    // shutdown counts. Go runs this in its last stage, so those counts are printed once.
    power_lost_ = true;
    for (ControllerSlot &slot : platform_->controllers)
      if (slot.model != nullptr) slot.model->PowerLoss();
  }

  // Pushes an empty stage report, runs the body between two snapshots and fills the report from
  // the command counts and the differences. An exception from the body would skip the status and
  // the comparison, so bodies turn expected errors into a status.
  template <typename F>
  void Stage(const std::string &name, F &&body, bool has_status = true) {
    StageReport stage;
    stage.name = name;
    // The entry must exist before the body runs, because Command writes to the stage at current_
    // while the body is still busy.
    report_.stages.push_back(stage);
    current_ = report_.stages.size() - 1;
    counts_.clear();
    if (observer_ != nullptr) observer_->OnStage(name);
    const Snapshot before = Take();
    const EFI_STATUS status = body();
    statuses_[name] = status;
    const Snapshot after = Take();
    StageReport &s = report_.stages[current_];
    if (has_status) s.status = StatusName(status);
    // The summary is ordered by opcode name, as the map is: three Identify commands and one Read
    // give "Identify x3" and "Read".
    for (const auto &[opcode, count] : counts_)
      s.command_summary.push_back(opcode + (count > 1 ? " x" + std::to_string(count) : ""));
    Compare(before, after, s);
  }

  // Called by the platform once when a command is submitted and again when it completes.
  // Submissions are what is counted, so a command that never completes still shows up in the
  // stage's totals.
  void Command(const CommandRecord &command, bool completion) {
    CommandRecord c = command;
    // Outside a stage current_ is the largest size_t, which is never below the stage count. The
    // observer still hears of such a command, labelled "teardown", but the report is left alone.
    c.stage = current_ < report_.stages.size() ? report_.stages[current_].name : "teardown";
    if (observer_ != nullptr) observer_->OnCommand(c, completion);
    if (current_ >= report_.stages.size()) return;
    StageReport &s = report_.stages[current_];
    if (!completion) {
      ++s.commands;
      ++counts_[c.opcode_name];
      if (options_.trace) s.trace.push_back(c);
      return;
    }
    if (!options_.trace) return;
    // Command identifiers are reused, so the search runs from the newest entry back and takes the
    // first one still open with the same controller, queue and identifier. Its submission record
    // is overwritten by the completed one.
    for (auto it = s.trace.rbegin(); it != s.trace.rend(); ++it) {
      if (!it->completed && it->controller == c.controller && it->sqid == c.sqid && it->cid == c.cid) {
        *it = c;
        return;
      }
    }
    // No open entry in this stage matches, as when the command was submitted in an earlier stage,
    // so the completion gets an entry of its own.
    s.trace.push_back(c);
  }

  // Prefers the device path and otherwise uses the first protocol in brackets, so that a handle
  // without a path can still be told apart in the added and removed lists.
  std::string HandleName(EFI_HANDLE h) {
    host::FirmwareEnvironment &env = *platform_->env;
    HandleReport r = DescribeHandle(env, h);
    if (!r.device_path.empty()) return r.device_path;
    return r.protocols.empty() ? "(no protocols)" : "[" + r.protocols.front() + "]";
  }

  Snapshot Take() {
    Snapshot s;
    host::FirmwareEnvironment &env = *platform_->env;
    s.handles = env.handles().Handles();
    for (EFI_HANDLE h : s.handles) s.names[h] = HandleName(h);
    s.smm = platform_->smm->messages().size();
    // A function without a hook adds a zero, which keeps the positions here equal to those in
    // platform_->arrived.
    for (const ArrivedFunction &f : platform_->arrived) s.hook_calls.push_back(f.hook ? f.hook->calls().size() : 0);
    s.legacy = platform_->legacy_disks->registrations().size();
    s.status_codes = platform_->status_code->reports().size();
    s.reset_calls = platform_->reset_notification->calls().size();
    s.reset_registered = platform_->reset_notification->registered().size();
    s.resets = platform_->reset_notification->resets();
    for (const ControllerSlot &slot : platform_->controllers) {
      ControllerState c;
      // Offsets 0x14 and 0x1C are the CC and CSTS registers. CC 0x4001 decodes to enabled with shn
      // 1, a normal shutdown request; CSTS 0x9 decodes to ready with shst 2, shutdown complete.
      const uint32_t cc = static_cast<uint32_t>(platform_->ReadRegister(slot, 0x14, 4));
      const uint32_t csts = static_cast<uint32_t>(platform_->ReadRegister(slot, 0x1C, 4));
      c.enabled = (cc & 1) != 0;
      c.shn = (cc >> 14) & 3;
      c.ready = (csts & 1) != 0;
      c.fatal = (csts & 2) != 0;
      c.shst = (csts >> 2) & 3;
      if (slot.model != nullptr) {
        c.security_commands = slot.model->security().commands().size();
        c.hmb_enables = slot.model->hmb().enables;
        c.hmb_disables = slot.model->hmb().disables;
        c.hmb_pages = slot.model->hmb().size_pages;
        // The buffer can be described by several entries; the address of the first stands for the
        // whole, and 0 means there is none.
        c.hmb_address = slot.model->hmb().entries.empty() ? 0 : slot.model->hmb().entries[0].address;
        c.is_model = true;
        c.unsafe_shutdowns = slot.model->unsafe_shutdowns();
        c.shutdown_ns = slot.model->last_shutdown_ns();
        c.spm = slot.model->spm_current();
      }
      s.controllers.push_back(c);
    }
    return s;
  }

  // Turns the differences between two snapshots into event lines, and copies some of them to
  // report-wide lists. For register state only the two ends are compared, so a controller disabled
  // and enabled again within one stage leaves no line; changes kept as counters are still seen.
  void Compare(const Snapshot &before, const Snapshot &after, StageReport &s) {
    for (EFI_HANDLE h : after.handles)
      if (!before.names.count(h)) s.handles_added.push_back(after.names.at(h));
    for (EFI_HANDLE h : before.handles)
      if (!after.names.count(h)) s.handles_removed.push_back(before.names.at(h));
    for (size_t i = 0; i < platform_->arrived.size(); ++i) {
      const ArrivedFunction &f = platform_->arrived[i];
      if (f.hook == nullptr) continue;
      // A function that arrived during this stage has no earlier count, so its hook calls are
      // reported from the first one.
      const size_t from = i < before.hook_calls.size() ? before.hook_calls[i] : 0;
      for (size_t k = from; k < f.hook->calls().size(); ++k) {
        PciHookCallReport h;
        h.stage = s.name;
        h.function = f.record->name() + " (" + f.what + ")";
        h.member = f.hook->calls()[k].member;
        h.value = f.hook->calls()[k].value;
        s.events.push_back("PCI device hook: member " + std::to_string(h.member) + " (" + std::to_string(h.value) +
                           ") for " + h.function);
        report_.pci_hook_calls.push_back(h);
      }
    }
    const auto &messages = platform_->smm->messages();
    // The counts form a half-open range: 2 before and 4 after report entries 2 and 3. The extra
    // test against the live size keeps the index inside the log. The legacy disk, status code and
    // reset notification loops work the same way.
    for (size_t i = before.smm; i < after.smm && i < messages.size(); ++i) AddSmm(messages[i], s);
    const auto &disks = platform_->legacy_disks->registrations();
    for (size_t i = before.legacy; i < after.legacy && i < disks.size(); ++i) AddLegacy(disks[i], s);
    const auto &codes = platform_->status_code->reports();
    for (size_t i = before.status_codes; i < after.status_codes && i < codes.size(); ++i) {
      const std::string line = "status code: type " + sim::HexText(codes[i].type) + " value " + sim::HexText(codes[i].value) +
                               " instance " + std::to_string(codes[i].instance) +
                               (codes[i].caller_given ? " caller " + GuidName(codes[i].caller) : "");
      s.events.push_back(line);
      report_.status_codes.push_back(line);
    }
    const auto &calls = platform_->reset_notification->calls();
    for (size_t i = before.reset_calls; i < after.reset_calls && i < calls.size(); ++i)
      s.events.push_back(std::string(calls[i].registration ? "reset notification registered"
                                                           : "reset notification unregistered") +
                         " (" + StatusName(calls[i].status) + ")");
    if (after.resets > before.resets)
      s.events.push_back(after.reset_registered == 0
                             ? std::string("reset: no reset notification function registered")
                             : "reset: ran " + std::to_string(after.reset_registered) +
                                   " registered reset notification function(s)");
    for (size_t i = 0; i < after.controllers.size() && i < before.controllers.size(); ++i) {
      const ControllerState &b = before.controllers[i];
      const ControllerState &a = after.controllers[i];
      const std::string who = "nvme" + std::to_string(i) + ": ";
      if (a.enabled != b.enabled || a.ready != b.ready)
        s.events.push_back(who + (a.enabled ? "enabled" : "disabled") + (a.ready ? ", ready" : ", not ready"));
      if (a.fatal && !b.fatal) s.events.push_back(who + "controller fatal status (CSTS.CFS)");
      // Only a new request is reported; shn going back to 0 is not. Value 1 is a normal shutdown,
      // and other nonzero values are shown as abrupt.
      if (a.shn != b.shn && a.shn != 0)
        s.events.push_back(who + (a.shn == 1 ? "normal" : "abrupt") + " shutdown requested");
      if (a.shst != b.shst) {
        std::string line = who + ShutdownName(a.shst);
        // The time is known only for a model and is cut to whole milliseconds, so 2,500,000 ns
        // prints as 2 ms.
        if (a.shst == 2 && a.is_model)
          line += " (" + std::to_string(a.shutdown_ns / 1000000) + " ms after CC.SHN)";
        if (a.shst == 1 && a.shn == 1 && !power_lost_) line += ": not complete when the reset went ahead";
        s.events.push_back(line);
      }
      if (a.security_commands > b.security_commands && platform_->controllers[i].model != nullptr) {
        const auto &sent = platform_->controllers[i].model->security().commands();
        for (size_t k = b.security_commands; k < a.security_commands && k < sent.size(); ++k)
          s.events.push_back(who + "security: " + SecurityCommandText(sent[k]));
      }
      // This line is printed whether or not anything changed. It depends on the stage name used in
      // Go, so the two strings must be changed together.
      if (s.name == "ready to boot" && platform_->controllers[i].model != nullptr)
        s.events.push_back(who + "security state: " + SecurityStateText(*platform_->controllers[i].model));
      // The enable and disable counters are compared, not the current state, so a buffer enabled
      // and taken back within one stage gives both lines.
      if (a.hmb_enables > b.hmb_enables)
        s.events.push_back(who + "host memory buffer enabled (" + std::to_string(a.hmb_pages) + " pages at bus address " +
                           sim::HexText(a.hmb_address) + ")");
      if (a.hmb_disables > b.hmb_disables) s.events.push_back(who + "host memory buffer disabled (taken back)");
      if (power_lost_ && a.is_model)
        s.events.push_back(who + "power lost: " + std::to_string(a.unsafe_shutdowns) + " unsafe shutdown(s) counted");
      if (a.spm != b.spm) s.events.push_back(who + "software progress marker " + std::to_string(a.spm));
    }
  }

  void AddSmm(const host::SmmMessage &m, StageReport &s) {
    SmmMessageReport r;
    r.stage = s.name;
    r.message_length = m.message_length;
    r.memory_type = m.memory_type ? MemoryTypeName(*m.memory_type) : "outside the firmware's memory";
    r.status = StatusName(m.status);
    r.kind = "other";
    const uint8_t *msg = m.message();
    // A message must hold the 24-byte header and 13 bytes of its own, and carry both the GUID and
    // the signature, before its fields are read. Anything else stays "other" and is printed with
    // its GUID.
    if (msg != nullptr && m.bytes.size() >= 24 + 13 && m.header_guid == SMM_HANDOFF_COMMUNICATE_GUID &&
        std::memcmp(msg, "DXETOSMM", 8) == 0) {
      r.controller_index = static_cast<uint16_t>(Wire(msg + 8, 2));
      r.nsid = static_cast<uint16_t>(Wire(msg + 10, 2));
      r.last_namespace = msg[12] != 0;
      // The length tells the two records apart: 13 bytes of fields plus a 456-byte controller copy
      // make 469, and 13 plus a 4456-byte namespace copy make 4469.
      r.kind = r.message_length == 469 ? "controller" : r.message_length == 4469 ? "namespace" : "other";
    }
    // The number of messages reported so far is also the position of this message's result in
    // followed_. Skipping or reordering a message in either list would attach results to the wrong
    // one.
    const size_t index = report_.smm_messages.size();
    if (index < followed_.size()) r.followed = followed_[index];
    const SmmFollowed &f = r.followed;
    std::string line = "SMM message: " + r.kind;
    if (r.kind == "controller") {
      line += " " + std::to_string(r.controller_index) + " \"" + f.model + "\" BAR " + sim::HexText(f.bar);
    } else if (r.kind == "namespace") {
      line += " " + std::to_string(r.controller_index) + " nsid " + std::to_string(r.nsid) +
              (r.last_namespace ? " (last)" : "") + ", " + std::to_string(f.block_size) + "-byte blocks, last " +
              std::to_string(f.last_block);
    } else {
      line += " " + GuidName(m.header_guid);
    }
    line += ", " + std::to_string(r.message_length) + " bytes in " + r.memory_type + ", " + r.status;
    if (r.kind != "other") {
      line += "; copy points to " + f.pointer_type + (f.data_equal ? " holding equal data" : " holding DIFFERENT data");
    }
    s.events.push_back(line);
    report_.smm_messages.push_back(r);
  }

  void AddLegacy(const host::LegacyDiskRegistration &d, StageReport &s) {
    LegacyDiskReport r;
    r.stage = s.name;
    std::string line = "legacy disk";
    // The record, the parameters and the name each have their own validity flag, so every part is
    // read only under its flag and a partly readable registration still gives a line.
    if (d.record_valid) {
      r.device_number = d.disk.DeviceNumber;
      r.pci_location = d.disk.PciLocation;
      // The location packs bus, device and function as 8, 5 and 3 bits: 0x0110 prints as 1:2.0.
      line += " " + sim::HexText(r.device_number) + " at PCI " + std::to_string(r.pci_location >> 8) + ":" +
              std::to_string((r.pci_location >> 3) & 0x1F) + "." + std::to_string(r.pci_location & 7);
      // The partition start the geometry came from, in the namespace record
      // behind the child's Block I/O.
      void *block_io = nullptr;
      if (!EFI_ERROR(platform_->env->BootServices()->HandleProtocol(d.disk.ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                                    &block_io)) &&
          block_io != nullptr) {
        // Steps back from the Block I/O member to the start of the namespace record that contains
        // it. This holds only while the child's installed interface is that embedded member, so
        // moving it out of the record would break this read.
        const auto *record = reinterpret_cast<const uint8_t *>(block_io) - offsetof(NVME_NAMESPACE_INFO, BlockIo);
        r.partition_start = record[offsetof(NVME_NAMESPACE_INFO, LegacyPartitionStart)];
        r.partition_start_known = true;
      }
    }
    if (d.parameters_valid) {
      r.bytes_per_sector = d.parameters.BytesPerSector;
      r.total_sectors = d.parameters.TotalSectors;
      r.cylinders = d.parameters.Cylinders;
      r.heads = d.parameters.Heads;
      r.sectors = d.parameters.Sectors;
      line += ": C/H/S " + std::to_string(r.cylinders) + "/" + std::to_string(r.heads) + "/" +
              std::to_string(r.sectors) + ", " + std::to_string(r.total_sectors) + " sectors of " +
              std::to_string(r.bytes_per_sector) + " bytes";
    }
    if (r.partition_start_known) line += ", partition start " + std::to_string(r.partition_start);
    if (d.name_valid) {
      r.name = d.NameString();
      line += " \"" + r.name + "\"";
    }
    if (!d.record_valid) line += " (record outside the firmware's memory)";
    s.events.push_back(line);
    report_.legacy_disks.push_back(r);
  }

  // Adds what the bus check complains about to the problems, one per nonempty line, and closes the
  // report. The check runs while the platform still exists.
  Report Finish(bool walked) {
    std::string why;
    if (!platform_->bus->Clean(&why)) {
      size_t start = 0;
      while (start < why.size()) {
        size_t end = why.find('\n', start);
        if (end == std::string::npos) end = why.size();
        if (end > start) report_.problems.push_back(why.substr(start, end - start));
        start = end + 1;
      }
    }
    // ok says only that the walk reached its end. Failed stages and listed problems do not clear
    // it.
    report_.ok = walked;
    // From here on Command sees no current stage, so what the driver sends while the platform is
    // destroyed stays out of the report.
    current_ = static_cast<size_t>(-1);
    // A copy is returned, which leaves report_ in place for Command to consult during the
    // teardown.
    Report out = report_;
    return out;
  }

  const BootOptions &options_;
  BootObserver *observer_;
  // Little-endian fields of the wire format, read by position.
  static uint64_t Wire(const uint8_t *p, unsigned bytes) {
    // Works byte by byte, so the field needs no alignment: bytes 34 12 read as 0x1234. The width
    // may be at most 8, since a larger shift would not be defined.
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }

  // What an SMM handler would find behind the pointers of a handoff
  // message during its Communicate call, read with this tool's own idea of
  // the wire format: header (GUID 16, length 8), then "DXETOSMM", index 2,
  // NSID 2, last flag 1, the record copy from message byte 13.
  SmmFollowed FollowSmm(const uint8_t *buffer, UINTN size) {
    SmmFollowed f;
    constexpr size_t kCopy = 24 + 13;
    // Too short for the header and the fixed fields: the default result is returned, and the
    // caller stores it to keep its place in the list.
    if (size < kCopy) return f;
    const uint64_t length = Wire(buffer + 16, 8);
    const uint8_t *copy = buffer + kCopy;
    EFI_BOOT_SERVICES *bs = platform_->env->BootServices();
    const host::Memory &memory = platform_->env->memory();
    // Both the stated length and the real buffer size must fit, here at least 37 + 456 = 493
    // bytes, because the reads below reach into the record copy.
    if (length == 469 && size >= kCopy + 456) {
      f.bar = Wire(copy + 8, 8);
      const auto *identify = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Wire(copy + 360, 8)));
      // The address comes out of the message, so it is looked up as a 4096-byte range in the
      // firmware's allocations before it is read. Without a match the result keeps only the BAR
      // and a note on the pointer.
      const host::Allocation *a = memory.FindAllocation(identify, 4096);
      f.pointer_type = a != nullptr ? MemoryTypeName(a->type) : "outside the firmware's memory";
      if (a == nullptr) return f;
      // The model number is a 40-byte field at offset 24 of the Identify data, padded and not
      // terminated, so the length is given and the padding is trimmed.
      std::string model(reinterpret_cast<const char *>(identify) + 24, 40);
      while (!model.empty() && (model.back() == ' ' || model.back() == '\0')) model.pop_back();
      f.model = model;
      void *live = nullptr;
      EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(Wire(copy + 24, 8)));
      if (!EFI_ERROR(bs->HandleProtocol(handle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &live)) && live != nullptr) {
        const auto *record = static_cast<const NVME_CONTROLLER_INFO *>(live);
        // The whole 4096-byte Identify page of the live controller record is compared with the
        // page the message points to, so one differing byte makes data_equal false.
        f.data_equal = record->IdentifyController != nullptr &&
                       std::memcmp(record->IdentifyController, identify, 4096) == 0;
      }
    } else if (length == 4469 && size >= kCopy + 4456) {
      // The NSID and partition start lie in the copy itself and are kept even if the media pointer
      // below leads nowhere.
      f.nsid = static_cast<uint32_t>(Wire(copy + 20, 4));
      f.partition_start = copy[4276];
      const auto *media = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Wire(copy + 4160, 8)));
      const host::Allocation *a = memory.FindAllocation(media, 48);
      f.pointer_type = a != nullptr ? MemoryTypeName(a->type) : "outside the firmware's memory";
      if (a == nullptr) return f;
      // Offsets 12 and 24 are BlockSize and LastBlock in EFI_BLOCK_IO_MEDIA, whose full size is
      // the 48 bytes looked up above.
      f.block_size = static_cast<uint32_t>(Wire(media + 12, 4));
      f.last_block = Wire(media + 24, 8);
      void *block_io = nullptr;
      EFI_HANDLE child = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(Wire(copy + 8, 8)));
      if (!EFI_ERROR(bs->HandleProtocol(child, &EFI_BLOCK_IO_PROTOCOL_GUID, &block_io)) && block_io != nullptr) {
        const EFI_BLOCK_IO_MEDIA *live = static_cast<EFI_BLOCK_IO_PROTOCOL *>(block_io)->Media;
        // Compares the raw 48 bytes, padding between the members included, so the two are equal
        // only if the media was copied as a block of bytes.
        f.data_equal = live != nullptr && std::memcmp(live, media, 48) == 0;
      }
    }
    return f;
  }

  std::unique_ptr<Platform> platform_;
  // One entry per SMM message in order of arrival, filled by the handler and read by AddSmm.
  std::vector<SmmFollowed> followed_;
  Report report_;
  EFI_HANDLE image_handle_ = nullptr;
  size_t current_ = static_cast<size_t>(-1);
  // Submissions by opcode name for the running stage only; Stage empties it before each body.
  std::map<std::string, size_t> counts_;
  std::map<std::string, EFI_STATUS> statuses_;
  bool power_lost_ = false;
};

}  // namespace

std::string BuiltImagePath() {
#ifdef NVMEBUS_BUILT_IMAGE
  // The macro comes from the build and must expand to a string, the path of the driver image built
  // along with this tool.
  return NVMEBUS_BUILT_IMAGE;
#else
  return "";
#endif
}

// The report is complete before the Run is destroyed, but the observer can still be called for
// teardown commands until this returns. An exception from building the platform passes through to
// the caller, with no platform left to take down.
Report RunBoot(const BootOptions &options, BootObserver *observer) {
  Run run(options, observer);
  return run.Go();
}

}  // namespace nvmebus
