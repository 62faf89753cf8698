// The page allocator a PCI function takes its DMA buffers from. The host
// platform implements it over the firmware environment's memory, so sim code
// allocates the same tracked memory the driver's boot services hand out
// without depending on the host layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/memory_types.h"
#include "efi/types.h"

namespace sim {

class HostMemory {
 public:
  virtual ~HostMemory() = default;

  // Allocates `pages` contiguous 4 KiB pages of `type` anywhere. On success
  // *host is the page-aligned host address; on failure it is untouched.
  virtual EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) = 0;
  // Gives back pages taken with AllocatePages; a foreign or double free is
  // refused with EFI_INVALID_PARAMETER (and recorded by the implementation).
  virtual EFI_STATUS FreePages(void *host, size_t pages) = 0;

  // True when [host, host + bytes) lies inside the memory this allocator
  // manages (the arena a device can reach without a bounce buffer).
  virtual bool Contains(const void *host, size_t bytes) const = 0;
  // The address a device on the bus uses for arena memory without a
  // translation in between (arena offset plus the arena's bus base). Only
  // meaningful when Contains(host, 1).
  virtual uint64_t BusAddressOf(const void *host) const = 0;
  // The inverse of BusAddressOf; nullptr outside the arena.
  virtual void *HostAddressOfBus(uint64_t bus_address) const = 0;
};

}  // namespace sim
