// A PCI I/O mapping owned by a scope: whatever way the scope is left, the
// mapping is released. The block path, the admin-command helper and the
// pass-through hold their mappings in it.
#pragma once

#include "efi/efi.h"

class NvmeScopedMapping {
 public:
  explicit NvmeScopedMapping(EFI_PCI_IO_PROTOCOL *PciIo) : PciIo_(PciIo) {}
  ~NvmeScopedMapping() { Release(); }
  NvmeScopedMapping(const NvmeScopedMapping &) = delete;
  NvmeScopedMapping &operator=(const NvmeScopedMapping &) = delete;

  VOID *Get() const { return Mapping_; }
  // Where Map (or NvmeBuildPrp) stores the mapping; null until it does.
  VOID **Slot() { return &Mapping_; }
  void Release() {
    if (Mapping_ != nullptr) PciIo_->Unmap(PciIo_, Mapping_);
    Mapping_ = nullptr;
  }

 private:
  EFI_PCI_IO_PROTOCOL *PciIo_;
  VOID *Mapping_ = nullptr;
};
