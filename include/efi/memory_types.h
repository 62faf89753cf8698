// Memory types, page allocation types and the memory map descriptor shared
// by the boot services, the runtime services and PCI I/O buffer allocation.
#pragma once

#include "efi/types.h"

// Enumerators count up from 0, so their order is part of the firmware ABI: inserting one renumbers
// all that follow.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);
// Checks at several points of the list catch an inserted or dropped enumerator that shifts the
// numbering.
static_assert(EfiBootServicesData == 4 && EfiRuntimeServicesData == 6 && EfiMaxMemoryType == 16);

// Tells AllocatePages how to read its address argument: ignored, as an upper limit, or as the
// exact start.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

// Size, mask and shift describe the same page and must change together: 1 << 12 is 4096, and 4096
// - 1 is 0xFFF.
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;

// Number of 4 KiB pages that hold Size bytes.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN Size) { return (Size >> EFI_PAGE_SHIFT) + ((Size & EFI_PAGE_MASK) ? 1 : 0); }
// Undoes EFI_SIZE_TO_PAGES only for whole pages: 4097 bytes need 2 pages, which convert back to
// 8192.
constexpr UINTN EFI_PAGES_TO_SIZE(UINTN Pages) { return Pages << EFI_PAGE_SHIFT; }

// Memory attributes of a memory map descriptor.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ULL;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ULL;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ULL;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ULL;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ULL;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ULL;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ULL;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ULL;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ULL;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ULL;
// Bit 63 marks a region that runtime services still need after ExitBootServices, so the operating
// system must preserve it.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Firmware may use a larger descriptor than this one, so step through a memory map by the
// descriptor size GetMemoryMap returns, not by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, which put PhysicalStart at offset 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
