// PCI I/O protocol: the per-function access path to configuration space,
// BAR-relative memory and I/O, DMA mapping and common-buffer allocation.
#pragma once

#include "efi/memory_types.h"
#include "efi/types.h"

// Defines the table through which a driver reaches one PCI function without touching bus addresses
// itself. Registers are accessed by BAR index and offset, configuration space by offset alone. For
// DMA, a driver enables bus mastering through Attributes, obtains memory, maps it and programs the
// device with the returned device address; teardown runs in reverse, with Unmap before FreeBuffer.
// The enums and attribute bits are the argument values of those calls, and the asserts hold the
// layout shared with the firmware.
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

struct EFI_PCI_IO_PROTOCOL;

// The order encodes two things: value % 4 is the base-2 logarithm of the access size and value / 4
// the addressing mode. EfiPciIoWidthFillUint32 is 10, so 10 % 4 = 2 gives 4-byte accesses and 10 /
// 4 = 2 gives fill mode. In the first group both the device offset and the buffer advance after
// each access.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  // Fifo widths keep the device offset fixed while the buffer advances, as needed to drain or feed
  // a single data register.
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  // Fill widths do the opposite: the offset advances while the same buffer element is written
  // repeatedly, so the buffer needs to hold just one element.
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // Upper bound for range checks (12), not a usable width.
  EfiPciIoWidthMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// Passed as BarIndex to pass the offset through unchanged.
inline constexpr UINT8 EFI_PCI_IO_PASS_THROUGH_BAR = 0xFF;

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  // The bus master reads from system memory (a transfer to the device).
  EfiPciIoOperationBusMasterRead,
  // The bus master writes to system memory (a transfer from the device).
  EfiPciIoOperationBusMasterWrite,
  // Processor and bus master both access the buffer.
  EfiPciIoOperationBusMasterCommonBuffer,
  // The 64-bit forms are for devices that can address memory above 4 GB. Each is its basic form
  // plus 3, so read goes from 0 to 3.
  EfiPciIoOperationBusMasterRead64,
  EfiPciIoOperationBusMasterWrite64,
  EfiPciIoOperationBusMasterCommonBuffer64,
  EfiPciIoOperationMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_OPERATION) == 4);

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  // Get reports the current attributes and Supported those the function can have; both deliver
  // their answer through Result.
  EfiPciIoAttributeOperationGet,
  // Set replaces the whole set, so bits left out are turned off.
  EfiPciIoAttributeOperationSet,
  // Enable and Disable change just the bits given. Enabling EFI_PCI_DEVICE_ENABLE, which is 0x100
  // | 0x200 | 0x400 = 0x700, leaves other attributes as they were.
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION) == 4);

// Attributes of a PCI function.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
// Has to be enabled before the device can perform DMA; mapping a buffer does not turn it on.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;
// States that the device can generate 64-bit addresses. Without it, DMA addresses have to stay
// below 4 GB.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
// The _16 forms ask for full 16-bit I/O address decoding, in place of the 10-bit decoding of the
// older forms.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 = 0x40000;

// Decoding and bus mastering together.
inline constexpr UINT64 EFI_PCI_DEVICE_ENABLE =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// Attributes of a common buffer from AllocateBuffer (the root bridge
// attribute names; same bit values as the PCI I/O ones above).
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

// Reads repeatedly until (value & Mask) == Value or Delay, in 100 ns units, runs out; 1 ms is
// 10,000. At least one read is made, and its last value is stored in Result. With Delay 0 the call
// succeeds after one read even without a match, so the caller must then test Result itself.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                            UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                            UINT64 *Result);

// Count is in elements of Width, not bytes: EfiPciIoWidthUint32 with Count 4 moves 16 bytes.
// Offset is relative to the start of the chosen BAR.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

// Configuration space has no BAR, hence no BarIndex, and its offset is just 32 bits wide. That
// makes this type incompatible with the memory and I/O one.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);

// Copies between two BAR regions of the same function, without passing through a caller buffer.
// Count is again in elements of Width.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                         EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                                         UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset,
                                                         UINTN Count);

// NumberOfBytes may come back smaller than requested, in which case the rest needs further
// mappings. Give the device DeviceAddress, never HostAddress, since the two can differ. Keep
// Mapping, as it is the handle Unmap needs.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                                                    UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                    VOID **Mapping);

// Ends the mapping and commits data the device wrote. After a bus master write, call it before
// reading the buffer, since the data may still be in an intermediate buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);

// Pages counts 4 KB units, so 3 gives 12,288 bytes. The result is a processor address; the buffer
// still has to go through Map with a common-buffer operation before the device uses it.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                VOID **HostAddress, UINT64 Attributes);

// Pages must equal the allocated count, so the caller has to remember it beside the address.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages,
                                                            VOID *HostAddress);

// Pushes posted writes from the device through to system memory.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                             UINTN *BusNumber, UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);

// The Attributes argument matters for Set, Enable and Disable; Get and Supported ignore it and
// need Result.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);

// Resources receives an allocated list of ACPI resource descriptors, which the caller releases
// with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                                   UINT64 *Supports, VOID **Resources);

// Attributes precedes BarIndex here, unlike in the getter. Offset and Length are updated to the
// range actually affected, which can be larger than the one requested.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes,
                                                                   UINT8 BarIndex, UINT64 *Offset, UINT64 *Length);

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  // The access pairs are embedded by value, so each takes two pointer slots and is called as
  // Mem.Read or Pci.Write, with the protocol itself as This, not the pair.
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  // Size in bytes of the option ROM copy that RomImage points to.
  UINT64 RomSize;
  VOID *RomImage;
};
// 18 function pointers, counting two for each embedded pair, plus RomSize and RomImage make 20
// slots of 8 bytes.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollMem) == 0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem.Read) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem.Write) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io.Read) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io.Write) == 40);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Unmap) == 80);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, FreeBuffer) == 96);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 104);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 128);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 136);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
