// A refused DMA access or mapping request, as recorded by an I/O virtual
// address space. Driver tests assert that the list of these is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

enum class DmaFaultKind : uint8_t {
  kUnmapped,          // no mapping ever covered the address
  kAfterUnmap,        // the address belonged to a mapping that has ended
  kPastLength,        // starts inside a live mapping but runs past its end
  kWrongDirection,    // device write to a BusMasterRead mapping, or read from a BusMasterWrite one
  kBusMasterDisabled, // the function's command register has bus mastering off
  kUnknownUnmap,      // Unmap of a token that is not a live mapping
  kPageRevoked,       // a live mapping whose host page the Unmap of another mapping revoked
};

const char *DmaFaultKindName(DmaFaultKind kind);

struct DmaFault {
  DmaFaultKind kind;
  uint64_t bus_address = 0;  // first byte of the access (0 for kUnknownUnmap)
  size_t size = 0;           // bytes of the access
  bool device_write = false; // direction of the access
  std::string description;
};

}  // namespace sim
