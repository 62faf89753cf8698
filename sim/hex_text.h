// A number as hexadecimal text with a 0x prefix, for the messages the bus,
// the controller model and the host environment record. `width` pads the
// digits with leading zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline std::string HexText(uint64_t value, int width = 0) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llx", width, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace sim
