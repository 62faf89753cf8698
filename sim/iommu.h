// An I/O virtual address space: the only way a device on the simulated bus
// reaches host memory. Map hands out bus addresses from a range that is
// never a host address (above the canonical user range of x86-64), page by
// page, keeping the buffer's offset within its page. A device access is
// served only when it lies entirely inside one live mapping that allows its
// direction; everything else moves no data and is recorded as a DmaFault.
//
// Bus addresses are never reused, and a guard page separates mappings, so a
// stale address after Unmap or an overrun into the next mapping always
// faults instead of landing in another buffer.
//
// Access is granted per host page, as an IOMMU that keeps one permission
// per page does: Map grants the pages it covers, and Unmap (with
// revoke_pages_on_unmap, the default) revokes them without counting the
// other mappings of the same page. A second mapping of a page that one of
// its mappings has ended faults with kPageRevoked, so a driver must keep
// one mapping per page it gives the device.
//
// A function without dual address cycle reaches only 32-bit bus addresses:
// Map with dual_address_cycle false hands out an address below 4 GiB.
//
// Common-buffer mappings are coherent: the device reads and writes the host
// memory itself. BusMasterRead and BusMasterWrite mappings bounce: Map copies
// the buffer into a private copy the device works on, and Unmap of a
// BusMasterWrite mapping copies that copy back. Host writes after Map are
// invisible to the device, and device writes are invisible to the host until
// Unmap, so a driver that touches data inside the mapping window fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "efi/types.h"
#include "sim/dma_fault.h"
#include "sim/pci_backend.h"
#include "sim/pci_device.h"

namespace sim {

// Where the I/O virtual range starts: bit 51 set, so never a user-space
// host address, and not page-table-looking either.
inline constexpr uint64_t kDefaultIovaBase = 0x0008'5A3C'0000'0000ULL;
inline constexpr size_t kIovaPageSize = 4096;
// The 32-bit I/O virtual range (for functions without dual address cycle).
inline constexpr uint64_t kLowIovaBase = 0x8000'0000ULL;
inline constexpr uint64_t kLowIovaEnd = 0x1'0000'0000ULL;

class Iommu : public DmaPort {
 public:
  explicit Iommu(uint64_t iova_base = kDefaultIovaBase, bool revoke_pages_on_unmap = true);
  ~Iommu() override;
  Iommu(const Iommu &) = delete;
  Iommu &operator=(const Iommu &) = delete;

  // Maps [host, host + bytes). bytes must be > 0 and host non-null
  // (EFI_INVALID_PARAMETER otherwise). *token is non-null on success.
  // Without dual_address_cycle the bus address lies below 4 GiB.
  EFI_STATUS Map(DmaOperation op, void *host, size_t bytes, uint64_t *bus_address, void **token,
                 bool dual_address_cycle = true);
  // Ends a mapping; an unknown token is refused with EFI_INVALID_PARAMETER
  // and recorded as kUnknownUnmap.
  EFI_STATUS Unmap(void *token);

  // DmaPort: device accesses.
  bool Read(uint64_t bus_address, void *dst, size_t size) override;
  bool Write(uint64_t bus_address, const void *src, size_t size) override;

  // Records a fault found by the owner (for example bus mastering disabled).
  void RecordFault(DmaFaultKind kind, uint64_t bus_address, size_t size, bool device_write, std::string what);

  const std::vector<DmaFault> &faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }
  size_t live_mappings() const { return live_.size(); }
  uint64_t iova_base() const { return iova_base_; }
  bool revokes_pages_on_unmap() const { return revoke_pages_; }
  // The host address behind a bus address of a live mapping (the bounce
  // copy for bouncing mappings), or nullptr. For tests and diagnostics.
  void *HostAddressOf(uint64_t bus_address) const;

 private:
  struct Mapping {
    uint64_t id = 0;
    DmaOperation op = DmaOperation::kCommonBuffer;
    uint64_t bus = 0;       // first mapped byte
    size_t bytes = 0;
    uint8_t *host = nullptr;  // caller's buffer
    std::unique_ptr<uint8_t[]> bounce;  // device-side copy, when bouncing
    uint8_t *device_view() const { return bounce ? bounce.get() : host; }
  };
  struct Retired {
    uint64_t bus = 0;
    size_t bytes = 0;
    uint64_t id = 0;
  };

  // The mapping whose window [page start, page end + guard) contains bus.
  Mapping *FindLive(uint64_t bus_address) const;
  bool Access(uint64_t bus_address, uint8_t *data, size_t size, bool device_write);
  // Whether every host page behind [offset, offset + size) of m is granted;
  // records kPageRevoked otherwise.
  bool PagesGranted(const Mapping &m, uint64_t offset, size_t size, uint64_t bus_address, bool device_write);
  // Next free bus range of `pages` pages plus a guard page in the 32-bit
  // range; 0 when none is free.
  uint64_t TakeLowRange(uint64_t pages);

  uint64_t iova_base_;
  bool revoke_pages_;
  uint64_t next_bus_;
  uint64_t next_low_bus_ = kLowIovaBase;
  // Host pages that the Unmap of one mapping revoked while another live
  // mapping still covers them: host page number -> the id of the mapping
  // whose Unmap revoked it. A Map of the page grants it again. (A page no
  // live mapping covers needs no entry: no bus address reaches it.)
  std::map<uint64_t, uint64_t> revoked_pages_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Mapping>> live_;  // first mapped byte -> mapping
  std::map<uint64_t, uint64_t> token_to_bus_;          // token id -> first mapped byte
  std::map<uint64_t, Retired> retired_;                 // first mapped byte -> ended mapping
  std::vector<DmaFault> faults_;
};

}  // namespace sim
