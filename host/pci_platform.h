// The PCI bus of a firmware environment: PCI functions on handles that carry
// a device path (PciRoot(0)/Pci(device,function)) and EFI_PCI_IO_PROTOCOL,
// installed through the environment's own boot services so that protocol
// notifications and the driver model see them arrive like on a real
// platform.
//
// A function is an NVMe controller model, any other sim::PciDevice (for
// example a generic function with another class code), or a ready backend
// such as the QEMU link. The platform owns every function; removing one (or
// destroying the platform) uninstalls its protocols first, which disconnects
// any driver that manages it.
//
//   host::FirmwareEnvironment env;
//   host::PciPlatform bus(env);
//   auto &nvme = *bus.AddNvmeController(sim::nvme::ControllerConfig{});
//   ... connect and run the driver ...
//   std::string why;
//   EXPECT_TRUE(bus.Clean(&why)) << why;   // no DMA fault, no protocol violation
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/protocol/device_path.h"
#include "efi/types.h"
#include "host/memory.h"
#include "sim/dma_fault.h"
#include "sim/generic_pci_device.h"
#include "sim/host_memory.h"
#include "sim/model_pci_backend.h"
#include "sim/nvme/config.h"
#include "sim/pci_backend.h"
#include "sim/pci_function.h"

namespace sim::nvme {
class Controller;
}

namespace host {

class FirmwareEnvironment;

// sim's page allocator over the environment's tracked memory: DMA buffers
// show up in its leak reports and its fault injection applies to them.
class HostMemoryAdapter : public sim::HostMemory {
 public:
  explicit HostMemoryAdapter(Memory &memory) : memory_(memory) {}
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) override;
  EFI_STATUS FreePages(void *host, size_t pages) override;
  bool Contains(const void *host, size_t bytes) const override { return memory_.Contains(host, bytes); }
  uint64_t BusAddressOf(const void *host) const override { return memory_.BusAddressOf(host); }
  void *HostAddressOfBus(uint64_t bus_address) const override { return memory_.HostAddressOfBus(bus_address); }

 private:
  Memory &memory_;
};

// Where a function goes and how its backend is set up.
struct PciSlotOptions {
  std::optional<uint8_t> device;  // default: the next free device number
  uint8_t function = 0;           // 0 to 7
  uint64_t supported_attributes = sim::kDefaultSupportedAttributes;
  uint64_t iova_base = sim::kDefaultIovaBase;
};

// One function on the bus.
class PciFunctionRecord {
 public:
  EFI_HANDLE handle() const { return handle_; }
  sim::PciFunction &function() const { return *function_; }
  EFI_PCI_IO_PROTOCOL *pci_io() const { return function_->protocol(); }
  EFI_DEVICE_PATH_PROTOCOL *device_path() const;
  const sim::PciLocation &location() const { return location_; }
  uint64_t bar0_address() const { return bar0_address_; }

  // Model functions only (null otherwise).
  sim::ModelPciBackend *model() const { return model_; }
  sim::nvme::Controller *nvme() const { return nvme_; }
  // DMA faults recorded for this function (empty for a backend that cannot
  // see them, such as QEMU).
  std::vector<sim::DmaFault> dma_faults() const;
  std::string name() const;  // "Pci(0x3,0x0)"

 private:
  friend class PciPlatform;
  std::unique_ptr<sim::PciFunction> function_;
  sim::ModelPciBackend *model_ = nullptr;
  sim::nvme::Controller *nvme_ = nullptr;
  sim::PciLocation location_{};
  uint64_t bar0_address_ = 0;
  std::vector<uint8_t> device_path_;
  EFI_HANDLE handle_ = nullptr;
};

class PciPlatform {
 public:
  // First address handed to a memory BAR; BARs follow one another, each
  // aligned to its size.
  static constexpr uint64_t kMmioWindowBase = 0xE0000000;

  explicit PciPlatform(FirmwareEnvironment &env);
  // Removes every function, last added first. A function whose uninstall is
  // refused (its driver would not stop) is reported on stderr and destroyed
  // all the same; the environment must not be used for it afterwards.
  ~PciPlatform();
  PciPlatform(const PciPlatform &) = delete;
  PciPlatform &operator=(const PciPlatform &) = delete;

  // An NVMe controller model built from `config` on the environment's clock.
  // Null (with *error set when given) when the configuration is unusable or
  // the slot is taken or installing fails.
  PciFunctionRecord *AddNvmeController(const sim::nvme::ControllerConfig &config, const PciSlotOptions &slot = {},
                                       std::string *error = nullptr);
  // A generic non-NVMe function (any class code).
  PciFunctionRecord *AddGenericFunction(const sim::GenericPciConfig &config, const PciSlotOptions &slot = {},
                                        std::string *error = nullptr);
  // Any device model behind the model backend.
  PciFunctionRecord *AddDevice(std::unique_ptr<sim::PciDevice> device, const PciSlotOptions &slot = {},
                               std::string *error = nullptr);
  // A backend built elsewhere (the QEMU link). Its Location() decides the
  // slot; its BAR 0 is assigned an address like every other function's.
  PciFunctionRecord *AddBackend(std::unique_ptr<sim::PciBackend> backend, std::string *error = nullptr);

  // Uninstalls the function's protocols (disconnecting its driver) and
  // destroys it. When the uninstall is refused the function stays on the bus
  // and the status is returned.
  EFI_STATUS Remove(PciFunctionRecord *record);

  size_t size() const { return functions_.size(); }
  PciFunctionRecord &at(size_t i) const { return *functions_.at(i); }
  PciFunctionRecord *Find(EFI_HANDLE handle) const;
  sim::HostMemory &host_memory() { return memory_adapter_; }

  // Every DMA fault and protocol-checker violation of every function.
  std::vector<sim::DmaFault> DmaFaults() const;
  // True when no function has a DMA fault or a protocol violation; *report
  // lists them otherwise.
  bool Clean(std::string *report = nullptr) const;

 private:
  PciFunctionRecord *Install(std::unique_ptr<PciFunctionRecord> record, std::string *error);
  PciFunctionRecord *AddModel(std::unique_ptr<sim::PciDevice> device, sim::nvme::Controller *nvme,
                              const PciSlotOptions &slot, std::string *error);
  bool SlotTaken(const sim::PciLocation &l) const;
  uint8_t NextFreeDevice() const;
  void AssignBar0(PciFunctionRecord &record);

  FirmwareEnvironment &env_;
  HostMemoryAdapter memory_adapter_;
  std::vector<std::unique_ptr<PciFunctionRecord>> functions_;
  uint64_t next_mmio_ = kMmioWindowBase;
};

}  // namespace host
