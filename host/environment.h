// The firmware environment: one EFI_SYSTEM_TABLE whose boot and runtime
// services are host functions, with the state behind them (handle database,
// events and TPL, memory, virtual time and processor, variables) and the
// images it has loaded. One environment per test: nothing is shared
// between two environments, and only one may be alive at a time in a
// process, because the EFIAPI service thunks have no context argument and
// find their environment through Current(). Constructing a second one while
// another lives throws std::logic_error.
//
// The same table serves the statically linked driver (StartLinkedDriver)
// and a PE image loaded into the process (LoadImageFile). Images stay
// mapped until the environment is destroyed, so interfaces an image
// installed never point into unmapped memory.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/protocol/loaded_image.h"
#include "efi/runtime_services.h"
#include "efi/system_table.h"
#include "host/console.h"
#include "host/driver_model.h"
#include "host/events.h"
#include "host/handle_database.h"
#include "host/legacy_ports.h"
#include "host/memory.h"
#include "host/partition_driver.h"
#include "host/service_faults.h"
#include "host/variables.h"
#include "host/virtual_cpu.h"
#include "sim/clock.h"

namespace host {

class LoadedImage;

struct EnvironmentOptions {
  // Null: the environment's Memory maps an arena of its own. Otherwise the
  // arena is this external memory (for example a device's guest RAM) and
  // arena_bus_base is its bus address.
  void *arena_base = nullptr;
  size_t arena_bytes = 256 << 20;
  uint64_t arena_bus_base = 0;
};

// A reset requested through the ResetSystem runtime service.
struct ResetRequest {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;
};

// How an application's StartImage ended.
enum class ApplicationEndKind : uint8_t {
  kReturned,  // its entry point returned
  kExit,      // it called Exit
  kReset,     // it called ResetSystem
  kStopped,   // the platform stopped it (StopApplication)
};

struct ApplicationEnd {
  ApplicationEndKind kind = ApplicationEndKind::kReturned;
  EFI_STATUS status = EFI_SUCCESS;  // returned, given to Exit, or given to ResetSystem
  std::u16string exit_data;         // Exit's data, up to its first null
  EFI_RESET_TYPE reset_type = EfiResetCold;
  std::string stop_reason;
};

class FirmwareEnvironment {
 public:
  using EntryPoint = EFI_IMAGE_ENTRY_POINT;
  // What ResetSystem does. The default signals EFI_EVENT_GROUP_RESET_SYSTEM;
  // the platform's reset behaviour replaces it. Either way ResetSystem
  // returns to its caller instead of resetting.
  using ResetHandler = std::function<void(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *)>;

  explicit FirmwareEnvironment(const EnvironmentOptions &options = {});
  ~FirmwareEnvironment();
  FirmwareEnvironment(const FirmwareEnvironment &) = delete;
  FirmwareEnvironment &operator=(const FirmwareEnvironment &) = delete;

  // The live environment, or null.
  static FirmwareEnvironment *Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }

  sim::VirtualClock &clock() { return clock_; }
  Memory &memory() { return memory_; }
  VirtualCpu &cpu() { return cpu_; }
  VariableStore &variables() { return variables_; }
  HandleDatabase &handles() { return handles_; }
  EventService &events() { return events_; }
  DriverModel &driver_model() { return driver_model_; }
  ServiceFaults &faults() { return faults_; }

  // Signals an event group (ready to boot, End of DXE, ...) as the platform
  // would: every notify-signal member is queued and runs now, in TPL order.
  void SignalEventGroup(const EFI_GUID &group);

  // Loads a driver image from a file (or from bytes), installs
  // EFI_LOADED_IMAGE_PROTOCOL on a new image handle, and calls its entry
  // point with this environment's system table. Returns the entry point's
  // status; *image_handle is set whenever the image was loaded (an image
  // whose entry point fails is unloaded again, as by StartImage). A file that
  // cannot be read or an image the loader refuses gives EFI_LOAD_ERROR with
  // the reason in last_load_error().
  EFI_STATUS LoadImageFile(const std::string &path, EFI_HANDLE *image_handle);
  EFI_STATUS LoadImageBytes(std::span<const uint8_t> bytes, EFI_HANDLE *image_handle);
  const std::string &last_load_error() const { return last_load_error_; }
  // Same for a driver linked into the test: a new image handle, then entry.
  EFI_STATUS StartLinkedDriver(EntryPoint entry, EFI_HANDLE *image_handle);

  // Image handles created so far, in order, and the image behind one (null
  // for a linked driver).
  std::vector<EFI_HANDLE> ImageHandles() const;
  const LoadedImage *ImageOf(EFI_HANDLE image_handle) const;

  // The LoadImage / StartImage / UnloadImage boot services. LoadImage
  // takes drivers and applications from memory (`source`). An application
  // is placed in EfiLoaderCode pages; its Loaded Image protocol names the
  // handle of the device part of `path` as DeviceHandle and the rest as
  // FilePath, and the whole path is its Loaded Image Device Path. The
  // first application to load brings up the console.
  EFI_STATUS LoadImageService(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                              const void *source, UINTN source_size, EFI_HANDLE *image_handle);
  // Runs the image's entry point. It ends when the entry point returns or
  // the image calls Exit (then StartImage returns Exit's status and data);
  // an application also ends when it calls ResetSystem (StartImage returns
  // EFI_SUCCESS, the reset is recorded but not carried out: the platform
  // goes on with its own reset) or when the platform stops it. While an
  // application runs, its `in`/`out` instructions reach the legacy timer
  // ports. An application is unloaded when it ends; its memory stays
  // allocated as it left it.
  EFI_STATUS StartImageService(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
  EFI_STATUS UnloadImageService(EFI_HANDLE image_handle);
  // The Exit service: accepted only for the image whose StartImage is the
  // innermost one running. Records the end; LeaveImage then jumps there.
  EFI_STATUS ExitService(EFI_HANDLE image_handle, EFI_STATUS status, UINTN exit_data_size, CHAR16 *exit_data);
  // Returns to the innermost running StartImage with the end recorded by
  // ExitService, ResetSystem or StopApplication. Called only from the
  // service thunks, outside any host frame that holds resources.
  [[noreturn]] void LeaveImage();
  // True while an application's StartImage is running.
  bool application_running() const;
  // Ends the running application (kStopped, with `reason`) by a jump back
  // to its StartImage. Only from a frame with nothing to release: a
  // service's outermost frame, or a signal that interrupted the
  // application's own code.
  [[noreturn]] void StopApplication(const std::string &reason);
  // How the last application ended.
  const ApplicationEnd &last_application_end() const { return last_application_end_; }

  // The console (created and installed on first use) and the legacy timer
  // ports.
  Console &console();
  LegacyPorts &legacy_ports() { return legacy_ports_; }
  // Installs the firmware's partition driver (Disk I/O and partition child
  // handles on every whole-disk Block I/O device it is connected to);
  // later ConnectController calls use it.
  EFI_STATUS InstallPartitionDriver();

  // Memory map and ExitBootServices. The map key changes with every
  // allocation and free. ExitBootServices signals the exit-boot-services
  // group; afterwards every boot service is refused (EFI_UNSUPPORTED, and a
  // fault is recorded) while the runtime services go on working.
  EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          UINT32 *descriptor_version);
  UINTN MemoryMapKey() const;
  EFI_STATUS ExitBootServices(EFI_HANDLE image_handle, UINTN map_key);
  // Convenience for tests and the boot walk: ExitBootServices with the
  // current map key.
  EFI_STATUS ExitBootServicesNow(EFI_HANDLE image_handle);
  bool boot_services_exited() const { return boot_services_exited_; }
  // True while the notifications of the exit-boot-services group run. A
  // service that allocates, frees or maps asks this first: inside one it
  // records the call as a fault and returns true (the call is refused).
  bool in_exit_boot_services_notifications() const { return exit_notifications_running_; }
  bool RefuseInExitBootServicesNotification(const char *service) noexcept;

  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);

  // ResetSystem.
  void SetResetHandler(ResetHandler handler) { reset_handler_ = std::move(handler); }
  // Returns true when the reset ends a running application: then it is
  // recorded (in resets() and the application's end) and the handler is not
  // called, and the caller leaves through LeaveImage.
  bool ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void *data);
  const std::vector<ResetRequest> &resets() const { return resets_; }

  uint64_t NextMonotonicCount() { return ++monotonic_count_; }
  uint32_t NextHighMonotonicCount() { return ++high_monotonic_count_; }

  // Recomputes the CRC32 of the three table headers.
  void UpdateTableChecksums();

 private:
  struct Image;
  struct ImageRun;

  EFI_STATUS CreateImageHandle(std::unique_ptr<LoadedImage> image, EntryPoint linked_entry, EFI_HANDLE parent,
                               EFI_HANDLE *image_handle);
  Image *FindImage(EFI_HANDLE handle) const;
  // Runs the exit-boot-services notifications with the rule above on.
  void SignalExitBootServicesGroup();
  EFI_STATUS StartImage(Image &image, UINTN *exit_data_size = nullptr, CHAR16 **exit_data = nullptr);
  void RunEntry(ImageRun &run);
  void UnloadApplication(Image &image);
  // As a DXE core does with an image whose entry point failed: closes the
  // opens it holds, takes its loaded-image protocol away and marks it
  // unloaded. A protocol it left on its handle, or an interface or event
  // notification inside its memory, is recorded.
  void UnloadFailedImage(Image &image);

  // Holds the one-environment slot from first to last member, also when a
  // member's constructor fails.
  struct CurrentSlot {
    explicit CurrentSlot(FirmwareEnvironment *self);
    ~CurrentSlot();
    CurrentSlot(const CurrentSlot &) = delete;
    CurrentSlot &operator=(const CurrentSlot &) = delete;
  };

  // Declared in dependency order: later members use earlier ones.
  CurrentSlot slot_;
  sim::VirtualClock clock_;
  ServiceFaults faults_;
  Memory memory_;
  VirtualCpu cpu_;
  VariableStore variables_;
  EventService events_;
  DriverModel driver_model_;
  HandleDatabase handles_;
  LegacyPorts legacy_ports_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<PartitionDriver> partition_driver_;

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables_;

  std::vector<std::unique_ptr<Image>> images_;
  std::vector<ImageRun *> runs_;  // StartImage calls in progress, innermost last
  ApplicationEnd last_application_end_;
  std::string last_load_error_;
  bool boot_services_exited_ = false;
  bool exit_notifications_running_ = false;
  ResetHandler reset_handler_;
  std::vector<ResetRequest> resets_;
  uint64_t monotonic_count_ = 0;
  uint32_t high_monotonic_count_ = 0;
};

}  // namespace host
