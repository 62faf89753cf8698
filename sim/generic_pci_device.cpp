/*
 * Models a PCI function whose BAR 0 is sparse storage: configuration accesses go to the header
 * object, and BAR accesses are cut into or out of 64-bit cells that exist only once written.
 */
#include "sim/generic_pci_device.h"


namespace sim {

GenericPciDevice::GenericPciDevice(const GenericPciConfig &config)
    : header_(config.identity, config.bar0_bytes), bar0_bytes_(config.bar0_bytes) {}

uint32_t GenericPciDevice::ConfigRead(uint32_t offset, unsigned size) { return header_.Read(offset, size); }

void GenericPciDevice::ConfigWrite(uint32_t offset, unsigned size, uint32_t value) {
  header_.Write(offset, size, value);
}

// Accesses are aligned to their size (at most 8), so each falls in one qword.
uint64_t GenericPciDevice::BarRead(unsigned bar, uint64_t offset, unsigned size) {
  ++bar_accesses_;
  // Compares the size with the space left instead of adding it to offset, which could wrap. A
  // refused read gives 64 one bits, whatever its size.
  if (bar != 0 || size == 0 || size > 8 || offset >= bar0_bytes_ || size > bar0_bytes_ - offset) return ~uint64_t{0};
  auto it = registers_.find(offset & ~uint64_t{7});
  const uint64_t qword = it == registers_.end() ? 0 : it->second;
  const unsigned shift = 8 * (offset & 7);
  const uint64_t mask = size == 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * size)) - 1);
  return (qword >> shift) & mask;
}

void GenericPciDevice::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  ++bar_accesses_;
  if (bar != 0 || size == 0 || size > 8 || offset >= bar0_bytes_ || size > bar0_bytes_ - offset) return;
  uint64_t &qword = registers_[offset & ~uint64_t{7}];
  const unsigned shift = 8 * (offset & 7);
  // A 2-byte write at offset 6 has shift 48 and mask 0xFFFF000000000000, leaving the cell's other
  // six bytes alone.
  const uint64_t mask = (size == 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * size)) - 1)) << shift;
  qword = (qword & ~mask) | ((value << shift) & mask);
}

}  // namespace sim
