// A HostMemory over the process heap, for tests that put a PCI function on
// a bus without a firmware environment (controller model tests). Pages come
// from aligned_alloc and are tracked: a foreign free, a double free or a
// wrong page count is refused with EFI_INVALID_PARAMETER and counted, and
// FailNext makes allocations fail on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "sim/host_memory.h"

namespace nvmetest {

class HeapHostMemory : public sim::HostMemory {
 public:
  HeapHostMemory() = default;
  ~HeapHostMemory() override;  // frees what is still allocated
  HeapHostMemory(const HeapHostMemory &) = delete;
  HeapHostMemory &operator=(const HeapHostMemory &) = delete;

  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) override;
  EFI_STATUS FreePages(void *host, size_t pages) override;
  bool Contains(const void *host, size_t bytes) const override;
  uint64_t BusAddressOf(const void *host) const override { return reinterpret_cast<uintptr_t>(host); }
  void *HostAddressOfBus(uint64_t bus_address) const override;

  void FailNext(uint64_t n) { fail_next_ = n; }
  size_t live_allocations() const { return live_.size(); }
  uint64_t refused_frees() const { return refused_frees_; }
  // Type of the live allocation at host, or EfiMaxMemoryType.
  EFI_MEMORY_TYPE TypeOf(const void *host) const;

 private:
  struct Block {
    size_t pages;
    EFI_MEMORY_TYPE type;
  };
  std::map<uintptr_t, Block> live_;
  uint64_t fail_next_ = 0;
  uint64_t refused_frees_ = 0;
};

}  // namespace nvmetest
