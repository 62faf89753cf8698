/*
 * Serves page allocations from the process heap and records each one in live_, an ordered map
 * keyed by address. Freeing, range checks and type lookups all go through that map, so an address
 * counts only between its allocation and its free. Bus addresses equal host addresses, which lets
 * the bus lookup reuse the range check.
 */
#include "heap_host_memory.h"

#include <cstdlib>
#include <cstring>

namespace nvmetest {

HeapHostMemory::~HeapHostMemory() {
  for (auto &[address, block] : live_) std::free(reinterpret_cast<void *>(address));
}

EFI_STATUS HeapHostMemory::AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) {
  if (host == nullptr || pages == 0 || type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (fail_next_ > 0) {
    --fail_next_;
    return EFI_OUT_OF_RESOURCES;
  }
  // Keeps the byte count below from wrapping.
  if (pages > (SIZE_MAX / EFI_PAGE_SIZE)) return EFI_OUT_OF_RESOURCES;
  void *p = std::aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(p, 0xA5, pages * EFI_PAGE_SIZE);  // never hand out zeroes the caller did not write
  live_[reinterpret_cast<uintptr_t>(p)] = Block{pages, type};
  *host = p;
  return EFI_SUCCESS;
}

EFI_STATUS HeapHostMemory::FreePages(void *host, size_t pages) {
  auto it = live_.find(reinterpret_cast<uintptr_t>(host));
  if (it == live_.end() || it->second.pages != pages) {
    ++refused_frees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(host);
  live_.erase(it);
  return EFI_SUCCESS;
}

bool HeapHostMemory::Contains(const void *host, size_t bytes) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(host);
  // upper_bound gives the first block above the address, so only the block before it can contain
  // it.
  auto it = live_.upper_bound(a);
  if (it == live_.begin()) return false;
  --it;
  const uintptr_t end = it->first + it->second.pages * EFI_PAGE_SIZE;
  // Comparing with end - a avoids the overflow that a + bytes could cause.
  return a >= it->first && a < end && bytes <= end - a;
}

void *HeapHostMemory::HostAddressOfBus(uint64_t bus_address) const {
  return Contains(reinterpret_cast<const void *>(bus_address), 1) ? reinterpret_cast<void *>(bus_address) : nullptr;
}

EFI_MEMORY_TYPE HeapHostMemory::TypeOf(const void *host) const {
  auto it = live_.find(reinterpret_cast<uintptr_t>(host));
  return it == live_.end() ? EfiMaxMemoryType : it->second.type;
}

}  // namespace nvmetest
