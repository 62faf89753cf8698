// The virtual platform of one `nvmebus boot`: the disks, QEMU (when asked
// for), the firmware environment with the platform components the driver's
// later duties report to, the PCI bus with the controllers, and the boot
// walk. Members are declared in the order they must be built; they are
// destroyed in reverse, so the bus (and with it the driver's controllers)
// goes before the environment, and QEMU and the disk files go last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/boot_sequence.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "host/components/legacy_disk_service.h"
#include "host/components/pci_device_hook.h"
#include "host/components/reset_notification.h"
#include "host/components/smm_communication.h"
#include "host/components/status_code.h"
#include "sim/qemu/qemu_process.h"
#include "tools/nvmebus/platform/boot_options.h"
#include "tools/nvmebus/platform/disk_image.h"
#include "tools/nvmebus/platform/qemu_command_tracer.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

class RealTimePacer;

struct ControllerSlot {
  ControllerOptions options;
  std::vector<std::string> disk_paths;  // one per namespace
  std::vector<std::string> configured;  // what was asked for, for the report
  host::PciFunctionRecord *record = nullptr;
  sim::nvme::Controller *model = nullptr;      // model controllers
  QemuCommandTracer *qemu = nullptr;           // QEMU controllers
};

// A function that arrived after the driver loaded, with its hook.
struct ArrivedFunction {
  std::string what;  // "NVMe controller" or the class code
  host::PciFunctionRecord *record = nullptr;
  std::unique_ptr<host::PciDeviceHookComponent> hook;  // null without --pci-hook
};

struct Platform {
  using CommandSink = std::function<void(const CommandRecord &, bool completion)>;

  // Builds everything up to the controllers on the bus (the driver is not
  // loaded yet). Throws BootError (or QemuMissing).
  Platform(const BootOptions &options, CommandSink sink);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Reads a controller register of the function (model or QEMU); 0 when it
  // cannot be read.
  uint64_t ReadRegister(const ControllerSlot &slot, uint64_t offset, unsigned size) const;
  // Installs the arrivals all at once at TPL_CALLBACK, each with the PCI
  // device hook on its handle when asked, so that one run of any PCI I/O
  // notification sees them all. Throws BootError.
  void AddArrivals(const BootOptions &options);

  std::vector<std::unique_ptr<TemporaryFile>> generated_disks;
  std::unique_ptr<sim::qemu::QemuProcess> qemu;
  std::unique_ptr<host::FirmwareEnvironment> env;
  std::unique_ptr<RealTimePacer> pacer;
  std::unique_ptr<host::StatusCodeComponent> status_code;
  std::unique_ptr<host::ResetNotificationComponent> reset_notification;
  std::unique_ptr<host::SmmCommunicationComponent> smm;
  std::unique_ptr<host::LegacyDiskServiceComponent> legacy_disks;
  std::unique_ptr<host::PciPlatform> bus;
  std::unique_ptr<host::BootSequence> sequence;
  std::vector<ControllerSlot> controllers;
  std::vector<ArrivedFunction> arrived;  // goes before the bus: the hooks leave their handles first
  BackendKind backend = BackendKind::kModel;

 private:
  void PrepareDisks(const BootOptions &options);
  void AddModelControllers(CommandSink &sink);
  void StartQemu(const BootOptions &options, CommandSink &sink);
};

}  // namespace nvmebus
