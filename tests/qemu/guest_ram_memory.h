// The firmware environment's memory placed in QEMU's guest RAM, seen through
// the PCI function's page allocator interface (the platform's adapter), for
// tests that use the QEMU backend without a whole firmware environment.
#pragma once

#include "host/memory.h"
#include "host/pci_platform.h"
#include "sim/qemu/qemu_process.h"

namespace nvmetest {

// Holds the arena so that it is built before the adapter that refers to it.
struct GuestRamArena {
  explicit GuestRamArena(sim::qemu::QemuProcess &qemu)
      : arena(qemu.guest_ram(), qemu.guest_ram_bytes(), /*bus_base=*/0) {}
  host::Memory arena;
};

class GuestRamMemory : private GuestRamArena, public host::HostMemoryAdapter {
 public:
  explicit GuestRamMemory(sim::qemu::QemuProcess &qemu) : GuestRamArena(qemu), host::HostMemoryAdapter(arena) {}
  host::Memory &memory() { return arena; }
};

}  // namespace nvmetest
