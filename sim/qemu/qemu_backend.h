// The backend of a PCI function whose device is QEMU's NVMe controller in a
// QemuProcess. Configuration cycles and BAR 0 accesses go over qtest; reads
// wait for their answer, writes are pipelined.
//
// DMA: QEMU's guest RAM is the shared memory mapped into this process, and
// the firmware environment's arena lives in it (see QemuProcess::guest_ram),
// so bus address == guest-physical address == offset into the RAM file.
//   - Map of memory inside the arena is the identity.
//   - Map of a caller buffer outside the arena bounces through arena pages,
//     keeping the offset within the page: bus-master read copies the data in
//     at Map, bus-master write copies it out at Unmap, as a root bridge does.
//     A common buffer outside the arena cannot be shared: EFI_UNSUPPORTED.
//   - AllocateBuffer takes arena pages.
//
// Once a qtest exchange fails, the connection is out of step and every later
// access fails with EFI_DEVICE_ERROR; last_error() says why.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/host_memory.h"
#include "sim/pci_backend.h"
#include "sim/qemu/qemu_process.h"

namespace sim::qemu {

inline constexpr uint16_t kQemuNvmeVendorId = 0x1b36;
inline constexpr uint16_t kQemuNvmeDeviceId = 0x0010;
inline constexpr uint32_t kNvmeClassCode = 0x010802;  // mass storage, NVM, NVM Express
// Where BAR 0 of the i-th controller goes: below the local interrupt
// controllers, above the RAM and configuration windows.
inline constexpr uint64_t kFirstBar0Address = 0xE0000000;
inline constexpr uint64_t kBar0Spacing = 0x00100000;

// NVMe functions on bus 0, by device number (vendor and device of QEMU's
// controller, or the NVM Express class code).
std::vector<PciLocation> FindNvmeFunctions(QtestClient &qtest);

struct QemuBackendOptions {
  uint64_t bar0_address = kFirstBar0Address;
  // Enable memory space and bus mastering in the command register after
  // programming BAR 0 (as a platform's PCI enumeration leaves a boot device).
  bool enable_decoding = true;
  uint64_t supported_attributes = 0x0100 | 0x0200 | 0x0400 | 0x8000;  // IO MEMORY BUS_MASTER DAC
};

class QemuPciBackend : public PciBackend {
 public:
  // Sizes and programs BAR 0 of the function at `location`. `memory` is the
  // allocator over the arena inside the process's guest RAM; both must
  // outlive this backend. Throws QemuError when the function is not a
  // memory BAR device or `memory` does not hand out guest RAM.
  QemuPciBackend(QemuProcess &process, const PciLocation &location, HostMemory &memory,
                 const QemuBackendOptions &options = {});
  ~QemuPciBackend() override;

  EFI_STATUS ConfigRead(uint32_t offset, unsigned size, uint32_t *value) override;
  EFI_STATUS ConfigWrite(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t BarSize(unsigned bar) const override { return bar == 0 ? bar0_bytes_ : 0; }
  EFI_STATUS BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) override;
  EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  EFI_STATUS Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                 bool dual_address_cycle) override;
  EFI_STATUS Unmap(void *mapping) override;
  EFI_STATUS Flush() override;
  EFI_STATUS AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t attributes, void **host) override;
  EFI_STATUS FreeBuffer(size_t pages, void *host) override;
  uint64_t SupportedAttributes() const override { return options_.supported_attributes; }
  PciLocation Location() const override { return location_; }

  // Where BAR 0 is now: the address it was placed at, or wherever a later
  // configuration write moved it.
  uint64_t bar0_address() const { return bar0_address_; }
  size_t bounced_maps() const { return bounced_maps_; }
  size_t live_bounces() const;
  const std::string &last_error() const { return last_error_; }

 private:
  struct Mapping {
    DmaOperation op;
    uint8_t *host;
    size_t bytes;
    uint8_t *bounce_pages = nullptr;  // null: identity mapping
    size_t pages = 0;
    size_t page_offset = 0;
  };

  // Runs a qtest exchange; EFI_DEVICE_ERROR (and the link marked broken) on
  // any failure.
  template <typename F>
  EFI_STATUS Guarded(F &&f);
  bool InGuestRam(const void *host, size_t bytes) const;

  QemuProcess &process_;
  QtestClient &qtest_;
  PciLocation location_;
  HostMemory &memory_;
  QemuBackendOptions options_;
  uint64_t bar0_bytes_ = 0;
  uint64_t bar0_address_ = 0;
  bool bar64_ = false;
  std::map<void *, std::unique_ptr<Mapping>> mappings_;
  size_t bounced_maps_ = 0;
  bool broken_ = false;
  std::string last_error_;
};

// One backend per controller of the process's configuration, on the NVMe
// functions in device order, BAR 0 of the i-th at kFirstBar0Address +
// i * kBar0Spacing. Throws QemuError when QEMU shows another number of NVMe
// functions, or when a backend cannot be set up.
std::vector<std::unique_ptr<QemuPciBackend>> MakeNvmeBackends(QemuProcess &process, HostMemory &memory);

}  // namespace sim::qemu
