// Byte-level edits of a linked image, for the loader's refusal tests: the
// offsets of its headers, section table and relocation table, found the
// same way the loader finds them, so each edit hits the field it names.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/pe_format.h"

namespace image_test {

class ImageBytes {
 public:
  explicit ImageBytes(std::vector<uint8_t> bytes);

  std::vector<uint8_t> &Bytes() { return bytes_; }

  template <class T>
  T Get(size_t offset) const {
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof(T));
    return v;
  }
  template <class T>
  void Set(size_t offset, T v) {
    std::memcpy(bytes_.data() + offset, &v, sizeof(T));
  }

  size_t PeOffset() const { return pe_offset_; }
  size_t FileHeaderOffset() const { return pe_offset_ + 4; }
  size_t OptionalHeaderOffset() const { return pe_offset_ + host::pe::kOptionalHeaderOffset; }
  size_t DirectoryOffset(uint32_t index) const;
  size_t SectionOffset(size_t index) const;
  size_t SectionCount() const;
  host::pe::SectionHeader Section(size_t index) const;
  // Index of the section with this name; the test fails when it is absent.
  size_t SectionIndex(const char *name) const;
  // File offset of the byte at this relative address.
  size_t FileOffsetOfRva(uint32_t rva) const;
  // File offset of the first DIR64 entry of the relocation table, and of
  // the block header that holds it.
  size_t FirstDir64Entry(size_t *block_offset) const;

 private:
  std::vector<uint8_t> bytes_;
  size_t pe_offset_ = 0;
};

}  // namespace image_test
