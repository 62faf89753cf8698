// What sits behind one EFI_PCI_IO_PROTOCOL instance: the configuration space,
// the BAR register windows, DMA mappings and DMA buffer memory of one PCI
// function. sim::PciFunction implements the protocol over this interface and
// does every parameter check of the protocol itself, so a backend sees only
// well-formed requests:
//   - configuration: offset < 256, size 1, 2 or 4, offset aligned to size;
//   - BAR: a BAR whose BarSize() is non-zero, size 1, 2, 4 or 8, offset
//     aligned to size, offset + size <= BarSize();
//   - Map: host non-null, *bytes > 0, operation one of DmaOperation;
//   - AllocateBuffer: pages > 0, memory type EfiBootServicesData or
//     EfiRuntimeServicesData, attributes already validated.
// Two backends exist: the model backend (a sim::PciDevice behind an I/O
// virtual address space) and the QEMU backend (a device in a QEMU process).
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/memory_types.h"
#include "efi/types.h"

namespace sim {

// Direction of a DMA mapping, seen from the device. The values are those of
// the 32-bit operations of EFI_PCI_IO_PROTOCOL_OPERATION; PciFunction folds
// the 64-bit variants onto them.
enum class DmaOperation : uint32_t {
  kBusMasterRead = 0,   // the device reads host memory (host-to-device data)
  kBusMasterWrite = 1,  // the device writes host memory (device-to-host data)
  kCommonBuffer = 2,    // both, and the CPU may access it at the same time
};

// Segment, bus, device and function of a PCI function, as GetLocation gives it.
struct PciLocation {
  uint64_t segment = 0;
  uint64_t bus = 0;
  uint64_t device = 0;
  uint64_t function = 0;
};

class PciBackend {
 public:
  virtual ~PciBackend() = default;

  // ---- Configuration space -------------------------------------------
  virtual EFI_STATUS ConfigRead(uint32_t offset, unsigned size, uint32_t *value) = 0;
  virtual EFI_STATUS ConfigWrite(uint32_t offset, unsigned size, uint32_t value) = 0;

  // ---- BAR register windows --------------------------------------------
  // Length in bytes of the memory BAR `bar` (its index in the EFI sense: a
  // 64-bit BAR at 0/1 is BAR 0 and BAR 1 has length 0); 0 when the BAR does
  // not exist or is not a memory BAR.
  virtual uint64_t BarSize(unsigned bar) const = 0;
  // Offsets are relative to the start of the BAR.
  virtual EFI_STATUS BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) = 0;
  virtual EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) = 0;

  // ---- DMA -----------------------------------------------------------
  // Makes [host, host + *bytes) reachable by the device in direction `op`.
  // On success *bytes may be lowered (the mapping covers only the front
  // part), *bus_address is the address the device must use, and *mapping is
  // the token for Unmap. On failure nothing is mapped and the outputs are
  // untouched. Without dual_address_cycle (a 32-bit operation while the
  // function's DUAL_ADDRESS_CYCLE attribute is off) the device can drive
  // only 32-bit addresses, and the whole mapping lies below 4 GiB.
  virtual EFI_STATUS Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                         bool dual_address_cycle) = 0;
  // Ends a mapping. A token Map did not hand out (or one already unmapped)
  // is refused with EFI_INVALID_PARAMETER.
  virtual EFI_STATUS Unmap(void *mapping) = 0;
  // Makes every completed device write visible to the host.
  virtual EFI_STATUS Flush() = 0;

  // Memory suitable for a common-buffer mapping: `pages` 4 KiB pages,
  // page-aligned, of the given type. `attributes` is the validated subset of
  // MEMORY_WRITE_COMBINE | MEMORY_CACHED | DUAL_ADDRESS_CYCLE.
  virtual EFI_STATUS AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t attributes, void **host) = 0;
  virtual EFI_STATUS FreeBuffer(size_t pages, void *host) = 0;

  // ---- Identity ------------------------------------------------------
  // EFI_PCI_IO_ATTRIBUTE_* bits the function supports (Attributes Supported).
  virtual uint64_t SupportedAttributes() const = 0;
  virtual PciLocation Location() const = 0;
};

}  // namespace sim
