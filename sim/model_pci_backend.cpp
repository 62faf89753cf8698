/*
 * Connects a device model to the PCI backend interface, with the model's command register deciding
 * which traffic gets through. Host register accesses go through BarRead and BarWrite to the model,
 * while the model's own memory accesses come back through GatedPort and then iommu_. Both paths
 * read the command register afresh on each access, so a configuration write takes effect at once.
 * BAR sizes are probed once, in the constructor.
 */
#include "sim/model_pci_backend.h"

#include <cinttypes>
#include <cstdio>

#include "sim/pci_config_header.h"

namespace sim {

// The sizing cycles run before the port is attached, so the model has no DMA port from this
// backend while its BARs hold probe values.
ModelPciBackend::ModelPciBackend(std::unique_ptr<PciDevice> device, HostMemory &memory,
                                 const ModelBackendOptions &options)
    : device_(std::move(device)), memory_(memory), options_(options), iommu_(options.iova_base, options.revoke_pages_on_unmap), port_(*this) {
  SizeBars();
  device_->AttachDma(&port_);
}

// Members are destroyed in reverse order, so port_ goes before device_. Detaching first keeps the
// model from holding a pointer to a dead port.
ModelPciBackend::~ModelPciBackend() {
  if (device_) device_->AttachDma(nullptr);
}

uint16_t ModelPciBackend::Command() const { return static_cast<uint16_t>(device_->ConfigRead(kPciCommand, 2)); }

// Sizes every BAR the way firmware does: save, write all ones, read the mask,
// restore. Decoding is switched off meanwhile so nothing is decoded at the
// all-ones address.
void ModelPciBackend::SizeBars() {
  const uint16_t command = Command();
  device_->ConfigWrite(kPciCommand, 2, command & ~uint32_t{kPciCommandIo | kPciCommandMemory});
  for (unsigned bar = 0; bar < 6; ++bar) {
    const uint32_t offset = kPciBar0 + 4 * bar;
    const uint32_t saved = device_->ConfigRead(offset, 4);
    if (saved & 1) continue;  // I/O BAR: not offered through Mem.Read/Write
    // Type bits 2:1 equal to 2 mark a 64-bit BAR, whose upper half is the next register. BAR 5 has
    // no next register and is treated as 32-bit.
    const bool is64 = ((saved >> 1) & 3) == 2 && bar < 5;
    device_->ConfigWrite(offset, 4, 0xFFFFFFFF);
    uint64_t mask = device_->ConfigRead(offset, 4) & ~uint32_t{0xF};
    device_->ConfigWrite(offset, 4, saved);
    if (is64) {
      const uint32_t saved_high = device_->ConfigRead(offset + 4, 4);
      device_->ConfigWrite(offset + 4, 4, 0xFFFFFFFF);
      mask |= uint64_t{device_->ConfigRead(offset + 4, 4)} << 32;
      device_->ConfigWrite(offset + 4, 4, saved_high);
    } else if (mask != 0) {
      // Filling the upper half lets the same negation size 32-bit BARs. A mask of 0xFFFFC000
      // becomes 0xFFFFFFFFFFFFC000, and ~mask + 1 gives 0x4000. A mask of 0 stays 0 and means no
      // BAR.
      mask |= 0xFFFFFFFF00000000ULL;
    }
    bar_bytes_[bar] = mask == 0 ? 0 : (~mask + 1);
    if (is64) ++bar;  // the upper half is not a BAR of its own
  }
  device_->ConfigWrite(kPciCommand, 2, command);
}

EFI_STATUS ModelPciBackend::ConfigRead(uint32_t offset, unsigned size, uint32_t *value) {
  *value = device_->ConfigRead(offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS ModelPciBackend::ConfigWrite(uint32_t offset, unsigned size, uint32_t value) {
  device_->ConfigWrite(offset, size, value);
  return EFI_SUCCESS;
}

uint64_t ModelPciBackend::BarSize(unsigned bar) const { return bar < bar_bytes_.size() ? bar_bytes_[bar] : 0; }

EFI_STATUS ModelPciBackend::BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) {
  // The all-ones value is cut to the access width, 0xFFFF for 2 bytes. Width 8 is handled apart
  // because shifting a 64-bit value by 64 is undefined.
  if ((Command() & kPciCommandMemory) == 0) {
    ++undecoded_bar_accesses_;
    *value = size == 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * size)) - 1);
    return EFI_SUCCESS;
  }
  *value = device_->BarRead(bar, offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS ModelPciBackend::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  // The dropped write still reports success; only the counter shows that it was lost.
  if ((Command() & kPciCommandMemory) == 0) {
    ++undecoded_bar_accesses_;
    return EFI_SUCCESS;
  }
  device_->BarWrite(bar, offset, size, value);
  return EFI_SUCCESS;
}

// *bytes is never reduced: the mapping covers the full length or the call fails.
EFI_STATUS ModelPciBackend::Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                                bool dual_address_cycle) {
  return iommu_.Map(op, host, *bytes, bus_address, mapping, dual_address_cycle);
}

EFI_STATUS ModelPciBackend::Unmap(void *mapping) { return iommu_.Unmap(mapping); }

// The attributes argument is ignored.
EFI_STATUS ModelPciBackend::AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t, void **host) {
  return memory_.AllocatePages(type, pages, host);
}

EFI_STATUS ModelPciBackend::FreeBuffer(size_t pages, void *host) { return memory_.FreePages(host, pages); }

// The refusal lands in the same fault list as the Iommu's own faults. Even a zero-byte access is
// refused here, although the Iommu would accept it.
bool ModelPciBackend::GatedPort::Allowed(uint64_t bus_address, size_t size, bool write) {
  if (owner_.Command() & kPciCommandBusMaster) return true;
  char text[160];
  std::snprintf(text, sizeof text, "device %s of %zu bytes at 0x%" PRIx64 " while bus mastering is disabled",
                write ? "write" : "read", size, bus_address);
  owner_.iommu_.RecordFault(DmaFaultKind::kBusMasterDisabled, bus_address, size, write, text);
  return false;
}

bool ModelPciBackend::GatedPort::Read(uint64_t bus_address, void *dst, size_t size) {
  return Allowed(bus_address, size, false) && owner_.iommu_.Read(bus_address, dst, size);
}

bool ModelPciBackend::GatedPort::Write(uint64_t bus_address, const void *src, size_t size) {
  return Allowed(bus_address, size, true) && owner_.iommu_.Write(bus_address, src, size);
}

}  // namespace sim
