// A whole device path as bytes, end node included, so tests compare paths
// with the nodes they expect byte for byte.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/protocol/device_path.h"

namespace nvmetest {

// Stops after the end node, or at a node shorter than a header; an absent
// path gives no bytes.
inline std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::vector<uint8_t> out;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  while (p != nullptr) {
    const uint16_t length = static_cast<uint16_t>(p[2] | (p[3] << 8));
    out.insert(out.end(), p, p + length);
    if ((p[0] == 0x7F && p[1] == 0xFF) || length < 4) break;
    p += length;
  }
  return out;
}

}  // namespace nvmetest
