// The firmware environment's memory placed in QEMU's guest RAM, seen through
// the PCI function's page allocator interface, for tests that use the QEMU
// backend without a whole firmware environment.
#pragma once

#include "host/memory.h"
#include "sim/host_memory.h"
#include "sim/qemu/qemu_process.h"

namespace nvmetest {

class GuestRamMemory : public sim::HostMemory {
 public:
  explicit GuestRamMemory(sim::qemu::QemuProcess &qemu)
      : memory_(qemu.guest_ram(), qemu.guest_ram_bytes(), /*bus_base=*/0) {}

  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, size_t pages, void **host) override {
    EFI_PHYSICAL_ADDRESS a = 0;
    EFI_STATUS s = memory_.AllocatePages(AllocateAnyPages, type, pages, &a);
    if (!EFI_ERROR(s)) *host = reinterpret_cast<void *>(a);
    return s;
  }
  EFI_STATUS FreePages(void *host, size_t pages) override {
    return memory_.FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(host), pages);
  }
  bool Contains(const void *host, size_t bytes) const override { return memory_.Contains(host, bytes); }
  uint64_t BusAddressOf(const void *host) const override { return memory_.BusAddressOf(host); }
  void *HostAddressOfBus(uint64_t bus) const override { return memory_.HostAddressOfBus(bus); }

  host::Memory &memory() { return memory_; }

 private:
  host::Memory memory_;
};

}  // namespace nvmetest
