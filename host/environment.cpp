#include "host/environment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "efi/event_groups.h"
#include "host/crc32.h"
#include "host/device_path_walk.h"
#include "host/pe_loader.h"
#include "host/service_tables.h"

namespace host {

namespace {

// Written by CurrentSlot alone. It is a plain pointer without a lock, so environments must be
// created and destroyed without a race between threads.
FirmwareEnvironment *g_current = nullptr;

constexpr char16_t kFirmwareVendor[] = u"nvmebus host firmware";
constexpr UINT32 kFirmwareRevision = 0x00010000;
// Memory map descriptors are reported larger than the structure, as
// firmware does, so that a caller stepping by sizeof is caught.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace

struct FirmwareEnvironment::Image {
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<LoadedImage> loaded;  // null for a linked driver
  EntryPoint linked_entry = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL protocol{};
  std::vector<uint8_t> file_path;    // FilePath's nodes and end node
  std::vector<uint8_t> device_path;  // the Loaded Image Device Path, when given
  bool started = false;
  bool unloaded = false;
  bool application() const { return loaded != nullptr && loaded->IsApplication(); }
};

// One StartImage in progress: where Exit, ResetSystem and StopApplication
// return to, and what they recorded.
struct FirmwareEnvironment::ImageRun {
  Image *image = nullptr;
  sigjmp_buf jump;
  ApplicationEnd end;
  UINTN exit_data_size = 0;
  CHAR16 *exit_data = nullptr;
};

FirmwareEnvironment *FirmwareEnvironment::Current() { return g_current; }

// The slot is the first member, so a second environment is turned away before any of its other
// members exist. The throw leaves the pointer to the living environment untouched, because the
// destructor of a slot that was not fully constructed does not run.
FirmwareEnvironment::CurrentSlot::CurrentSlot(FirmwareEnvironment *self) {
  if (g_current != nullptr)
    throw std::logic_error("a FirmwareEnvironment is already alive: only one may exist at a time");
  g_current = self;
}

// The first member is destroyed last, so Current() still answers while the other members are torn
// down.
FirmwareEnvironment::CurrentSlot::~CurrentSlot() { g_current = nullptr; }

FirmwareEnvironment::FirmwareEnvironment(const EnvironmentOptions &options)
    : slot_(this),
      memory_(options.arena_base, options.arena_bytes, options.arena_bus_base),
      cpu_(clock_),
      events_(clock_, faults_),
      driver_model_(*this),
      handles_(*this),
      legacy_ports_(clock_) {
  VirtualCpu::SetActive(&cpu_);
  // The timer interrupt: masked at TPL_HIGH_LEVEL, gone with the boot
  // services.
  cpu_.SetTimerInterrupt([this] {
    if (!boot_services_exited_ && events_.current_tpl() < TPL_HIGH_LEVEL) events_.ProcessTimers();
  });
  events_.SetCloseObserver([this](EFI_EVENT event) { handles_.EventClosed(event); });

  FillBootServices(&boot_services_);
  FillRuntimeServices(&runtime_services_);
  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.FirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  system_table_.FirmwareRevision = kFirmwareRevision;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.NumberOfTableEntries = 0;
  system_table_.ConfigurationTable = nullptr;
  UpdateTableChecksums();
}

FirmwareEnvironment::~FirmwareEnvironment() {
  cpu_.SetTimerInterrupt(nullptr);
  if (VirtualCpu::Active() == &cpu_) VirtualCpu::SetActive(nullptr);
}

void FirmwareEnvironment::UpdateTableChecksums() {
  // The checksum field lies inside the range being summed, so it has to be zero during the
  // calculation. HeaderSize must already be set, as it gives the number of bytes covered; for the
  // system table that is the whole structure, including its pointers.
  auto sum = [](auto *table) {
    table->Hdr.CRC32 = 0;
    table->Hdr.CRC32 = Crc32(table, table->Hdr.HeaderSize);
  };
  sum(&boot_services_);
  sum(&runtime_services_);
  // Adding or removing an entry can move the vector's storage, so the pointer is taken afresh each
  // time, before the system table is summed. An empty list is published as null.
  system_table_.NumberOfTableEntries = configuration_tables_.size();
  system_table_.ConfigurationTable = configuration_tables_.empty() ? nullptr : configuration_tables_.data();
  sum(&system_table_);
}

void FirmwareEnvironment::SignalEventGroup(const EFI_GUID &group) {
  if (group == EFI_EVENT_GROUP_EXIT_BOOT_SERVICES) {
    SignalExitBootServicesGroup();
    return;
  }
  events_.SignalGroup(group);
}

void FirmwareEnvironment::SignalExitBootServicesGroup() {
  // The core stops the platform timer before it signals the group: no
  // timer fires inside these notifications.
  const bool outer = exit_notifications_running_;
  const bool timer_was_stopped = events_.timer_stopped();
  exit_notifications_running_ = true;
  events_.SetTimerStopped(true);
  try {
    events_.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  } catch (...) {
    exit_notifications_running_ = outer;
    events_.SetTimerStopped(timer_was_stopped);
    throw;
  }
  exit_notifications_running_ = outer;
  events_.SetTimerStopped(timer_was_stopped);
}

bool FirmwareEnvironment::RefuseInExitBootServicesNotification(const char *service) noexcept {
  if (!exit_notifications_running_) return false;
  try {
    faults_.Record(service, "called from an ExitBootServices notification, which may not allocate, free or map");
  } catch (...) {
  }
  return true;
}

// ---- Images ----------------------------------------------------------------

FirmwareEnvironment::Image *FirmwareEnvironment::FindImage(EFI_HANDLE handle) const {
  // A null handle matches nothing. An unloaded image is treated like an unknown handle, so
  // services given its old handle refuse it.
  if (handle == nullptr) return nullptr;
  for (const auto &image : images_)
    if (image->handle == handle && !image->unloaded) return image.get();
  return nullptr;
}

// Callers pass either a mapped image or a linked entry point, and the other one null. If the
// protocol cannot be installed, the new record and its mapping are released on return and
// *image_handle is not written.
EFI_STATUS FirmwareEnvironment::CreateImageHandle(std::unique_ptr<LoadedImage> loaded, EntryPoint linked_entry,
                                                  EFI_HANDLE parent, EFI_HANDLE *image_handle) {
  auto image = std::make_unique<Image>();
  EFI_LOADED_IMAGE_PROTOCOL &p = image->protocol;
  p.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  p.ParentHandle = parent;
  p.SystemTable = &system_table_;
  p.ImageCodeType = EfiBootServicesCode;
  p.ImageDataType = EfiBootServicesData;
  if (loaded) {
    p.ImageBase = loaded->Base();
    p.ImageSize = loaded->Size();
  } else {
    // A linked driver has no mapping of its own, so the entry address stands in as the base and
    // the size is zero.
    p.ImageBase = reinterpret_cast<void *>(linked_entry);
    p.ImageSize = 0;
  }
  image->loaded = std::move(loaded);
  image->linked_entry = linked_entry;
  // A null handle asks the database to create a new one.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      handles_.InstallProtocolInterface(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &image->protocol);
  if (EFI_ERROR(status)) return status;
  image->handle = handle;
  // Moving the unique_ptr leaves the record at its address, so the interface pointer installed
  // above remains valid.
  images_.push_back(std::move(image));
  *image_handle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareEnvironment::StartImage(Image &image, UINTN *exit_data_size, CHAR16 **exit_data) {
  if (image.started) return EFI_INVALID_PARAMETER;
  image.started = true;
  const bool application = image.application();
  ImageRun run;
  run.image = &image;
  runs_.push_back(&run);
  {
    std::unique_ptr<PortTrap> trap;
    if (application) trap = std::make_unique<PortTrap>(legacy_ports_, memory_.arena_base(), memory_.arena_bytes());
    RunEntry(run);
  }
  runs_.pop_back();
  if (exit_data_size != nullptr) *exit_data_size = run.exit_data_size;
  if (exit_data != nullptr) *exit_data = run.exit_data;
  if (!application) {
    if (EFI_ERROR(run.end.status)) UnloadFailedImage(image);
    return run.end.status;
  }
  last_application_end_ = run.end;
  UnloadApplication(image);
  return run.end.kind == ApplicationEndKind::kReset ? EFI_SUCCESS : run.end.status;
}

// The jump point of Exit, ResetSystem and StopApplication: a frame of its
// own without locals, so that a jump back finds nothing changed.
void FirmwareEnvironment::RunEntry(ImageRun &run) {
  if (sigsetjmp(run.jump, 1) != 0) return;
  Image &image = *run.image;
  run.end.kind = ApplicationEndKind::kReturned;
  run.end.status = image.loaded ? image.loaded->CallEntry(image.handle, &system_table_)
                                : image.linked_entry(image.handle, &system_table_);
}

void FirmwareEnvironment::UnloadApplication(Image &image) {
  // The image's pages stay allocated until the environment ends: events or
  // interfaces it left behind must not point into freed memory.
  if (!image.device_path.empty())
    handles_.UninstallProtocolInterface(image.handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                        image.device_path.data());
  handles_.UninstallProtocolInterface(image.handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.protocol);
  image.unloaded = true;
}

bool FirmwareEnvironment::application_running() const { return !runs_.empty() && runs_.back()->image->application(); }

EFI_STATUS FirmwareEnvironment::ExitService(EFI_HANDLE image_handle, EFI_STATUS status, UINTN exit_data_size,
                                            CHAR16 *exit_data) {
  if (runs_.empty() || runs_.back()->image->handle != image_handle) return EFI_INVALID_PARAMETER;
  if (exit_data_size != 0 && exit_data == nullptr) return EFI_INVALID_PARAMETER;
  ImageRun &run = *runs_.back();
  run.end.kind = ApplicationEndKind::kExit;
  run.end.status = status;
  run.exit_data_size = exit_data_size;
  run.exit_data = exit_data_size != 0 ? exit_data : nullptr;
  run.end.exit_data.clear();
  for (UINTN i = 0; i < exit_data_size / sizeof(CHAR16) && exit_data[i] != 0; ++i)
    run.end.exit_data.push_back(exit_data[i]);
  return EFI_SUCCESS;
}

void FirmwareEnvironment::LeaveImage() {
  if (runs_.empty()) std::abort();  // only the thunks call this, after a recorded end
  siglongjmp(runs_.back()->jump, 1);
}

void FirmwareEnvironment::StopApplication(const std::string &reason) {
  if (!application_running()) std::abort();
  ImageRun &run = *runs_.back();
  run.end.kind = ApplicationEndKind::kStopped;
  run.end.status = EFI_ABORTED;
  run.end.stop_reason = reason;
  siglongjmp(run.jump, 1);
}

EFI_STATUS FirmwareEnvironment::InstallPartitionDriver() {
  if (partition_driver_) return EFI_ALREADY_STARTED;
  auto driver = std::make_unique<PartitionDriver>(*this);
  const EFI_STATUS status = driver->Install();
  if (!EFI_ERROR(status)) partition_driver_ = std::move(driver);
  return status;
}

Console &FirmwareEnvironment::console() {
  if (!console_) {
    console_ = std::make_unique<Console>(*this);
    const EFI_STATUS status = console_->Install();
    if (EFI_ERROR(status)) throw std::runtime_error("the console cannot be installed");
  }
  return *console_;
}

void FirmwareEnvironment::UnloadFailedImage(Image &image) {
  const EFI_HANDLE self = image.handle;
  for (EFI_HANDLE handle : handles_.Handles()) {
    for (const EFI_GUID &protocol : handles_.Protocols(handle)) {
      for (const OpenRecord &open : handles_.Opens(handle, protocol)) {
        if (open.agent == self) (void)handles_.CloseProtocol(handle, &protocol, open.agent, open.controller);
      }
    }
  }
  (void)handles_.UninstallProtocolInterface(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.protocol);
  image.unloaded = true;
  // What the image left behind would point into freed memory on a board.
  const auto *base = image.loaded ? static_cast<const uint8_t *>(image.loaded->Base()) : nullptr;
  const size_t size = image.loaded ? image.loaded->Size() : 0;
  auto inside = [&](const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return base != nullptr && b >= base && b < base + size;
  };
  for (EFI_HANDLE handle : handles_.Handles()) {
    for (const EFI_GUID &protocol : handles_.Protocols(handle)) {
      if (handle != self && !inside(handles_.Interface(handle, protocol))) continue;
      faults_.Record("StartImage", "the image whose entry point failed left protocol " + GuidText(protocol) +
                                       " installed" + (handle == self ? " on its own handle" : ""));
    }
  }
  for (EFI_EVENT event : events_.Events()) {
    const std::optional<EventInfo> info = events_.Info(event);
    if (info && inside(reinterpret_cast<const void *>(info->notify_function)))
      faults_.Record("StartImage", "the image whose entry point failed left an event with its notification");
  }
}

EFI_STATUS FirmwareEnvironment::LoadImageFile(const std::string &path, EFI_HANDLE *image_handle) {
  if (image_handle == nullptr) return EFI_INVALID_PARAMETER;
  last_load_error_.clear();
  // The host:: prefix is needed because the member function of the same name hides the free
  // function.
  std::unique_ptr<LoadedImage> loaded = host::LoadImageFile(path, &last_load_error_);
  if (!loaded) return EFI_LOAD_ERROR;
  EFI_STATUS status = CreateImageHandle(std::move(loaded), nullptr, nullptr, image_handle);
  if (EFI_ERROR(status)) return status;
  // The handle was registered just above, so the lookup finds a record. If the entry point fails,
  // the caller still has the handle and can unload the image.
  return StartImage(*FindImage(*image_handle));
}

EFI_STATUS FirmwareEnvironment::LoadImageBytes(std::span<const uint8_t> bytes, EFI_HANDLE *image_handle) {
  if (image_handle == nullptr) return EFI_INVALID_PARAMETER;
  last_load_error_.clear();
  std::unique_ptr<LoadedImage> loaded = LoadedImage::Load(bytes, &last_load_error_);
  if (!loaded) return EFI_LOAD_ERROR;
  EFI_STATUS status = CreateImageHandle(std::move(loaded), nullptr, nullptr, image_handle);
  if (EFI_ERROR(status)) return status;
  return StartImage(*FindImage(*image_handle));
}

EFI_STATUS FirmwareEnvironment::StartLinkedDriver(EntryPoint entry, EFI_HANDLE *image_handle) {
  if (entry == nullptr || image_handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CreateImageHandle(nullptr, entry, nullptr, image_handle);
  if (EFI_ERROR(status)) return status;
  return StartImage(*FindImage(*image_handle));
}

std::vector<EFI_HANDLE> FirmwareEnvironment::ImageHandles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &image : images_)
    if (!image->unloaded) out.push_back(image->handle);
  return out;
}

// Null has three causes here: an unknown handle, an unloaded image or a linked driver.
const LoadedImage *FirmwareEnvironment::ImageOf(EFI_HANDLE image_handle) const {
  Image *image = FindImage(image_handle);
  return image == nullptr ? nullptr : image->loaded.get();
}

EFI_STATUS FirmwareEnvironment::LoadImageService(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                                 const void *source, UINTN source_size, EFI_HANDLE *image_handle) {
  if (image_handle == nullptr) return EFI_INVALID_PARAMETER;
  if (FindImage(parent) == nullptr) return EFI_INVALID_PARAMETER;
  // There are no file systems to load from: only images in memory.
  if (source == nullptr) return EFI_NOT_FOUND;
  if (source_size == 0) return EFI_LOAD_ERROR;
  std::optional<size_t> path_bytes;
  if (path != nullptr) {
    path_bytes = DevicePathTotalBytes(path);
    if (!path_bytes) return EFI_INVALID_PARAMETER;
  }
  last_load_error_.clear();
  // Applications go into the firmware's memory as loader code.
  ApplicationMemory application_memory;
  application_memory.allocate = [this](size_t bytes) -> void * {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(memory_.AllocatePages(AllocateAnyPages, EfiLoaderCode, EFI_SIZE_TO_PAGES(bytes), &address)))
      return nullptr;
    return reinterpret_cast<void *>(address);
  };
  application_memory.release = [this](void *base, size_t bytes) {
    memory_.FreePages(reinterpret_cast<uintptr_t>(base), EFI_SIZE_TO_PAGES(bytes));
  };
  std::unique_ptr<LoadedImage> loaded = LoadedImage::Load(
      std::span(static_cast<const uint8_t *>(source), source_size), &last_load_error_, &application_memory);
  if (!loaded) return EFI_LOAD_ERROR;
  const bool application = loaded->IsApplication();
  if (application) console();
  EFI_STATUS status = CreateImageHandle(std::move(loaded), nullptr, parent, image_handle);
  if (EFI_ERROR(status) || !application) return status;
  Image &image = *FindImage(*image_handle);
  image.protocol.ImageCodeType = EfiLoaderCode;
  image.protocol.ImageDataType = EfiLoaderData;
  if (path != nullptr) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    image.device_path.assign(bytes, bytes + *path_bytes);
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE device = nullptr;
    if (!EFI_ERROR(handles_.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &device))) {
      image.protocol.DeviceHandle = device;
      const auto *rest = reinterpret_cast<const uint8_t *>(remaining);
      image.file_path.assign(rest, bytes + *path_bytes);
    } else {
      image.file_path = image.device_path;
    }
    image.protocol.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image.file_path.data());
    status = handles_.InstallProtocolInterface(&image.handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                               EFI_NATIVE_INTERFACE, image.device_path.data());
    if (EFI_ERROR(status)) {
      UnloadApplication(image);
      image.device_path.clear();
      *image_handle = nullptr;
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareEnvironment::StartImageService(EFI_HANDLE image_handle, UINTN *exit_data_size,
                                                  CHAR16 **exit_data) {
  Image *image = FindImage(image_handle);
  if (image == nullptr || image->started) return EFI_INVALID_PARAMETER;
  return StartImage(*image, exit_data_size, exit_data);
}

EFI_STATUS FirmwareEnvironment::UnloadImageService(EFI_HANDLE image_handle) {
  Image *image = FindImage(image_handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (image->started) {
    // A started driver leaves only through its own unload function.
    if (image->protocol.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS status = image->protocol.Unload(image_handle);
    if (EFI_ERROR(status)) return status;
  }
  if (image->application()) {
    UnloadApplication(*image);
    return EFI_SUCCESS;
  }
  // The mapping stays until the environment ends: interfaces of the image
  // may still be referenced.
  EFI_STATUS status =
      handles_.UninstallProtocolInterface(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->protocol);
  if (EFI_ERROR(status)) return status;
  image->unloaded = true;
  return EFI_SUCCESS;
}

// ---- Memory map and exit --------------------------------------------------------

UINTN FirmwareEnvironment::MemoryMapKey() const {
  // With 5 allocations and 2 frees counted the key is 8, and one more free makes it 9, so a key
  // taken earlier no longer matches. The added 1 makes the first key nonzero.
  const MemoryCounters &c = memory_.counters();
  return c.allocations + c.frees + 1;
}

EFI_STATUS FirmwareEnvironment::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                             UINTN *descriptor_size, UINT32 *descriptor_version) {
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  // The true map: disjoint descriptors in address order, each typed.
  const std::vector<MemoryRegion> regions = memory_.MemoryMap();
  const UINTN needed = regions.size() * kDescriptorSize;
  if (descriptor_size != nullptr) *descriptor_size = kDescriptorSize;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || map_key == nullptr || descriptor_size == nullptr || descriptor_version == nullptr)
    return EFI_INVALID_PARAMETER;
  std::memset(map, 0, needed);
  auto *bytes = reinterpret_cast<uint8_t *>(map);
  for (size_t i = 0; i < regions.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = regions[i].type;
    d.PhysicalStart = regions[i].start;
    d.VirtualStart = 0;
    d.NumberOfPages = regions[i].pages;
    d.Attribute = EFI_MEMORY_WB;
    std::memcpy(bytes + i * kDescriptorSize, &d, sizeof d);
  }
  *map_size = needed;
  *map_key = MemoryMapKey();
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareEnvironment::ExitBootServices(EFI_HANDLE image_handle, UINTN map_key) {
  if (!handles_.IsHandle(image_handle)) return EFI_INVALID_PARAMETER;
  if (map_key != MemoryMapKey()) return EFI_INVALID_PARAMETER;
  SignalExitBootServicesGroup();
  boot_services_exited_ = true;
  variables_.SetBootServicesEnded(true);
  system_table_.BootServices = nullptr;
  system_table_.ConsoleInHandle = nullptr;
  system_table_.ConIn = nullptr;
  system_table_.ConsoleOutHandle = nullptr;
  system_table_.ConOut = nullptr;
  system_table_.StandardErrorHandle = nullptr;
  system_table_.StdErr = nullptr;
  UpdateTableChecksums();
  return EFI_SUCCESS;
}

// Reads the key at the moment of the call, so the key check cannot fail on an earlier allocation.
EFI_STATUS FirmwareEnvironment::ExitBootServicesNow(EFI_HANDLE image_handle) {
  return ExitBootServices(image_handle, MemoryMapKey());
}

// The GUID identifies the entry, so there is at most one per GUID. A null table removes the entry,
// a known GUID has its pointer replaced in place, and a new GUID is appended. Removing a GUID that
// is absent gives EFI_NOT_FOUND and leaves the list alone.
EFI_STATUS FirmwareEnvironment::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(configuration_tables_.begin(), configuration_tables_.end(),
                         [guid](const EFI_CONFIGURATION_TABLE &t) { return t.VendorGuid == *guid; });
  if (table == nullptr) {
    if (it == configuration_tables_.end()) return EFI_NOT_FOUND;
    configuration_tables_.erase(it);
  } else if (it != configuration_tables_.end()) {
    it->VendorTable = table;
  } else {
    configuration_tables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  }
  UpdateTableChecksums();
  return EFI_SUCCESS;
}

// ---- Reset ----------------------------------------------------------------------

bool FirmwareEnvironment::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void *data) {
  ResetRequest request;
  request.type = type;
  request.status = status;
  if (data != nullptr && data_size != 0) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    request.data.assign(bytes, bytes + data_size);
  }
  resets_.push_back(std::move(request));
  if (application_running()) {
    // The application's run ends here; the platform carries out the reset
    // itself once StartImage has returned.
    ImageRun &run = *runs_.back();
    run.end.kind = ApplicationEndKind::kReset;
    run.end.status = status;
    run.end.reset_type = type;
    return true;
  }
  if (reset_handler_)
    reset_handler_(type, status, data_size, data);
  else
    events_.SignalGroup(EFI_EVENT_GROUP_RESET_SYSTEM);
  return false;
}

}  // namespace host
