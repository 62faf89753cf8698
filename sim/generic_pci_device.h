// A configurable PCI function that is not an NVMe controller: any class
// code (a network controller, an NVMHCI function with programming interface
// 01h, ...), an optional 64-bit memory BAR backed by plain registers that
// read back what was written, and access to the DMA port so a test can play
// the device side of a transfer.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "sim/pci_config_header.h"
#include "sim/pci_device.h"

namespace sim {

struct GenericPciConfig {
  PciIdentity identity{};
  uint64_t bar0_bytes = 0x4000;  // power of two >= 16, or 0 for no BAR
};

class GenericPciDevice : public PciDevice {
 public:
  explicit GenericPciDevice(const GenericPciConfig &config = {});

  uint32_t ConfigRead(uint32_t offset, unsigned size) override;
  void ConfigWrite(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size) override;
  void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  void AttachDma(DmaPort *port) override { dma_ = port; }

  DmaPort *dma() const { return dma_; }
  const PciConfigHeader &header() const { return header_; }
  uint64_t bar_accesses() const { return bar_accesses_; }

 private:
  PciConfigHeader header_;
  std::unordered_map<uint64_t, uint64_t> registers_;  // sparse: qword offset -> value
  uint64_t bar0_bytes_;
  DmaPort *dma_ = nullptr;
  uint64_t bar_accesses_ = 0;
};

}  // namespace sim
