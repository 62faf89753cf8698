// The driver's memory routines: zero, fill and an overlap-safe copy. They
// take any alignment and any length (a zero length touches nothing and
// accepts null pointers), and call into no C runtime, since the driver image
// has none. Below them, the pool and page helpers over the boot services.
#pragma once

#include "efi/memory_types.h"
#include "efi/types.h"

// Sets Length bytes at Buffer to zero. Returns Buffer.
VOID *NvmeZeroMem(VOID *Buffer, UINTN Length);

// Sets Length bytes at Buffer to Value. Returns Buffer.
VOID *NvmeSetMem(VOID *Buffer, UINTN Length, UINT8 Value);

// Copies Length bytes from Source to Destination. The ranges may overlap:
// when Destination lies inside the source range the bytes are copied from
// the end backwards, otherwise from the start forwards, so Destination ends
// up holding what Source held before the call. Returns Destination.
VOID *NvmeCopyMem(VOID *Destination, const VOID *Source, UINTN Length);

// Allocation helpers over the boot services (boot-services data unless a
// type is given); each returns null on any failure.
VOID *NvmeAllocatePages(UINTN Pages);
VOID *NvmeAllocatePool(UINTN Size);
VOID *NvmeAllocateZeroPool(EFI_MEMORY_TYPE MemoryType, UINTN Size);
VOID *NvmeAllocateCopyPool(UINTN Size, const VOID *Source);
