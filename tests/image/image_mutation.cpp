/*
 * Turns header fields, section numbers and relative addresses of a PE image into file offsets
 * where a test can read or overwrite bytes. The PE header offset is read once at construction and
 * stays fixed, while section and relocation lookups read the current bytes and so follow earlier
 * edits. A lookup that finds nothing throws std::runtime_error.
 */
#include "tests/image/image_mutation.h"

#include <stdexcept>
#include <string>

namespace image_test {

namespace pe = host::pe;

ImageBytes::ImageBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  // Get copies without a bounds check, so the size must be tested before e_lfanew is read.
  if (bytes_.size() < sizeof(pe::DosHeader)) throw std::runtime_error("image too small");
  pe_offset_ = Get<uint32_t>(offsetof(pe::DosHeader, e_lfanew));
}

size_t ImageBytes::DirectoryOffset(uint32_t index) const {
  return OptionalHeaderOffset() + sizeof(pe::OptionalHeader64) + index * sizeof(pe::DataDirectory);
}

size_t ImageBytes::SectionCount() const {
  return Get<uint16_t>(FileHeaderOffset() + offsetof(pe::FileHeader, NumberOfSections));
}

size_t ImageBytes::SectionOffset(size_t index) const {
  // The section table starts after the optional header's recorded size, so editing that field
  // moves every section offset.
  const size_t opt_size = Get<uint16_t>(FileHeaderOffset() + offsetof(pe::FileHeader, SizeOfOptionalHeader));
  return OptionalHeaderOffset() + opt_size + index * sizeof(pe::SectionHeader);
}

pe::SectionHeader ImageBytes::Section(size_t index) const { return Get<pe::SectionHeader>(SectionOffset(index)); }

size_t ImageBytes::SectionIndex(const char *name) const {
  for (size_t i = 0; i < SectionCount(); ++i) {
    const pe::SectionHeader s = Section(i);
    // A name that fills the whole field has no terminator, hence the bounded compare.
    if (std::strncmp(s.Name, name, sizeof(s.Name)) == 0) return i;
  }
  throw std::runtime_error(std::string("no section ") + name);
}

size_t ImageBytes::FileOffsetOfRva(uint32_t rva) const {
  for (size_t i = 0; i < SectionCount(); ++i) {
    const pe::SectionHeader s = Section(i);
    if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
      return s.PointerToRawData + (rva - s.VirtualAddress);
  }
  throw std::runtime_error("address not backed by file data");
}

size_t ImageBytes::FirstDir64Entry(size_t *block_offset) const {
  const auto dir = Get<pe::DataDirectory>(DirectoryOffset(pe::kDirBaseReloc));
  const size_t table = FileOffsetOfRva(dir.VirtualAddress);
  size_t offset = 0;
  while (offset + sizeof(pe::BaseRelocationBlock) <= dir.Size) {
    const auto block = Get<pe::BaseRelocationBlock>(table + offset);
    // A block size of zero would keep the outer loop at the same offset forever.
    if (block.BlockSize < sizeof(block)) break;
    for (size_t e = sizeof(block); e + 2 <= block.BlockSize; e += 2) {
      if ((Get<uint16_t>(table + offset + e) >> 12) == pe::kRelBasedDir64) {
        *block_offset = table + offset;
        return table + offset + e;
      }
    }
    offset += block.BlockSize;
  }
  throw std::runtime_error("image has no DIR64 relocation");
}

}  // namespace image_test
