/*
 * Builds the virtual platform that a job runs on: disk images, firmware environment, platform
 * components, PCI bus and NVMe controllers, in that order, since later steps use what earlier ones
 * made. The constructor copies each controller's options into a slot, PrepareDisks adds the slot's
 * disk paths, and then either the in-process model or a QEMU process serves those images. Both
 * backends describe commands to the caller's sink as CommandRecord values, tagged with the
 * controller's index. AddArrivals puts further functions on the bus after construction. Failures
 * detected here are thrown as BootError.
 */
#include "tools/nvmebus/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/security_personality.h"
#include "sim/qemu/qemu_backend.h"
#include "tools/nvmebus/boot_run.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/real_time_pacer.h"

namespace nvmebus {
namespace {

// EUI-64 of namespace `nsid` of controller `index`: reads "NVMEBUS" then
// the two numbers, so every namespace of a run has its own.
uint64_t Eui64For(size_t index, uint32_t nsid) {
  // The controller index fills bits 16 to 23 and the nsid the low 16 bits: index 1 with nsid 2
  // gives 0x4E564D4500010002.
  return 0x4E564D4500000000ull | (uint64_t{index & 0xFF} << 16) | (nsid & 0xFFFF);
}

// A serial given by the user wins. Otherwise the one-based position is used, padded to four
// digits, so index 0 gives "NVMEBUS0001".
std::string SerialFor(const ControllerOptions &c, size_t index) {
  if (!c.serial.empty()) return c.serial;
  char serial[32];
  std::snprintf(serial, sizeof(serial), "NVMEBUS%04zu", index + 1);
  return serial;
}

// Checks that a user's disk image can be read and holds at least one block.
void CheckDisk(const std::string &path, uint32_t block_bytes) {
  // Opening the file, rather than just looking it up, also proves that this process may read it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BootError("cannot read disk image " + path + ": " + std::strerror(errno));
  struct stat st{};
  // The result is kept in a variable so that the descriptor is closed before either of the throws
  // below.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stat_ok || !S_ISREG(st.st_mode)) throw BootError("disk image " + path + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) < block_bytes)
    throw BootError("disk image " + path + " holds " + std::to_string(st.st_size) +
                    " bytes, less than one " + std::to_string(block_bytes) + "-byte block");
}

// The options a QEMU controller cannot follow.
void CheckQemuOptions(const ControllerOptions &c) {
  // Model and firmware have no unset state, so they are compared with default options; giving the
  // default value explicitly therefore passes. The optional numbers are tested for presence, so
  // even a value of 0 is refused.
  const ControllerOptions defaults;
  std::vector<std::string> refused;
  if (!c.faults.empty()) refused.push_back("--fault");
  if (c.parallel_commands) refused.push_back("--parallel");
  if (c.version) refused.push_back("--version");
  if (c.mqes) refused.push_back("--mqes");
  if (c.dstrd) refused.push_back("--dstrd");
  if (c.timeout) refused.push_back("--to");
  if (c.mpsmin) refused.push_back("--mpsmin");
  if (c.hmb_pages) refused.push_back("--hmb");
  if (c.hmb_min_pages) refused.push_back("--hmmin");
  if (c.rtd3e) refused.push_back("--rtd3e");
  if (c.shutdown_delay_ms) refused.push_back("--shutdown-delay");
  if (!c.marker_saveable) refused.push_back("--marker-not-saveable");
  if (c.nssrs) refused.push_back("--nssrs");
  if (!c.security) refused.push_back("--no-security");
  if (!c.security_personality.empty()) refused.push_back("--security");
  if (c.model != defaults.model) refused.push_back("--model");
  if (c.firmware != defaults.firmware) refused.push_back("--firmware");
  if (refused.empty()) return;
  std::string list;
  // All refused options are gathered first, so one message names them together, such as "--mqes,
  // --dstrd: not available with --qemu".
  for (const std::string &r : refused) list += (list.empty() ? "" : ", ") + r;
  throw BootError(list + ": not available with --qemu (QEMU's controller takes only disks, formats, --mdts and "
                         "--serial)");
}

// Translates one slot into the model's configuration; an option that was not given leaves the
// model's default in place. PrepareDisks must have run, because the namespace loop reads one disk
// path per namespace.
sim::nvme::ControllerConfig ModelConfig(const ControllerSlot &slot, size_t index) {
  const ControllerOptions &c = slot.options;
  sim::nvme::ControllerConfig config;
  config.model = c.model;
  config.serial = SerialFor(c, index);
  config.firmware = c.firmware;
  if (c.mdts) config.mdts = *c.mdts;
  // Latency and transfer rate are set only together with parallelism, so a run without the option
  // keeps the model's default timing.
  if (c.parallel_commands) {
    config.parallel_commands = *c.parallel_commands;
    config.io_latency_us = 80;
    config.bytes_per_us = 3200;
  }
  if (c.version) config.version = *c.version;
  if (c.mqes) config.mqes = *c.mqes;
  if (c.dstrd) config.dstrd = *c.dstrd;
  if (c.timeout) config.to = *c.timeout;
  if (c.mpsmin) config.mpsmin = *c.mpsmin;
  // One number sets both the preferred and the minimum size; the separate minimum must be applied
  // afterwards to win. Preferred 64 with minimum 16 ends as hmpre 64 and hmmin 16.
  if (c.hmb_pages) {
    config.hmpre = *c.hmb_pages;
    config.hmmin = *c.hmb_pages;
  }
  if (c.hmb_min_pages) config.hmmin = *c.hmb_min_pages;
  if (c.rtd3e) config.rtd3e = *c.rtd3e;
  if (c.shutdown_delay_ms) config.shutdown_delay_ms = *c.shutdown_delay_ms;
  config.spm_saveable = c.marker_saveable;
  config.nssrs = c.nssrs;
  if (!c.security_personality.empty()) sim::nvme::ApplySecurityPersonality(c.security_personality, &config);
  // Cleared after the personality is applied, so switching security off wins whatever the
  // personality put in OACS.
  if (!c.security) config.oacs = static_cast<uint16_t>(config.oacs & ~NVME_OACS_SECURITY);
  config.cntlid = static_cast<uint16_t>(index + 1);
  // Faults come after the plain options and override them: kSlowShutdown replaces a shutdown delay
  // the user asked for.
  for (ControllerFault f : c.faults) {
    switch (f) {
      case ControllerFault::kNeverReady: config.never_ready = true; break;
      case ControllerFault::kReadyLate: config.ready_delay_ms = 3000; break;
      case ControllerFault::kSlowShutdown: config.shutdown_delay_ms = 2000; break;
      default: break;  // command faults are injected once the controller exists
    }
  }
  // Starts from an empty list so that entry i of the options is exactly nsid i + 1.
  config.namespaces.clear();
  for (size_t i = 0; i < c.namespaces.size(); ++i) {
    const NamespaceFormat &f = c.namespaces[i].format;
    sim::nvme::NamespaceConfig ns;
    ns.nsid = static_cast<uint32_t>(i + 1);
    ns.blocks = 0;  // the disk file's size
    ns.eui64 = Eui64For(index, ns.nsid);
    ns.formats = sim::nvme::StandardLbaFormats();
    // 0xFF means "no match yet". The loop looks for a standard format with the same data and
    // metadata sizes.
    ns.format_index = 0xFF;
    for (size_t k = 0; k < ns.formats.size(); ++k)
      if (ns.formats[k].data_bytes == f.data_bytes && ns.formats[k].metadata_bytes == f.metadata_bytes)
        ns.format_index = static_cast<uint8_t>(k);
    // A format outside the standard list is appended and selected by its new last index: after
    // five standard formats it would be index 5.
    if (ns.format_index == 0xFF) {
      ns.formats.push_back(sim::nvme::LbaFormat{f.data_bytes, f.metadata_bytes, 0});
      ns.format_index = static_cast<uint8_t>(ns.formats.size() - 1);
    }
    ns.extended = f.extended;
    ns.pi_type = f.pi_type;
    ns.pi_first = f.pi_first;
    ns.image_path = slot.disk_paths[i];
    ns.image_read_only = !c.namespaces[i].disk_path.empty();  // never change a user's disk
    config.namespaces.push_back(ns);
  }
  return config;
}

// Handles the faults that act on single commands and so need a live controller; the faults that
// ModelConfig turned into settings fall through to the default case. Each rule names the queue
// kind because opcodes are numbered per kind: 02h is Read on an I/O queue but Get Log Page on the
// admin queue.
void InjectCommandFaults(sim::nvme::Controller &model, const ControllerOptions &c) {
  using sim::nvme::Fault;
  using sim::nvme::FaultKind;
  using sim::nvme::QueueKind;
  for (ControllerFault f : c.faults) {
    switch (f) {
      case ControllerFault::kFatalIdentify:
        model.InjectFault(Fault::OnOpcode(FaultKind::kFatalStatus, QueueKind::kAdmin, NVME_ADMIN_IDENTIFY));
        break;
      case ControllerFault::kDropIdentify:
        model.InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_IDENTIFY));
        break;
      case ControllerFault::kFailRead:
        model.InjectFault(
            Fault::StatusOpcode(QueueKind::kIo, NVME_IO_READ, NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ, -1));
        break;
      case ControllerFault::kCorruptRead:
        model.InjectFault(Fault::OnOpcode(FaultKind::kCorruptData, QueueKind::kIo, NVME_IO_READ, -1));
        break;
      case ControllerFault::kCorruptWrite:
        model.InjectFault(Fault::OnOpcode(FaultKind::kCorruptData, QueueKind::kIo, NVME_IO_WRITE, -1));
        break;
      default: break;
    }
  }
}

CommandRecord FromTrace(const sim::nvme::TraceEntry &e, size_t controller) {
  CommandRecord c;
  c.controller = controller;
  c.sqid = e.sqid;
  c.cid = e.cid;
  c.opcode = e.opcode;
  c.opcode_name = e.opcode_name;
  c.nsid = e.nsid;
  c.cdw10 = e.dwords[10];
  c.data_length = e.data_length;
  c.completed = e.completed;
  c.status = e.status;
  // An entry is reported at submission too, when there is no status yet; the name then stays
  // empty, or says "(dropped)" if the model discarded the command.
  c.status_name = e.completed ? e.status_name : (e.dropped ? "(dropped)" : "");
  c.dw0 = e.dw0;
  return c;
}

}  // namespace

// The options are checked for every controller before the first temporary file or QEMU process is
// created, so an unusable combination fails early and leaves nothing behind.
Platform::Platform(const BootOptions &options, CommandSink sink) : backend(options.backend) {
  if (options.controllers.empty()) throw BootError("no controller to put on the bus");
  for (const ControllerOptions &c : options.controllers) {
    if (c.namespaces.empty()) throw BootError("a controller needs at least one namespace");
    if (options.backend == BackendKind::kQemu) CheckQemuOptions(c);
    ControllerSlot slot;
    slot.options = c;
    controllers.push_back(std::move(slot));
  }
  // Must precede both backends: StartQemu and ModelConfig each take the image paths from the
  // slots.
  PrepareDisks(options);
  if (options.backend == BackendKind::kQemu) {
    // StartQemu also creates env, on top of the QEMU guest's memory, which is why only the other
    // branch creates one here.
    StartQemu(options, sink);
  } else {
    env = std::make_unique<host::FirmwareEnvironment>();
  }
  // The platform components the driver's boot-time duties talk to.
  status_code = std::make_unique<host::StatusCodeComponent>();
  reset_notification = std::make_unique<host::ResetNotificationComponent>();
  smm = std::make_unique<host::SmmCommunicationComponent>();
  legacy_disks = std::make_unique<host::LegacyDiskServiceComponent>();
  EFI_BOOT_SERVICES *bs = env->BootServices();
  for (host::PlatformComponent *component :
       {static_cast<host::PlatformComponent *>(status_code.get()), static_cast<host::PlatformComponent *>(reset_notification.get()),
        static_cast<host::PlatformComponent *>(smm.get()), static_cast<host::PlatformComponent *>(legacy_disks.get())}) {
    const EFI_STATUS status = component->Install(bs);
    if (EFI_ERROR(status)) throw BootError("installing a platform component failed");
  }
  bus = std::make_unique<host::PciPlatform>(*env);
  sequence = std::make_unique<host::BootSequence>(*env);
  if (options.backend == BackendKind::kModel) {
    AddModelControllers(sink);
  } else {
    // QEMU's controllers go on the bus, each behind the command tracer.
    std::vector<std::unique_ptr<sim::qemu::QemuPciBackend>> backends;
    // QEMU errors are rethrown as BootError, the one type main catches.
    try {
      backends = sim::qemu::MakeNvmeBackends(*qemu, bus->host_memory());
    } catch (const sim::qemu::QemuError &e) {
      throw BootError(std::string("QEMU's controller: ") + e.what());
    }
    // Backend i is paired with slot i, so this relies on the backends coming back in the order in
    // which StartQemu listed the controllers.
    for (size_t i = 0; i < backends.size(); ++i) {
      auto tracer = std::make_unique<QemuCommandTracer>(std::move(backends[i]), bus->host_memory(), sink);
      tracer->set_controller_index(i);
      // The bus takes ownership of the tracer, so a plain pointer is taken before the move. The
      // slot keeps it for ReadRegister and must not delete it.
      QemuCommandTracer *raw = tracer.get();
      std::string error;
      controllers[i].record = bus->AddBackend(std::move(tracer), &error);
      if (controllers[i].record == nullptr) throw BootError("putting QEMU's controller on the bus failed: " + error);
      controllers[i].qemu = raw;
    }
  }
}

// Destroying generated_disks deletes the generated images, so their paths are good only while the
// Platform lives. A user's own disks are not in that list and stay.
Platform::~Platform() = default;

// Adds functions to a bus that already exists, as a hot-plug would. Arrivals are kept in
// `arrived`, which holds their records and hooks.
void Platform::AddArrivals(const BootOptions &options) {
  if (options.arrivals.empty()) return;
  if (options.backend == BackendKind::kQemu) throw BootError("arriving functions need the model backend");
  EFI_BOOT_SERVICES *bs = env->BootServices();
  // Notifications at TPL_CALLBACK wait until the level is restored, so code that reacts to a new
  // handle runs after the function's hook is installed too.
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  std::string error;
  for (const ArrivalOptions &a : options.arrivals) {
    ArrivedFunction f;
    if (a.nvme_model) {
      sim::nvme::ControllerConfig config;
      // The number counts all arrivals so far, not just NVMe ones: an NVMe controller that follows
      // one generic function gets "NVMEBUSLATE2".
      config.serial = "NVMEBUSLATE" + std::to_string(arrived.size() + 1);
      f.what = "NVMe controller";
      f.record = bus->AddNvmeController(config, {}, &error);
    } else {
      sim::GenericPciConfig config;
      // The class code is three bytes and each cast keeps the lowest one: 0x010802 splits into
      // base class 01, subclass 08 and interface 02.
      config.identity.base_class = static_cast<uint8_t>(a.class_code >> 16);
      config.identity.sub_class = static_cast<uint8_t>(a.class_code >> 8);
      config.identity.prog_if = static_cast<uint8_t>(a.class_code);
      f.what = "class " + sim::HexText(a.class_code);
      f.record = bus->AddGenericFunction(config, {}, &error);
    }
    if (f.record == nullptr) {
      // An empty error string means success after the loop, so a failure that came without text
      // must be given some here.
      if (error.empty()) error = f.what + " could not be put on the bus";
      break;
    }
    if (options.pci_hook) {
      f.hook = std::make_unique<host::PciDeviceHookComponent>();
      if (EFI_ERROR(f.hook->InstallOn(bs, f.record->handle()))) {
        error = "installing the PCI device hook failed";
        break;
      }
    }
    arrived.push_back(std::move(f));
  }
  // The loop leaves by break instead of throwing, so the level is lowered again on failure as
  // well, before the error is raised.
  bs->RestoreTPL(old);
  if (!error.empty()) throw BootError("arriving function: " + error);
}

// Gives each slot one disk path per namespace, in nsid order, and a line of text describing it.
void Platform::PrepareDisks(const BootOptions &options) {
  uint32_t disk_number = 0;
  for (size_t ci = 0; ci < controllers.size(); ++ci) {
    ControllerSlot &slot = controllers[ci];
    for (size_t ni = 0; ni < slot.options.namespaces.size(); ++ni) {
      const NamespaceOptions &ns = slot.options.namespaces[ni];
      const NamespaceFormat &f = ns.format;
      std::string line = "nsid " + std::to_string(ni + 1) + ": format " + FormatName(f) + ", ";
      // Counts namespaces across all controllers, including those with a user's disk. With two
      // namespaces per controller, the second controller starts at disk 3, so generated disks get
      // different identifiers.
      ++disk_number;
      if (!ns.disk_path.empty()) {
        CheckDisk(ns.disk_path, f.data_bytes);
        slot.disk_paths.push_back(ns.disk_path);
        line += "disk " + ns.disk_path;
      } else {
        // QEMU keeps the metadata of every block after the data area of
        // the image (the file grows by it); the model keeps it in memory.
        const uint64_t per_block = f.data_bytes + (options.backend == BackendKind::kQemu ? f.metadata_bytes : 0);
        // Rounds down to whole blocks. For 4 MiB in 4096-byte blocks with 8 bytes of metadata this
        // is 1024 blocks; under QEMU the file takes 1024 * 4104 = 4202496 bytes, of which the
        // first 4194304 are data.
        const uint64_t blocks = slot.options.generated_bytes / f.data_bytes;
        DiskImage disk;
        try {
          disk = slot.options.generate_mbr ? GenerateMbrDisk(blocks * f.data_bytes, f.data_bytes, disk_number)
                                           : GenerateDisk(blocks * f.data_bytes, f.data_bytes, disk_number);
        } catch (const std::invalid_argument &e) {
          throw BootError(e.what());
        }
        try {
          auto file = std::make_unique<TemporaryFile>("nvmebus-disk");
          file->Write(disk, blocks * per_block);
          // The path is copied before the move empties `file`. generated_disks must then hold the
          // object, since its destructor would otherwise delete the image at the end of this
          // block.
          slot.disk_paths.push_back(file->path());
          generated_disks.push_back(std::move(file));
        } catch (const std::runtime_error &e) {
          throw BootError(e.what());
        }
        line += "generated " + SizeText(disk.bytes) + (slot.options.generate_mbr ? " disk (MBR)" : " disk (GPT)");
      }
      slot.configured.push_back(line);
    }
  }
}

void Platform::AddModelControllers(CommandSink &sink) {
  for (size_t i = 0; i < controllers.size(); ++i) {
    ControllerSlot &slot = controllers[i];
    std::string error;
    slot.record = bus->AddNvmeController(ModelConfig(slot, i), {}, &error);
    if (slot.record == nullptr) throw BootError("controller " + std::to_string(i) + ": " + error);
    slot.model = slot.record->nvme();
    InjectCommandFaults(*slot.model, slot.options);
    for (ControllerFault f : slot.options.faults) slot.configured.push_back(std::string("fault ") + FaultName(f));
    // The callback outlives this call, so it captures its own copy of the sink, and the index by
    // value. An empty sink is allowed and is checked on each event.
    CommandSink copy = sink;
    slot.model->trace().SetCallback([copy, i](sim::nvme::TraceEvent event, const sim::nvme::TraceEntry &entry) {
      if (copy) copy(FromTrace(entry, i), event == sim::nvme::TraceEvent::kCompleted);
    });
  }
}

// Describes every slot to QEMU, starts the process and then builds the firmware environment on its
// guest memory, which exists only once the start has succeeded.
void Platform::StartQemu(const BootOptions &options, CommandSink &) {
  sim::qemu::QemuConfig config;
  config.executable = options.qemu_executable;
  config.controllers.clear();
  for (size_t i = 0; i < controllers.size(); ++i) {
    const ControllerSlot &slot = controllers[i];
    sim::qemu::QemuController qc;
    qc.serial = SerialFor(slot.options, i);
    qc.mdts = slot.options.mdts;
    qc.namespace_devices = true;
    qc.namespaces.clear();
    for (size_t n = 0; n < slot.options.namespaces.size(); ++n) {
      const NamespaceFormat &f = slot.options.namespaces[n].format;
      sim::qemu::QemuNamespace qn;
      qn.nsid = static_cast<uint32_t>(n + 1);
      qn.image_path = slot.disk_paths[n];
      qn.logical_block_size = f.data_bytes;
      qn.ms = f.metadata_bytes;
      qn.mset = f.extended;
      qn.pi = f.pi_type;
      // The same function as for the model, so a namespace has the same EUI-64 on either backend.
      qn.eui64 = Eui64For(i, qn.nsid);
      qc.namespaces.push_back(qn);
    }
    config.controllers.push_back(qc);
  }
  try {
    // The two handlers keep an unavailable QEMU apart from one that failed to start: the first
    // becomes QemuMissing, which callers can catch separately or as a BootError.
    qemu = sim::qemu::QemuProcess::Start(config);
  } catch (const sim::qemu::QemuUnavailable &e) {
    throw QemuMissing(std::string("QEMU is not available: ") + e.what());
  } catch (const sim::qemu::QemuError &e) {
    throw BootError(std::string("QEMU did not start: ") + e.what());
  }
  env = std::make_unique<host::FirmwareEnvironment>(
      host::EnvironmentOptions{qemu->guest_ram(), static_cast<size_t>(qemu->guest_ram_bytes()), 0});
  // The pacer works on env's clock, so it can only be made after env. The model backend has none.
  pacer = std::make_unique<RealTimePacer>(env->clock());
}

// The model answers just CC (0x14) and CSTS (0x1C) and ignores the size; QEMU reads any offset
// from BAR 0. Zero is also the answer for other model offsets, a failed read or a slot without a
// controller, so callers cannot tell these from a register that holds zero.
uint64_t Platform::ReadRegister(const ControllerSlot &slot, uint64_t offset, unsigned size) const {
  uint64_t value = 0;
  if (slot.model != nullptr) {
    if (offset == 0x14) return slot.model->cc();
    if (offset == 0x1C) return slot.model->csts();
    return 0;
  }
  if (slot.qemu != nullptr && slot.qemu->inner().BarRead(0, offset, size, &value) == EFI_SUCCESS) return value;
  return 0;
}

}  // namespace nvmebus
