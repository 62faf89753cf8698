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

  // Maps Bytes at Host for Operation into this scope. *Bytes becomes what
  // Map mapped. The status of Map; on a failure the scope holds nothing,
  // whatever Map left in its output.
  EFI_STATUS Map(EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *Host, UINTN *Bytes, EFI_PHYSICAL_ADDRESS *Device) {
    const EFI_STATUS Status = PciIo_->Map(PciIo_, Operation, Host, Bytes, Device, &Mapping_);
    if (EFI_ERROR(Status)) Mapping_ = nullptr;
    return Status;
  }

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
