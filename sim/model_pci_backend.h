// The backend of a PCI function whose device is a model in this process (a
// sim::PciDevice): configuration and BAR accesses call the model, DMA goes
// through an I/O virtual address space (sim::Iommu) and DMA buffers come
// from the host's page allocator.
//
// Like hardware, the function decodes its BAR only while memory space is
// enabled in the command register (reads give all ones, writes are dropped
// otherwise), and the device reaches memory only while bus mastering is
// enabled (a DMA attempt otherwise is refused and recorded as a fault).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sim/host_memory.h"
#include "sim/iommu.h"
#include "sim/pci_backend.h"
#include "sim/pci_device.h"

namespace sim {

inline constexpr uint64_t kDefaultSupportedAttributes = 0x0100 | 0x0200 | 0x0400 | 0x8000;  // IO MEMORY BUS_MASTER DAC

struct ModelBackendOptions {
  PciLocation location{};
  uint64_t supported_attributes = kDefaultSupportedAttributes;
  uint64_t iova_base = kDefaultIovaBase;
  // See Iommu: Unmap revokes the device's access to every page it covered.
  bool revoke_pages_on_unmap = true;
};

class ModelPciBackend : public PciBackend {
 public:
  // Takes the device, attaches its DMA port and sizes its BARs. The device
  // and the allocator must outlive nothing but this backend; `memory` must
  // outlive it.
  ModelPciBackend(std::unique_ptr<PciDevice> device, HostMemory &memory, const ModelBackendOptions &options = {});
  ~ModelPciBackend() override;

  EFI_STATUS ConfigRead(uint32_t offset, unsigned size, uint32_t *value) override;
  EFI_STATUS ConfigWrite(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t BarSize(unsigned bar) const override;
  EFI_STATUS BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) override;
  EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  EFI_STATUS Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                 bool dual_address_cycle) override;
  EFI_STATUS Unmap(void *mapping) override;
  EFI_STATUS Flush() override { return EFI_SUCCESS; }
  EFI_STATUS AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t attributes, void **host) override;
  EFI_STATUS FreeBuffer(size_t pages, void *host) override;
  uint64_t SupportedAttributes() const override { return options_.supported_attributes; }
  PciLocation Location() const override { return options_.location; }

  PciDevice &device() const { return *device_; }
  Iommu &iommu() { return iommu_; }
  const Iommu &iommu() const { return iommu_; }
  // BAR accesses made while memory space decoding was off.
  uint64_t undecoded_bar_accesses() const { return undecoded_bar_accesses_; }

 private:
  // The device's port: refuses everything while bus mastering is off.
  class GatedPort : public DmaPort {
   public:
    explicit GatedPort(ModelPciBackend &owner) : owner_(owner) {}
    bool Read(uint64_t bus_address, void *dst, size_t size) override;
    bool Write(uint64_t bus_address, const void *src, size_t size) override;

   private:
    bool Allowed(uint64_t bus_address, size_t size, bool write);
    ModelPciBackend &owner_;
  };

  void SizeBars();
  uint16_t Command() const;

  std::unique_ptr<PciDevice> device_;
  HostMemory &memory_;
  ModelBackendOptions options_;
  Iommu iommu_;
  GatedPort port_;
  std::array<uint64_t, 6> bar_bytes_{};
  uint64_t undecoded_bar_accesses_ = 0;
};

}  // namespace sim
