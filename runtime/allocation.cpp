// Small allocation helpers over the boot services. Each gives null on any
// failure, and for a request of nothing.
#include "efi/boot_services.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

VOID *NvmeAllocatePages(UINTN Pages) {
  if (Pages == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address) != EFI_SUCCESS) return nullptr;
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Address));
}

VOID *NvmeAllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  return Buffer;
}

VOID *NvmeAllocateZeroPool(EFI_MEMORY_TYPE MemoryType, UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(MemoryType, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  return NvmeZeroMem(Buffer, Size);
}

VOID *NvmeAllocateCopyPool(UINTN Size, const VOID *Source) {
  VOID *Buffer = NvmeAllocatePool(Size);
  if (Buffer != nullptr && Buffer != Source) NvmeCopyMem(Buffer, Source, Size);
  return Buffer;
}
