// The CRC-32 of the firmware table headers and of the CalculateCrc32 boot
// service (reflected polynomial 0xEDB88320, initial and final XOR all ones).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

uint32_t Crc32(const void *data, size_t size);

}  // namespace host
