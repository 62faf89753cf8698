// Loads a PE32+ UEFI driver image (NvmeBusDxe.efi or a test image) into the
// host process and calls its entry point.
//
// The loader checks the DOS and PE headers and every offset and size they
// give before it touches memory, maps SizeOfImage bytes, copies the headers
// and sections to their relative addresses (the rest stays zero), applies
// the DIR64 base relocations for the real load address and finally gives
// each section its own protection, never writable and executable at once.
//
// It accepts x64 PE32+ images of subsystem 11 (EFI boot service driver)
// and, when the caller gives memory for them, of subsystem 10 (EFI
// application, such as a boot loader): those are placed in that memory (the
// firmware's EfiLoaderCode pages) instead of a mapping of their own. The
// host firmware environment offers boot-time services only and never calls
// SetVirtualAddressMap, so runtime drivers (12) are refused. It also refuses images with imports, delay imports, bound
// imports, an import address table, TLS, a CLR header, a `.CRT` section
// (global constructors that firmware never runs), a section both writable and
// executable, a relocation type other than DIR64 (or the padding type), and
// an image linked with its relocations stripped unless it happens to land
// at its preferred base (the mapping address is the kernel's choice).
//
// Every load maps a fresh copy, so each loaded image has its own globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "efi/types.h"

struct EFI_SYSTEM_TABLE;

namespace host {

// Where an application's image is placed: `allocate` returns page-aligned
// memory of at least the given bytes (null when there is none), `release`
// gives it back. The image gives its pages the section protections and
// leaves them read-write before it releases them.
struct ApplicationMemory {
  std::function<void *(size_t bytes)> allocate;
  std::function<void(void *base, size_t bytes)> release;
};

class LoadedImage {
 public:
  // Loads `bytes` as a driver image or, when `application_memory` is given,
  // as a driver or an application image. On failure returns null and, when
  // `error` is not null, stores a one-line reason there; nothing stays
  // mapped or allocated.
  static std::unique_ptr<LoadedImage> Load(std::span<const uint8_t> bytes, std::string *error,
                                           const ApplicationMemory *application_memory = nullptr);

  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  // Calls the image's entry point with the given handle and system table.
  EFI_STATUS CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) const;

  // Where the image lies in this process, and how far it extends
  // (SizeOfImage rounded up to whole pages).
  void *Base() const { return base_; }
  size_t Size() const { return size_; }
  bool Contains(const void *p) const;

  // The preferred base from the image's headers, and the address of the
  // entry point in this process.
  uint64_t PreferredBase() const { return preferred_base_; }
  void *EntryPoint() const { return static_cast<uint8_t *>(base_) + entry_rva_; }
  uint16_t Subsystem() const { return subsystem_; }
  bool IsApplication() const { return release_ != nullptr; }

 private:
  LoadedImage() = default;

  void *base_ = nullptr;
  size_t size_ = 0;
  uint64_t preferred_base_ = 0;
  uint32_t entry_rva_ = 0;
  uint16_t subsystem_ = 0;
  std::function<void(void *, size_t)> release_;  // set for an application's memory

  friend class ImageMapper;
};

// Reads the file at `path` and loads it; a file that cannot be read is an
// error like any other.
std::unique_ptr<LoadedImage> LoadImageFile(const std::string &path, std::string *error);

}  // namespace host
