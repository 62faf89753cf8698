// A type 0 PCI configuration header: identity registers, the command
// register and one 64-bit memory BAR in BAR0/BAR1 with sizing semantics
// (writing all ones and reading back gives the size mask). Device models
// keep one and forward ConfigRead/ConfigWrite to it.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

// Offsets and bits of the header fields this project uses.
inline constexpr uint32_t kPciVendorId = 0x00;
inline constexpr uint32_t kPciDeviceId = 0x02;
inline constexpr uint32_t kPciCommand = 0x04;
inline constexpr uint32_t kPciStatus = 0x06;
inline constexpr uint32_t kPciRevisionId = 0x08;
inline constexpr uint32_t kPciProgIf = 0x09;
inline constexpr uint32_t kPciSubClass = 0x0A;
inline constexpr uint32_t kPciBaseClass = 0x0B;
inline constexpr uint32_t kPciHeaderType = 0x0E;
inline constexpr uint32_t kPciBar0 = 0x10;
inline constexpr uint32_t kPciBar1 = 0x14;
inline constexpr uint32_t kPciSubsystemVendorId = 0x2C;
inline constexpr uint32_t kPciSubsystemId = 0x2E;
inline constexpr uint32_t kPciCapabilitiesPointer = 0x34;
inline constexpr uint32_t kPciInterruptLine = 0x3C;
inline constexpr uint32_t kPciInterruptPin = 0x3D;

inline constexpr uint16_t kPciCommandIo = 1u << 0;
inline constexpr uint16_t kPciCommandMemory = 1u << 1;
inline constexpr uint16_t kPciCommandBusMaster = 1u << 2;
inline constexpr uint16_t kPciCommandInterruptDisable = 1u << 10;

// BAR low bits of a 64-bit, non-prefetchable memory BAR.
inline constexpr uint32_t kPciBarMemory64 = 0x4;

struct PciIdentity {
  uint16_t vendor_id = 0x7E57;  // not an assigned vendor: a test function
  uint16_t device_id = 0x0001;
  uint8_t revision = 0;
  uint8_t base_class = 0x01;  // mass storage
  uint8_t sub_class = 0x08;   // non-volatile memory
  uint8_t prog_if = 0x02;     // NVM Express
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_id = 0;
};

class PciConfigHeader {
 public:
  // bar0_bytes: size of the 64-bit memory BAR at BAR0/BAR1, a power of two
  // of at least 16; 0 for a function without BARs.
  PciConfigHeader(const PciIdentity &identity, uint64_t bar0_bytes);

  // Offsets aligned to size, size 1, 2 or 4, offset < 256 (the caller
  // checks). Reads outside defined fields give 0, writes to read-only bits
  // are ignored.
  uint32_t Read(uint32_t offset, unsigned size) const;
  void Write(uint32_t offset, unsigned size, uint32_t value);

  // Sets bytes a model wants read-only with a fixed value (for example a
  // capability list it implements itself).
  void SetReadOnly(uint32_t offset, unsigned size, uint32_t value);

  uint16_t command() const { return static_cast<uint16_t>(Read(kPciCommand, 2)); }
  bool memory_enabled() const { return (command() & kPciCommandMemory) != 0; }
  bool bus_master_enabled() const { return (command() & kPciCommandBusMaster) != 0; }
  uint64_t bar0_bytes() const { return bar0_bytes_; }
  // The address the BAR decodes (its low flag bits cleared).
  uint64_t bar0_address() const;

 private:
  std::array<uint8_t, 256> bytes_{};
  std::array<uint8_t, 256> writable_{};  // per byte: the bits a write may change
  uint64_t bar0_bytes_ = 0;
};

}  // namespace sim
