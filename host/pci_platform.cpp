/*
 * Builds PCI functions and publishes them as UEFI handles in the firmware environment. The calls
 * that add a device model meet in AddModel, which wraps the model in a backend and a record; a
 * ready backend skips that step, and both routes end in Install. Install checks the slot, assigns
 * BAR 0, builds the device path and installs the protocols, and only then does the record join
 * functions_, the list that lookups, fault reports and teardown work from. Removal runs the other
 * way: the protocols come off the handle before the record and its device are destroyed.
 */
#include "host/pci_platform.h"

#include <cstdio>
#include <cstring>

#include "efi/protocol/device_path.h"
#include "efi/protocol/pci_io.h"
#include "host/environment.h"
#include "host/service_thunk.h"
#include "sim/nvme/controller.h"
#include "sim/pci_config_header.h"

namespace host {
namespace {

// PciRoot(0)/Pci(device,function)/End, packed.
std::vector<uint8_t> BuildDevicePath(uint8_t device, uint8_t function) {
  ACPI_HID_DEVICE_PATH root{};
  root.Header.Type = ACPI_DEVICE_PATH;
  root.Header.SubType = ACPI_DP;
  // Only the low length byte is set; the value-initialised node leaves the high byte zero, which
  // is enough for nodes this short. The three nodes take 12, 6 and 4 bytes, so the path is 22
  // bytes long.
  root.Header.Length[0] = sizeof root;
  root.HID = EFI_PCI_ROOT_BRIDGE_HID;
  root.UID = 0;
  PCI_DEVICE_PATH pci{};
  pci.Header.Type = HARDWARE_DEVICE_PATH;
  pci.Header.SubType = HW_PCI_DP;
  pci.Header.Length[0] = sizeof pci;
  pci.Function = function;
  pci.Device = device;
  EFI_DEVICE_PATH_PROTOCOL end{};
  end.Type = END_DEVICE_PATH_TYPE;
  end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end.Length[0] = END_DEVICE_PATH_LENGTH;

  std::vector<uint8_t> path(sizeof root + sizeof pci + sizeof end);
  std::memcpy(path.data(), &root, sizeof root);
  std::memcpy(path.data() + sizeof root, &pci, sizeof pci);
  std::memcpy(path.data() + sizeof root + sizeof pci, &end, sizeof end);
  return path;
}

void SetError(std::string *error, const std::string &what) {
  if (error != nullptr) *error = what;
}

}  // namespace

// ---- HostMemoryAdapter -----------------------------------------------------------

EFI_STATUS HostMemoryAdapter::AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) {
  EFI_PHYSICAL_ADDRESS address = 0;
  // The return address passed on is that of this method's caller, so the allocation is attributed
  // there and not to the adapter. On failure *host is left untouched.
  const EFI_STATUS status =
      memory_.AllocatePages(AllocateAnyPages, type, pages, &address, __builtin_return_address(0));
  if (EFI_ERROR(status)) return status;
  *host = reinterpret_cast<void *>(address);
  return EFI_SUCCESS;
}

EFI_STATUS HostMemoryAdapter::FreePages(void *host, size_t pages) {
  return memory_.FreePages(reinterpret_cast<uintptr_t>(host), pages);
}

// ---- PciFunctionRecord ---------------------------------------------------------------

EFI_DEVICE_PATH_PROTOCOL *PciFunctionRecord::device_path() const {
  // Points into the record's own vector. The same pointer is given at install and at uninstall,
  // where the firmware matches interfaces by address, so device_path_ must not be resized or
  // replaced while the protocols are installed.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(device_path_.data()));
}

std::vector<sim::DmaFault> PciFunctionRecord::dma_faults() const {
  // model_ is set only by AddModel, so a record made by AddBackend yields an empty list.
  return model_ != nullptr ? model_->iommu().faults() : std::vector<sim::DmaFault>{};
}

std::string PciFunctionRecord::name() const {
  // Two 64-bit values in hex need at most 42 characters and the terminator, so the text is not cut
  // short.
  char text[48];
  std::snprintf(text, sizeof text, "Pci(0x%llx,0x%llx)", static_cast<unsigned long long>(location_.device),
                static_cast<unsigned long long>(location_.function));
  return text;
}

// ---- PciPlatform ---------------------------------------------------------------------

PciPlatform::PciPlatform(FirmwareEnvironment &env) : env_(env), memory_adapter_(env.memory()) {}

PciPlatform::~PciPlatform() {
  // Each pass shortens the list by one, either inside Remove or by the pop_back after a refusal,
  // so the loop ends even when no uninstall succeeds.
  while (!functions_.empty()) {
    PciFunctionRecord *last = functions_.back().get();
    const EFI_STATUS status = Remove(last);
    if (EFI_ERROR(status)) {
      // After ExitBootServices no driver can stop any more: the refusal is
      // expected then and not worth a message.
      if (!env_.boot_services_exited())
        std::fprintf(stderr, "PciPlatform: uninstalling %s failed with 0x%llx; destroying it anyway\n",
                     last->name().c_str(), static_cast<unsigned long long>(status));
      functions_.pop_back();
    }
  }
}

// All four parts must match, so functions 0 and 1 of device 3 can coexist.
bool PciPlatform::SlotTaken(const sim::PciLocation &l) const {
  for (const auto &f : functions_)
    if (f->location_.segment == l.segment && f->location_.bus == l.bus && f->location_.device == l.device &&
        f->location_.function == l.function)
      return true;
  return false;
}

uint8_t PciPlatform::NextFreeDevice() const {
  // Device 0 is the host bridge on real platforms; functions start at 1.
  for (uint8_t d = 1; d < 32; ++d) {
    bool used = false;
    // Any function on a device marks the whole number as used, so a default slot never joins an
    // existing multi-function device.
    for (const auto &f : functions_) used = used || (f->location_.bus == 0 && f->location_.device == d);
    if (!used) return d;
  }
  // 32 means the bus is full. It is not a valid device number, and the range check in Install
  // turns it into an error.
  return 32;
}

void PciPlatform::AssignBar0(PciFunctionRecord &record) {
  sim::PciBackend &backend = record.function().backend();
  const uint64_t size = backend.BarSize(0);
  if (size == 0) return;
  // Rounds up to a multiple of the size, which works only for powers of two. With next_mmio_ at
  // 0xE0004000 and a size of 0x10000 the address is 0xE0010000, and the next search starts at
  // 0xE0020000. Addresses are not reused after a removal or a failed install.
  const uint64_t address = (next_mmio_ + size - 1) & ~(size - 1);
  next_mmio_ = address + size;
  // The address is aligned, so its low bits are free for the flag that marks a 64-bit memory BAR;
  // the upper half of the address goes into the following register.
  backend.ConfigWrite(sim::kPciBar0, 4, static_cast<uint32_t>(address) | sim::kPciBarMemory64);
  backend.ConfigWrite(sim::kPciBar1, 4, static_cast<uint32_t>(address >> 32));
  record.bar0_address_ = address;
}

PciFunctionRecord *PciPlatform::Install(std::unique_ptr<PciFunctionRecord> record, std::string *error) {
  const sim::PciLocation &l = record->location_;
  // Checked before anything is changed, and it also ensures that the casts to uint8_t for the
  // device path lose nothing.
  if (l.segment != 0 || l.bus != 0 || l.device >= 32 || l.function >= 8) {
    SetError(error, "a function must be on segment 0, bus 0, device 0-31, function 0-7");
    return nullptr;
  }
  if (SlotTaken(l)) {
    SetError(error, "slot " + record->name() + " is taken");
    return nullptr;
  }
  // The BAR and the device path must be ready before the protocols are installed, because
  // installing them can run notifications that look at the function at once.
  AssignBar0(*record);
  record->device_path_ = BuildDevicePath(static_cast<uint8_t>(l.device), static_cast<uint8_t>(l.function));
  // A null handle asks the firmware to create a new one.
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = env_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, record->device_path(), &EFI_PCI_IO_PROTOCOL_GUID, record->pci_io(),
      nullptr);
  if (EFI_ERROR(status)) {
    char text[96];
    std::snprintf(text, sizeof text, "installing the PCI I/O protocol failed with 0x%llx",
                  static_cast<unsigned long long>(status));
    SetError(error, text);
    return nullptr;
  }
  record->handle_ = handle;
  // A root bridge serves PCI I/O up to TPL_NOTIFY, and only while boot
  // services last.
  FirmwareEnvironment *env = &env_;
  // The callbacks capture the environment and not the platform or the record, so the environment
  // must outlive the function.
  record->function_->SetAdmission(
      [env](const char *member) { return thunk::Admit(*env, member, TPL_NOTIFY, true); });
  // The firmware's rule on DMA memory: none changes hands while the
  // exit-boot-services notifications run.
  record->function_->set_dma_memory_gate([env](const char *member) {
    const std::string service = std::string("PCI I/O ") + member;
    // The environment answers true to refuse, so the result is negated for the gate.
    return !env->RefuseInExitBootServicesNotification(service.c_str());
  });
  functions_.push_back(std::move(record));
  return functions_.back().get();
}

PciFunctionRecord *PciPlatform::AddModel(std::unique_ptr<sim::PciDevice> device, sim::nvme::Controller *nvme,
                                         const PciSlotOptions &slot, std::string *error) {
  if (device == nullptr) {
    SetError(error, "no device");
    return nullptr;
  }
  sim::ModelBackendOptions options;
  // An explicit device number is used as given; if it is occupied, Install refuses it and no other
  // slot is tried.
  options.location.device = slot.device.value_or(NextFreeDevice());
  options.location.function = slot.function;
  options.supported_attributes = slot.supported_attributes;
  options.iova_base = slot.iova_base;
  auto backend = std::make_unique<sim::ModelPciBackend>(std::move(device), memory_adapter_, options);
  auto record = std::make_unique<PciFunctionRecord>();
  // The raw pointer is taken before the backend moves into the PciFunction. The move passes on
  // ownership but leaves the object in place, so the pointer holds for as long as the record keeps
  // its function.
  record->model_ = backend.get();
  record->nvme_ = nvme;
  record->location_ = options.location;
  record->function_ = std::make_unique<sim::PciFunction>(std::move(backend));
  return Install(std::move(record), error);
}

PciFunctionRecord *PciPlatform::AddNvmeController(const sim::nvme::ControllerConfig &config,
                                                  const PciSlotOptions &slot, std::string *error) {
  std::string why;
  std::unique_ptr<sim::nvme::Controller> controller = sim::nvme::Controller::Create(config, env_.clock(), &why);
  if (controller == nullptr) {
    SetError(error, "controller configuration refused: " + why);
    return nullptr;
  }
  // Kept because AddModel receives the controller as a plain sim::PciDevice, while the record
  // needs the concrete type to reach its protocol checker.
  sim::nvme::Controller *raw = controller.get();
  return AddModel(std::move(controller), raw, slot, error);
}

PciFunctionRecord *PciPlatform::AddGenericFunction(const sim::GenericPciConfig &config, const PciSlotOptions &slot,
                                                   std::string *error) {
  return AddModel(std::make_unique<sim::GenericPciDevice>(config), nullptr, slot, error);
}

PciFunctionRecord *PciPlatform::AddDevice(std::unique_ptr<sim::PciDevice> device, const PciSlotOptions &slot,
                                          std::string *error) {
  return AddModel(std::move(device), nullptr, slot, error);
}

PciFunctionRecord *PciPlatform::AddBackend(std::unique_ptr<sim::PciBackend> backend, std::string *error) {
  if (backend == nullptr) {
    SetError(error, "no backend");
    return nullptr;
  }
  auto record = std::make_unique<PciFunctionRecord>();
  // The location must be read before the backend is moved away. model_ and nvme_ stay null here.
  record->location_ = backend->Location();
  record->function_ = std::make_unique<sim::PciFunction>(std::move(backend));
  return Install(std::move(record), error);
}

// The pointer is only compared until it is found in the list, so null or a record of another
// platform gives EFI_NOT_FOUND. On success the record is destroyed and the caller's pointer is
// dangling; on refusal the list is unchanged.
EFI_STATUS PciPlatform::Remove(PciFunctionRecord *record) {
  for (auto it = functions_.begin(); it != functions_.end(); ++it) {
    if (it->get() != record) continue;
    const EFI_STATUS status = env_.BootServices()->UninstallMultipleProtocolInterfaces(
        record->handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, record->device_path(), &EFI_PCI_IO_PROTOCOL_GUID,
        record->pci_io(), nullptr);
    if (EFI_ERROR(status)) return status;
    functions_.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

PciFunctionRecord *PciPlatform::Find(EFI_HANDLE handle) const {
  for (const auto &f : functions_)
    if (f->handle_ == handle) return f.get();
  return nullptr;
}

// Returns a copy in the order the functions were added, without telling which function a fault
// came from; Clean adds the names.
std::vector<sim::DmaFault> PciPlatform::DmaFaults() const {
  std::vector<sim::DmaFault> all;
  for (const auto &f : functions_) {
    std::vector<sim::DmaFault> mine = f->dma_faults();
    all.insert(all.end(), mine.begin(), mine.end());
  }
  return all;
}

bool PciPlatform::Clean(std::string *report) const {
  std::string text;
  for (const auto &f : functions_) {
    for (const sim::DmaFault &d : f->dma_faults())
      text += f->name() + " DMA fault (" + sim::DmaFaultKindName(d.kind) + "): " + d.description + "\n";
    if (f->nvme_ != nullptr && !f->nvme_->checker().empty())
      text += f->name() + " protocol violations:\n" + f->nvme_->checker().Describe() + "\n";
    // Refused PCI I/O calls count as well, so a function with neither DMA faults nor protocol
    // violations can still make the result false.
    for (const std::string &refused : f->function().refused_calls()) text += f->name() + " PCI I/O: " + refused + "\n";
  }
  // Written on success too, so text left from an earlier call is cleared.
  if (report != nullptr) *report = text;
  return text.empty();
}

}  // namespace host
