// Mappings below 4 GiB. A PC firmware's memory lies in the first 4 GiB, and
// boot loaders ask for it there (AllocatePages with a maximum address of
// 0xFFFFFFFF); the firmware environment's arena and the guest RAM shared
// with QEMU are therefore placed below that line in this process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr uint64_t kLowMemoryLimit = 1ull << 32;

// Maps `bytes` (a multiple of the page size) read-write, anonymous and
// private when fd < 0, else shared from the file `fd`, so that the whole
// mapping ends at or below 4 GiB. Throws std::runtime_error when the
// address space below 4 GiB has no room.
void *MapBelow4GiB(size_t bytes, int fd = -1);

}  // namespace sim
