// The device side of a PCI function: its configuration header, its BAR
// register windows, and the port through which it reaches memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Device-initiated memory access. Addresses are bus addresses in the
// function's I/O virtual address space, never host addresses. A transfer that
// touches any byte outside a live mapping allowing that direction fails as a
// whole, moves no data, and is recorded as a DMA fault by the port.
class DmaPort {
 public:
  virtual ~DmaPort() = default;
  virtual bool Read(uint64_t bus_address, void *dst, size_t size) = 0;
  virtual bool Write(uint64_t bus_address, const void *src, size_t size) = 0;
};

// A device model behind a PCI function. Offsets are aligned to the access
// size; sizes are 1, 2, 4 (and 8 for BARs).
class PciDevice {
 public:
  virtual ~PciDevice() = default;
  virtual uint32_t ConfigRead(uint32_t offset, unsigned size) = 0;  // offset < 256
  virtual void ConfigWrite(uint32_t offset, unsigned size, uint32_t value) = 0;
  virtual uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size) = 0;
  virtual void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) = 0;
  // The port used for every DMA access; set once the function is on a bus.
  virtual void AttachDma(DmaPort *port) = 0;
};

}  // namespace sim
