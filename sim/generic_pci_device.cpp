#include "sim/generic_pci_device.h"

#include <cstring>

namespace sim {

GenericPciDevice::GenericPciDevice(const GenericPciConfig &config)
    : header_(config.identity, config.bar0_bytes), registers_(config.bar0_bytes, 0) {}

uint32_t GenericPciDevice::ConfigRead(uint32_t offset, unsigned size) { return header_.Read(offset, size); }

void GenericPciDevice::ConfigWrite(uint32_t offset, unsigned size, uint32_t value) {
  header_.Write(offset, size, value);
}

uint64_t GenericPciDevice::BarRead(unsigned bar, uint64_t offset, unsigned size) {
  ++bar_accesses_;
  if (bar != 0 || size > 8 || offset > registers_.size() || size > registers_.size() - offset) return ~uint64_t{0};
  uint64_t v = 0;
  std::memcpy(&v, registers_.data() + offset, size);
  return v;
}

void GenericPciDevice::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  ++bar_accesses_;
  if (bar != 0 || size > 8 || offset > registers_.size() || size > registers_.size() - offset) return;
  std::memcpy(registers_.data() + offset, &value, size);
}

}  // namespace sim
