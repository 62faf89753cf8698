/*
 * Models a PCI function's 256-byte configuration header as two parallel byte arrays: the current
 * values and a mask of the bits a host may change. The constructor fills both, Write obeys the
 * mask, and SetReadOnly sets a value regardless of it and then locks the field. Values are
 * little-endian, and bytes beyond the end are skipped.
 */
#include "sim/pci_config_header.h"

namespace sim {
namespace {

void Put(std::array<uint8_t, 256> &a, uint32_t offset, unsigned size, uint64_t value) {
  for (unsigned i = 0; i < size && offset + i < a.size(); ++i) a[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

PciConfigHeader::PciConfigHeader(const PciIdentity &id, uint64_t bar0_bytes) : bar0_bytes_(bar0_bytes) {
  Put(bytes_, kPciVendorId, 2, id.vendor_id);
  Put(bytes_, kPciDeviceId, 2, id.device_id);
  Put(bytes_, kPciRevisionId, 1, id.revision);
  Put(bytes_, kPciProgIf, 1, id.prog_if);
  Put(bytes_, kPciSubClass, 1, id.sub_class);
  Put(bytes_, kPciBaseClass, 1, id.base_class);
  Put(bytes_, kPciHeaderType, 1, 0x00);
  Put(bytes_, kPciSubsystemVendorId, 2, id.subsystem_vendor_id);
  Put(bytes_, kPciSubsystemId, 2, id.subsystem_id);
  Put(bytes_, kPciInterruptPin, 1, 0x01);

  Put(writable_, kPciCommand, 2, kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster | kPciCommandInterruptDisable);
  Put(writable_, 0x0C, 1, 0xFF);  // cache line size
  Put(writable_, 0x0D, 1, 0xFF);  // latency timer
  Put(writable_, kPciInterruptLine, 1, 0xFF);
  // The size must be a power of two. For 0x4000, an all-ones write to BAR 0 reads back as
  // 0xFFFFC000 plus the type bits, which stay read-only.
  if (bar0_bytes_ != 0) {
    // Address bits below the size are hard-wired to zero; that is what makes
    // the all-ones write read back as the size mask.
    const uint64_t address_mask = ~(bar0_bytes_ - 1) & ~uint64_t{0xF};
    Put(bytes_, kPciBar0, 4, kPciBarMemory64);
    Put(writable_, kPciBar0, 4, static_cast<uint32_t>(address_mask));
    Put(writable_, kPciBar1, 4, static_cast<uint32_t>(address_mask >> 32));
  }
}

uint32_t PciConfigHeader::Read(uint32_t offset, unsigned size) const {
  uint32_t v = 0;
  // Bytes past the end read as zero: 4 bytes at offset 254 return two real bytes in the low half.
  for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) v |= uint32_t{bytes_[offset + i]} << (8 * i);
  return v;
}

void PciConfigHeader::Write(uint32_t offset, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) {
    const uint8_t mask = writable_[offset + i];
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    // With mask 0xC0, writing 0xFF over 0x04 gives 0xC4; bits outside the mask keep their value
    // without any error.
    bytes_[offset + i] = static_cast<uint8_t>((bytes_[offset + i] & ~mask) | (b & mask));
  }
}

void PciConfigHeader::SetReadOnly(uint32_t offset, unsigned size, uint32_t value) {
  Put(bytes_, offset, size, value);
  Put(writable_, offset, size, 0);
}

uint64_t PciConfigHeader::bar0_address() const {
  if (bar0_bytes_ == 0) return 0;
  // The low four bits hold type flags, not address. After a host's sizing write, this returns the
  // size mask until a real address is written.
  return (uint64_t{Read(kPciBar1, 4)} << 32) | (Read(kPciBar0, 4) & ~uint32_t{0xF});
}

}  // namespace sim
