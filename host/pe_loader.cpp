// The PE32+ image loader: header checks, mapping, relocation, protection.
#include "host/pe_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/pe_format.h"

namespace host {
namespace {

// Protection is set page by page, so a section alignment of at least this size lets each section
// have its own.
constexpr uint64_t kPageSize = 4096;
// Far above any driver image; keeps a corrupt SizeOfImage from asking the
// kernel for gigabytes.
constexpr uint32_t kMaxImageSize = 256u << 20;
constexpr uint16_t kMaxSections = 96;

// Copies with memcpy because a file offset need not be aligned for T. The offset is compared
// first, so the subtraction cannot wrap, and `out` is untouched on failure.
template <class T>
bool ReadAt(std::span<const uint8_t> bytes, uint64_t offset, T *out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// True when [offset, offset + size) lies inside [0, limit), without overflow.
bool Within(uint64_t offset, uint64_t size, uint64_t limit) {
  // Comparing against `limit - offset` avoids the sum `offset + size`, which could wrap. With
  // limit 0x1000, offset 0x800 and size 0x900, only 0x800 bytes remain and the range is refused.
  return offset <= limit && size <= limit - offset;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Works only for a power-of-two alignment. With 4096, 0x1234 becomes 0x2000, while 0 and exact
// multiples stay as they are.
uint64_t RoundUp(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

// The name field is padded with zeros but has no terminator when the name fills it, so the scan
// also stops at the field's size.
std::string SectionName(const pe::SectionHeader &s) {
  size_t n = 0;
  while (n < sizeof(s.Name) && s.Name[n] != '\0') ++n;
  return std::string(s.Name, n);
}

int ProtectionOf(uint32_t characteristics) {
  int prot = PROT_NONE;
  if (characteristics & pe::kSectionMemRead) prot |= PROT_READ;
  if (characteristics & pe::kSectionMemWrite) prot |= PROT_WRITE;
  if (characteristics & pe::kSectionMemExecute) prot |= PROT_EXEC;
  return prot;
}

// Directories whose presence means the image expects a loader service the
// firmware environment does not give a driver.
struct RefusedDirectory {
  pe::DirectoryIndex index;
  const char *what;
};
constexpr RefusedDirectory kRefusedDirectories[] = {
    {pe::kDirImport, "an import directory"},
    {pe::kDirDelayImport, "a delay-import directory"},
    {pe::kDirBoundImport, "a bound-import directory"},
    {pe::kDirIat, "an import address table"},
    {pe::kDirTls, "a thread-local storage directory"},
    {pe::kDirClr, "a CLR runtime header"},
};

}  // namespace

// Does the work of LoadedImage::Load; one instance per load attempt.
class ImageMapper {
 public:
  ImageMapper(std::span<const uint8_t> bytes, std::string *error, const ApplicationMemory *application_memory)
      : bytes_(bytes), error_(error), application_memory_(application_memory) {}

  // The three checks read only the file bytes, and the later steps copy and index without
  // repeating them. Relocate patches the mapped sections, so it has to run while the pages are
  // still writable, before Protect.
  std::unique_ptr<LoadedImage> Run() {
    if (!ParseHeaders() || !CheckSections() || !CheckDirectories()) return nullptr;
    // The object owns the mapping from here on: every later failure unmaps
    // it through the destructor.
    std::unique_ptr<LoadedImage> image(new LoadedImage());
    if (!Map(*image) || !Relocate(*image) || !Protect(*image)) return nullptr;
    image->preferred_base_ = opt_.ImageBase;
    image->entry_rva_ = opt_.AddressOfEntryPoint;
    image->subsystem_ = opt_.Subsystem;
    return image;
  }

 private:
  // Returns false so that a check can report and leave in one statement. The reason is dropped
  // when the caller passed no `error`.
  bool Fail(const std::string &reason) {
    if (error_) *error_ = reason;
    return false;
  }

  bool ParseHeaders() {
    pe::DosHeader dos;
    if (!ReadAt(bytes_, 0, &dos)) return Fail("file too small for a DOS header");
    if (dos.e_magic != pe::kDosMagic) return Fail("bad DOS signature");
    if (dos.e_lfanew < sizeof(pe::DosHeader)) return Fail("PE header offset inside the DOS header");
    pe_offset_ = dos.e_lfanew;

    uint32_t signature;
    if (!ReadAt(bytes_, pe_offset_, &signature)) return Fail("PE header offset beyond the file");
    if (signature != pe::kPeSignature) return Fail("bad PE signature");
    if (!ReadAt(bytes_, pe_offset_ + 4, &file_)) return Fail("truncated COFF file header");
    if (file_.Machine != pe::kMachineX64) return Fail("machine is not x64");
    if (!(file_.Characteristics & pe::kFileExecutableImage)) return Fail("not an executable image");

    const uint64_t opt_offset = pe_offset_ + pe::kOptionalHeaderOffset;
    if (file_.SizeOfOptionalHeader < sizeof(pe::OptionalHeader64))
      return Fail("optional header too small for PE32+");
    if (!Within(opt_offset, file_.SizeOfOptionalHeader, bytes_.size()))
      return Fail("truncated optional header");
    ReadAt(bytes_, opt_offset, &opt_);
    if (opt_.Magic != pe::kOptionalMagicPe32Plus) return Fail("optional header magic is not PE32+");
    const bool application = opt_.Subsystem == pe::kSubsystemEfiApplication && application_memory_ != nullptr;
    if (opt_.Subsystem != pe::kSubsystemEfiBootServiceDriver && !application)
      return Fail("subsystem " + std::to_string(opt_.Subsystem) + " is not an EFI boot service driver" +
                  (application_memory_ != nullptr ? " or application" : ""));

    const uint32_t dirs = opt_.NumberOfRvaAndSizes;
    if (dirs > pe::kDirCount) return Fail("too many data directories");
    if (file_.SizeOfOptionalHeader < sizeof(pe::OptionalHeader64) + dirs * sizeof(pe::DataDirectory))
      return Fail("data directories exceed the optional header");
    for (uint32_t i = 0; i < dirs; ++i)
      ReadAt(bytes_, opt_offset + sizeof(pe::OptionalHeader64) + i * sizeof(pe::DataDirectory), &dirs_[i]);

    if (!IsPowerOfTwo(opt_.SectionAlignment) || opt_.SectionAlignment < kPageSize)
      return Fail("section alignment is not a power of two of at least a page");
    if (!IsPowerOfTwo(opt_.FileAlignment) || opt_.FileAlignment > opt_.SectionAlignment)
      return Fail("bad file alignment");
    if (opt_.SizeOfImage == 0 || opt_.SizeOfImage > kMaxImageSize)
      return Fail("image size out of range");
    if (opt_.SizeOfImage % opt_.SectionAlignment != 0)
      return Fail("image size is not a multiple of the section alignment");
    if (opt_.SizeOfHeaders > opt_.SizeOfImage || opt_.SizeOfHeaders > bytes_.size())
      return Fail("headers exceed the image or the file");

    if (file_.NumberOfSections == 0 || file_.NumberOfSections > kMaxSections)
      return Fail("section count out of range");
    sections_offset_ = opt_offset + file_.SizeOfOptionalHeader;
    const uint64_t table_size = uint64_t{file_.NumberOfSections} * sizeof(pe::SectionHeader);
    if (!Within(sections_offset_, table_size, opt_.SizeOfHeaders))
      return Fail("section table exceeds the headers");
    sections_.resize(file_.NumberOfSections);
    for (size_t i = 0; i < sections_.size(); ++i)
      ReadAt(bytes_, sections_offset_ + i * sizeof(pe::SectionHeader), &sections_[i]);
    return true;
  }

  // Bytes a section occupies in memory.
  static uint64_t MemorySize(const pe::SectionHeader &s) {
    // A header with no VirtualSize falls back to its raw size, and the checks, the copy and the
    // protection all use this same answer.
    return s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
  }

  bool CheckSections() {
    // Lowest address the next section may take. Headers of 0x400 bytes with an alignment of 0x1000
    // put the first section at 0x1000 or above. Since it only grows, sections must come in
    // ascending order.
    uint64_t next_free = RoundUp(opt_.SizeOfHeaders, opt_.SectionAlignment);
    bool entry_found = false;
    for (const pe::SectionHeader &s : sections_) {
      const std::string name = SectionName(s);
      if (name == ".CRT" || name.starts_with(".CRT$"))
        return Fail("image has a .CRT section: global constructors are never run");
      if (name == ".tls" || name.starts_with(".tls$")) return Fail("image uses thread-local storage (.tls section)");
      if ((s.Characteristics & pe::kSectionMemWrite) && (s.Characteristics & pe::kSectionMemExecute))
        return Fail("section " + name + " is writable and executable");
      if (s.VirtualAddress % opt_.SectionAlignment != 0)
        return Fail("section " + name + " is not aligned");
      if (s.VirtualAddress < next_free)
        return Fail("section " + name + " overlaps the headers or the previous section");
      const uint64_t mem = MemorySize(s);
      if (!Within(s.VirtualAddress, mem, opt_.SizeOfImage))
        return Fail("section " + name + " extends beyond the image");
      // Without raw data the file pointer has no meaning, so it is not checked; Map copies nothing
      // for such a section.
      if (s.SizeOfRawData != 0 && !Within(s.PointerToRawData, s.SizeOfRawData, bytes_.size()))
        return Fail("section " + name + " data extends beyond the file");
      // Rounding to a page keeps two sections from sharing one, since Protect would then give that
      // page the protection of the later section.
      next_free = s.VirtualAddress + RoundUp(mem, kPageSize);
      if ((s.Characteristics & pe::kSectionMemExecute) && opt_.AddressOfEntryPoint >= s.VirtualAddress &&
          opt_.AddressOfEntryPoint < s.VirtualAddress + mem)
        entry_found = true;
    }
    if (!entry_found) return Fail("entry point is not in an executable section");
    return true;
  }

  bool CheckDirectories() {
    // Either field being nonzero counts as present, so a directory with an address but no size is
    // refused too.
    for (const RefusedDirectory &r : kRefusedDirectories)
      if (dirs_[r.index].VirtualAddress != 0 || dirs_[r.index].Size != 0)
        return Fail(std::string("image has ") + r.what);
    for (uint32_t i = 0; i < pe::kDirCount; ++i) {
      // The security directory holds a file offset, not an address.
      if (i == pe::kDirSecurity || dirs_[i].Size == 0) continue;
      // Relocate reads the relocation directory from the mapped image on the strength of this
      // check.
      if (!Within(dirs_[i].VirtualAddress, dirs_[i].Size, opt_.SizeOfImage))
        return Fail("data directory " + std::to_string(i) + " extends beyond the image");
    }
    return true;
  }

  bool Map(LoadedImage &image) {
    const size_t size = RoundUp(opt_.SizeOfImage, kPageSize);
    void *base = nullptr;
    if (opt_.Subsystem == pe::kSubsystemEfiApplication) {
      base = application_memory_->allocate(size);
      if (base == nullptr) return Fail("no memory for the " + std::to_string(size) + "-byte application image");
      image.release_ = application_memory_->release;
      // The bytes of the image not covered by headers or section data are zero.
      std::memset(base, 0, size);
    } else {
      base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) return Fail("cannot map " + std::to_string(size) + " bytes for the image");
      // A fresh anonymous mapping is zero, as the rest of the image must be.
    }
    image.base_ = base;
    image.size_ = size;
    auto *dst = static_cast<uint8_t *>(base);
    std::memcpy(dst, bytes_.data(), opt_.SizeOfHeaders);
    for (const pe::SectionHeader &s : sections_) {
      const uint64_t copy = std::min<uint64_t>(s.SizeOfRawData, MemorySize(s));
      if (copy != 0) std::memcpy(dst + s.VirtualAddress, bytes_.data() + s.PointerToRawData, copy);
    }
    return true;
  }

  // The section holding [rva, rva + size), or null.
  const pe::SectionHeader *SectionFor(uint64_t rva, uint64_t size) const {
    for (const pe::SectionHeader &s : sections_)
      if (rva >= s.VirtualAddress && Within(rva - s.VirtualAddress, size, MemorySize(s))) return &s;
    return nullptr;
  }

  bool Relocate(LoadedImage &image) {
    auto *base = static_cast<uint8_t *>(image.base_);
    // Unsigned arithmetic makes a load below the preferred base work as well. For preferred base
    // 0x10000 and load address 0x8000 the delta wraps, and a stored 0x10010 plus the delta wraps
    // back to 0x8010.
    const uint64_t delta = reinterpret_cast<uint64_t>(base) - opt_.ImageBase;
    const pe::DataDirectory &dir = dirs_[pe::kDirBaseReloc];
    // A linker that leaves out the relocations marks the image; an image
    // without that mark and without a relocation table simply holds no
    // absolute addresses and loads anywhere.
    if (file_.Characteristics & pe::kFileRelocsStripped) {
      if (delta != 0) return Fail("image has no relocations but cannot load at its preferred base");
      return true;
    }
    uint64_t offset = 0;
    while (offset < dir.Size) {
      pe::BaseRelocationBlock block;
      if (dir.Size - offset < sizeof(block)) return Fail("truncated relocation block");
      std::memcpy(&block, base + dir.VirtualAddress + offset, sizeof(block));
      // The minimum size guarantees that the loop advances, and the upper bound keeps the entries
      // inside the directory. An odd size would split a two-byte entry.
      if (block.BlockSize < sizeof(block) || block.BlockSize % 2 != 0 || block.BlockSize > dir.Size - offset)
        return Fail("bad relocation block size");
      const uint32_t entries = (block.BlockSize - sizeof(block)) / 2;
      for (uint32_t i = 0; i < entries; ++i) {
        uint16_t entry;
        std::memcpy(&entry, base + dir.VirtualAddress + offset + sizeof(block) + 2 * i, sizeof(entry));
        // The top four bits are the type and the low twelve the offset in the page. Entry 0xA123
        // in a block for page 0x2000 is type 10 (DIR64) at 0x2123.
        const uint16_t type = entry >> 12;
        // Padding entries fill a block up to its alignment and patch nothing.
        if (type == pe::kRelBasedAbsolute) continue;
        if (type != pe::kRelBasedDir64) return Fail("unsupported relocation type " + std::to_string(type));
        const uint64_t target = uint64_t{block.PageRva} + (entry & 0xFFF);
        // All eight bytes must lie in one section, so a relocation can change neither the headers
        // nor a gap, nor write past the mapping.
        if (SectionFor(target, sizeof(uint64_t)) == nullptr)
          return Fail("relocation target outside every section");
        uint64_t value;
        // The target may be unaligned, hence memcpy for both the read and the write.
        std::memcpy(&value, base + target, sizeof(value));
        value += delta;
        std::memcpy(base + target, &value, sizeof(value));
      }
      offset += block.BlockSize;
    }
    return true;
  }

  bool Protect(LoadedImage &image) {
    auto *base = static_cast<uint8_t *>(image.base_);
    // Everything not covered below (gaps between sections) is inaccessible.
    if (mprotect(base, image.size_, PROT_NONE) != 0) return Fail("cannot protect the image");
    if (mprotect(base, RoundUp(opt_.SizeOfHeaders, kPageSize), PROT_READ) != 0)
      return Fail("cannot protect the headers");
    for (const pe::SectionHeader &s : sections_) {
      // Section addresses are multiples of an alignment of at least a page, as mprotect requires.
      // An empty section has no pages to change and is skipped.
      const uint64_t span = RoundUp(MemorySize(s), kPageSize);
      if (span != 0 && mprotect(base + s.VirtualAddress, span, ProtectionOf(s.Characteristics)) != 0)
        return Fail("cannot protect section " + SectionName(s));
    }
    return true;
  }

  std::span<const uint8_t> bytes_;
  std::string *error_;
  const ApplicationMemory *application_memory_;
  uint64_t pe_offset_ = 0;
  uint64_t sections_offset_ = 0;
  pe::FileHeader file_{};
  pe::OptionalHeader64 opt_{};
  pe::DataDirectory dirs_[pe::kDirCount]{};
  std::vector<pe::SectionHeader> sections_;
};

std::unique_ptr<LoadedImage> LoadedImage::Load(std::span<const uint8_t> bytes, std::string *error,
                                               const ApplicationMemory *application_memory) {
  return ImageMapper(bytes, error, application_memory).Run();
}

LoadedImage::~LoadedImage() {
  if (base_ == nullptr) return;
  if (release_) {
    mprotect(base_, size_, PROT_READ | PROT_WRITE);
    release_(base_, size_);
  } else {
    munmap(base_, size_);
  }
}

bool LoadedImage::Contains(const void *p) const {
  const auto *b = static_cast<const uint8_t *>(base_);
  const auto *q = static_cast<const uint8_t *>(p);
  // The end is exclusive, so the address just past the last page is outside.
  return q >= b && q < b + size_;
}

EFI_STATUS LoadedImage::CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) const {
  using Entry = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  // The entry point uses the EFIAPI calling convention, which the cast must keep. The object has
  // to outlive every use of the driver's code and data, since its destructor unmaps them.
  auto entry = reinterpret_cast<Entry>(EntryPoint());
  return entry(image_handle, system_table);
}

std::unique_ptr<LoadedImage> LoadImageFile(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here, so only a real read error is tested. An empty
  // file goes on to Load and fails its DOS header check.
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return nullptr;
  }
  return LoadedImage::Load(bytes, error);
}

}  // namespace host
