// The data tests write through the driver or to a controller, and caller
// buffers to hold it with a chosen offset from a page boundary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nvmetest {

// Bytes that differ per position and per seed, so a block landing at the
// wrong LBA or a shifted copy shows.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// A caller buffer of ordinary process memory (outside any firmware arena)
// whose start has a chosen offset from a 4096-byte boundary, with a few
// spare bytes past its end that show whether anything wrote beyond it.
class HostBuffer {
 public:
  explicit HostBuffer(size_t bytes, size_t page_offset = 0, uint8_t fill = 0)
      : storage_(bytes + page_offset + 4096 + kSpare, fill) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
    const uintptr_t aligned = (base + 4095) & ~uintptr_t{4095};
    data_ = reinterpret_cast<uint8_t *>(aligned + page_offset);
    bytes_ = bytes;
  }
  uint8_t *data() const { return data_; }
  size_t size() const { return bytes_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + bytes_); }
  // Copies `from` to the start of the buffer, as much as fits.
  void Fill(const std::vector<uint8_t> &from) { std::memcpy(data_, from.data(), std::min(from.size(), bytes_)); }
  // The bytes just past the end (i < 64).
  uint8_t after(size_t i) const { return data_[bytes_ + i]; }

 private:
  static constexpr size_t kSpare = 64;
  std::vector<uint8_t> storage_;
  uint8_t *data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace nvmetest
