// The PCI I/O protocol of a function: configuration header, BAR access and
// its parameter checks, attributes and the command register, location, and
// DMA buffer allocation.
#include <gtest/gtest.h>

#include <cstring>

#include "pci_fixture.h"
#include "sim/pci_config_header.h"

namespace {

using pcitest::FunctionOnBus;

// Fixes the vendor and device ids so that tests can predict the first header dword, and leaves
// only the class code and BAR 0 size to the caller. A bar0 of 0 describes a function without a
// memory window.
sim::GenericPciConfig WithClass(uint8_t base, uint8_t sub, uint8_t prog_if, uint64_t bar0 = 0x4000) {
  sim::GenericPciConfig c;
  c.identity.vendor_id = 0x7E57;
  c.identity.device_id = 0x0042;
  c.identity.base_class = base;
  c.identity.sub_class = sub;
  c.identity.prog_if = prog_if;
  c.bar0_bytes = bar0;
  return c;
}

// ---- Configuration header ----------------------------------------------------

TEST(PciConfig, ClassCodeBytesAndIdentity) {
  struct Case {
    uint8_t base, sub, prog_if;
  };
  const Case cases[] = {{0x01, 0x08, 0x02}, {0x01, 0x08, 0x01}, {0x02, 0x00, 0x00}, {0x01, 0x06, 0x01}};
  // The class code is read as three single bytes from offset 9, so it arrives lowest register
  // first: prog_if at 9, sub_class at 0x0A, base_class at 0x0B. That is the reverse of the order
  // in which Case and WithClass name them.
  for (const Case &c : cases) {
    FunctionOnBus f(WithClass(c.base, c.sub, c.prog_if));
    UINT8 cls[3] = {};
    ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 9, 3, cls), EFI_SUCCESS);
    EXPECT_EQ(cls[0], c.prog_if);
    EXPECT_EQ(cls[1], c.sub);
    EXPECT_EQ(cls[2], c.base);
    UINT32 ids = 0;
    ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint32, 0, 1, &ids), EFI_SUCCESS);
    // The vendor id fills the low half of the dword and the device id the high half: 0x0042 << 16
    // | 0x7E57 gives 0x00427E57.
    EXPECT_EQ(ids, 0x00427E57u);
  }
}

// Sizing works by writing all ones to both BAR halves and reading back: address bits below the
// size stay zero, while the low flag bits keep their fixed value. The size is therefore the lowest
// writable address bit.
TEST(PciConfig, BarSizingReadsBackTheSizeMask) {
  struct Case {
    uint64_t bytes;
    uint32_t low_mask;
    uint32_t high_mask;
  };
  // For 0x4000 bytes the address bits are ~0x3FFF, so the low dword is 0xFFFFC000 plus the flag
  // value 4. At 8 GiB the size is 0x200000000, which lies entirely in the upper dword: the low
  // half keeps only its flags and bit 0 of the high half reads zero.
  const Case cases[] = {
      {0x4000, 0xFFFFC004, 0xFFFFFFFF},
      {0x100000, 0xFFF00004, 0xFFFFFFFF},
      {uint64_t{8} << 30, 0x00000004, 0xFFFFFFFE},
  };
  for (const Case &c : cases) {
    FunctionOnBus f(WithClass(1, 8, 2, c.bytes));
    EXPECT_EQ(f.backend->BarSize(0), c.bytes);
    EXPECT_EQ(f.backend->BarSize(1), 0u);  // the upper half of BAR 0
    UINT32 ones[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    ASSERT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthUint32, 0x10, 2, ones), EFI_SUCCESS);
    UINT32 mask[2] = {};
    ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint32, 0x10, 2, mask), EFI_SUCCESS);
    EXPECT_EQ(mask[0], c.low_mask);
    EXPECT_EQ(mask[1], c.high_mask);
    // An address is kept, its bits below the size dropped.
    UINT64 address = 0x00000040E0001234ULL;
    // One qword write sets both halves. With a 0x4000 BAR the 0x1234 part falls below the size and
    // 0x40E0000000 remains; with 8 GiB the whole low dword goes and 0x4000000000 remains.
    ASSERT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthUint64, 0x10, 1, &address), EFI_SUCCESS);
    EXPECT_EQ(f.device->header().bar0_address(), address & ~(c.bytes - 1));
  }
}

TEST(PciConfig, FunctionWithoutBarsHasNoMemoryWindow) {
  FunctionOnBus f(WithClass(2, 0, 0, 0));
  EXPECT_EQ(f.backend->BarSize(0), 0u);
  // Memory decoding is switched on first, so the refusal below can only come from the absent BAR
  // and not from a disabled memory space.
  f.EnableAll();
  UINT32 v = 0;
  // A BAR that does not exist is an invalid parameter, unlike an offset beyond an existing BAR,
  // which is reported as unsupported.
  EXPECT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0, 1, &v), EFI_INVALID_PARAMETER);
}

// ---- BAR access ---------------------------------------------------------------

TEST(PciMem, ReadWriteWidthsFifoAndFill) {
  FunctionOnBus f;
  f.EnableAll();
  UINT64 q = 0x1122334455667788ULL;
  // The qword is stored in little-endian order, so narrower reads see slices of it. The dword at
  // 0x100 is the low half 0x55667788, and the word at 0x102 is the upper half of that dword,
  // 0x5566.
  ASSERT_EQ(f.io->Mem.Write(f.io, EfiPciIoWidthUint64, 0, 0x100, 1, &q), EFI_SUCCESS);
  UINT32 d[2] = {};
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0x100, 2, d), EFI_SUCCESS);
  EXPECT_EQ(d[0], 0x55667788u);
  EXPECT_EQ(d[1], 0x11223344u);
  UINT16 w = 0;
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint16, 0, 0x102, 1, &w), EFI_SUCCESS);
  EXPECT_EQ(w, 0x5566u);

  // Fill: one value to consecutive registers.
  UINT32 fill = 0xA5A5F00D;
  // Only one UINT32 is supplied although the count is 4: a fill write advances the register
  // address, 0x200 to 0x20C, but never the buffer pointer.
  ASSERT_EQ(f.io->Mem.Write(f.io, EfiPciIoWidthFillUint32, 0, 0x200, 4, &fill), EFI_SUCCESS);
  UINT32 four[4] = {};
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0x200, 4, four), EFI_SUCCESS);
  for (UINT32 v : four) EXPECT_EQ(v, fill);
  // Fifo: consecutive values to one register; the last one stays.
  UINT32 seq[3] = {1, 2, 3};
  // A fifo access is the opposite of a fill: the buffer advances and the register address stays at
  // 0x300, so 1 and 2 are overwritten and three fifo reads all return 3.
  ASSERT_EQ(f.io->Mem.Write(f.io, EfiPciIoWidthFifoUint32, 0, 0x300, 3, seq), EFI_SUCCESS);
  UINT32 read_back[3] = {};
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthFifoUint32, 0, 0x300, 3, read_back), EFI_SUCCESS);
  for (UINT32 v : read_back) EXPECT_EQ(v, 3u);
  // The neighbouring register must still be zero. A fifo write that wrongly advanced would have
  // left 2 here.
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0x304, 1, read_back), EFI_SUCCESS);
  EXPECT_EQ(read_back[0], 0u);
  // The last dword of the BAR is reachable.
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0x4000 - 4, 1, read_back), EFI_SUCCESS);
}

// Runs each bad request as a read and as a write, and compares the device's access counter around
// the pair. An error status alone would not show that the checks come before the first register
// access.
TEST(PciMem, RefusesMalformedAccessesWithoutTouchingTheDevice) {
  FunctionOnBus f;  // BAR 0 of 16 KiB
  f.EnableAll();
  UINT32 buf[4] = {};
  struct Case {
    const char *what;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINT8 bar;
    UINT64 offset;
    UINTN count;
    bool null_buffer;
    EFI_STATUS expected;
  };
  // Requests that are wrong in themselves give EFI_INVALID_PARAMETER; well-formed ones that leave
  // the BAR give EFI_UNSUPPORTED. The last two guard the range arithmetic: 2^62 dwords are 2^64
  // bytes, which wraps to 0 in 64 bits, and offset 0xFFFFFFFFFFFFFFFC plus 4 wraps to 0 as well.
  // Both are dword aligned, so the alignment check cannot catch them first.
  const Case cases[] = {
      {"width out of range", EfiPciIoWidthMaximum, 0, 0, 1, false, EFI_INVALID_PARAMETER},
      {"null buffer", EfiPciIoWidthUint32, 0, 0, 1, true, EFI_INVALID_PARAMETER},
      {"count zero", EfiPciIoWidthUint32, 0, 0, 0, false, EFI_INVALID_PARAMETER},
      {"misaligned dword", EfiPciIoWidthUint32, 0, 2, 1, false, EFI_INVALID_PARAMETER},
      {"misaligned qword", EfiPciIoWidthUint64, 0, 4, 1, false, EFI_INVALID_PARAMETER},
      {"upper half of a 64-bit BAR", EfiPciIoWidthUint32, 1, 0, 1, false, EFI_INVALID_PARAMETER},
      {"BAR beyond the header", EfiPciIoWidthUint32, 6, 0, 1, false, EFI_INVALID_PARAMETER},
      {"pass-through BAR", EfiPciIoWidthUint32, EFI_PCI_IO_PASS_THROUGH_BAR, 0, 1, false, EFI_INVALID_PARAMETER},
      {"past the BAR", EfiPciIoWidthUint32, 0, 0x4000, 1, false, EFI_UNSUPPORTED},
      {"runs past the BAR", EfiPciIoWidthUint32, 0, 0x3FF8, 4, false, EFI_UNSUPPORTED},
      {"count overflows", EfiPciIoWidthUint32, 0, 0, UINTN{1} << 62, false, EFI_UNSUPPORTED},
      {"offset overflows", EfiPciIoWidthUint32, 0, ~UINT64{3}, 1, false, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    // Taken anew for each case, so a stray access is blamed on the row that caused it.
    const uint64_t before = f.device->bar_accesses();
    EXPECT_EQ(f.io->Mem.Read(f.io, c.width, c.bar, c.offset, c.count, c.null_buffer ? nullptr : buf), c.expected)
        << c.what;
    EXPECT_EQ(f.io->Mem.Write(f.io, c.width, c.bar, c.offset, c.count, c.null_buffer ? nullptr : buf), c.expected)
        << c.what;
    EXPECT_EQ(f.device->bar_accesses(), before) << c.what;
  }
}

// Configuration space is 256 bytes here and follows the same split as BAR access: offset 0x100, or
// three bytes from 0xFE ending at 0x101, is out of range, while misalignment, a null buffer or a
// bad width is an invalid parameter.
TEST(PciConfigAccess, RefusesMalformedAccesses) {
  FunctionOnBus f;
  UINT8 buf[8] = {};
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint32, 0x100, 1, buf), EFI_UNSUPPORTED);
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 0xFE, 3, buf), EFI_UNSUPPORTED);
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint16, 1, 1, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthMaximum, 0, 1, buf), EFI_INVALID_PARAMETER);
  // The whole header is readable in one request, as a driver reads it.
  UINT8 header[64] = {};
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 0, 64, header), EFI_SUCCESS);
  EXPECT_EQ(header[0x0B], 0x01);
  UINT8 all[256];
  // The largest byte request that fits, ending exactly at 0x100, must still pass the range check
  // that refuses the cases above.
  EXPECT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 0, 256, all), EFI_SUCCESS);
}

// The copy carries the same function pointers, so the call reaches the same code; only the address
// passed as the first argument differs. An instance is recognised by that address, not by its
// contents, and a refused call leaves the output untouched.
TEST(PciProtocol, ForeignProtocolPointerIsRefused) {
  FunctionOnBus f;
  EFI_PCI_IO_PROTOCOL copy = *f.io;  // same members, not our instance
  UINT32 v = 0;
  EXPECT_EQ(copy.Pci.Read(&copy, EfiPciIoWidthUint32, 0, 1, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Pci.Read(nullptr, EfiPciIoWidthUint32, 0, 1, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v, 0u);
}

// ---- Attributes and the command register --------------------------------------

UINT16 Command(EFI_PCI_IO_PROTOCOL *io) {
  UINT16 c = 0;
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 4, 1, &c), EFI_SUCCESS);
  return c;
}

TEST(PciAttributes, EnableDisableSetFollowTheCommandRegister) {
  FunctionOnBus f;
  // current starts at 1 so that the later comparison with 0 proves Get wrote the result.
  UINT64 supported = 0, current = 1;
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationSupported, 0, &supported), EFI_SUCCESS);
  EXPECT_EQ(supported, sim::kDefaultSupportedAttributes);
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
  EXPECT_EQ(current, 0u);

  // What the driver does: enable the supported subset of 0x8700.
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable, supported & 0x8700, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Command(f.io) & 7, 7);
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
  EXPECT_EQ(current, 0x8700u);

  // Disable clears just the named attribute: the command bits go from 7 to 3, with I/O and memory
  // space still on.
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Command(f.io) & 7, 3);
  // Set replaces the whole set instead of adding to it. Naming memory alone also turns I/O off, so
  // the command bits go from 3 to 2.
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Command(f.io) & 7, 2);
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
  EXPECT_EQ(current, EFI_PCI_IO_ATTRIBUTE_MEMORY);

  // An attribute the function does not support changes nothing.
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable,
                             EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr),
            EFI_UNSUPPORTED);
  // The request is all or nothing: bus mastering is supported, but because it came together with
  // an unsupported attribute its bit stays clear.
  EXPECT_EQ(Command(f.io) & 7, 2);
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationSupported, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationMaximum, 0, &current), EFI_INVALID_PARAMETER);
}

// Shows why a driver must mask its wish list with the supported set: the full 0x8700 is refused as
// a whole, while the masked 0x0600 is accepted.
TEST(PciAttributes, SupportedSetIsConfigurable) {
  sim::ModelBackendOptions options;
  options.supported_attributes = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;  // no DAC, no I/O
  FunctionOnBus f({}, options);
  UINT64 supported = 0;
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationSupported, 0, &supported), EFI_SUCCESS);
  EXPECT_EQ(supported & 0x8700, 0x0600u);
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable, 0x8700, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable, supported & 0x8700, nullptr), EFI_SUCCESS);
}

// With memory space off, both accesses still return EFI_SUCCESS; the write is lost and the read
// gives all ones. The status therefore cannot reveal a forgotten enable, but the backend's counter
// does. The accesses have to come before EnableAll.
TEST(PciAttributes, RegistersAreDecodedOnlyWithMemorySpaceEnabled) {
  FunctionOnBus f;
  UINT32 v = 0x12345678;
  ASSERT_EQ(f.io->Mem.Write(f.io, EfiPciIoWidthUint32, 0, 0, 1, &v), EFI_SUCCESS);  // dropped
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(f.backend->undecoded_bar_accesses(), 2u);
  f.EnableAll();
  ASSERT_EQ(f.io->Mem.Read(f.io, EfiPciIoWidthUint32, 0, 0, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0u);  // the earlier write never arrived
}

// ---- Location -------------------------------------------------------------------

TEST(PciLocation, ReportsTheConfiguredLocation) {
  sim::ModelBackendOptions options;
  // Device 0x1F and function 7 are the largest values PCI allows, so a field cut too narrow would
  // show up.
  options.location = {2, 0x3A, 0x1F, 7};
  FunctionOnBus f({}, options);
  UINTN s = 99, b = 99, d = 99, fn = 99;
  ASSERT_EQ(f.io->GetLocation(f.io, &s, &b, &d, &fn), EFI_SUCCESS);
  EXPECT_EQ(s, 2u);
  EXPECT_EQ(b, 0x3Au);
  EXPECT_EQ(d, 0x1Fu);
  EXPECT_EQ(fn, 7u);
  EXPECT_EQ(f.io->GetLocation(f.io, &s, &b, nullptr, &fn), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->GetLocation(f.io, nullptr, &b, &d, &fn), EFI_INVALID_PARAMETER);
}

// ---- DMA buffers -----------------------------------------------------------------

TEST(PciAllocateBuffer, AttributesTypesAndMemoryTypes) {
  struct Case {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory;
    UINT64 attributes;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {AllocateAnyPages, EfiRuntimeServicesData, 0x880, EFI_SUCCESS},
      {AllocateAnyPages, EfiBootServicesData, 0x880, EFI_SUCCESS},
      {AllocateMaxAddress, EfiBootServicesData, 0, EFI_SUCCESS},
      {AllocateAnyPages, EfiBootServicesData, 0x8880, EFI_SUCCESS},
      {AllocateAnyPages, EfiBootServicesData, EFI_PCI_ATTRIBUTE_MEMORY_DISABLE, EFI_UNSUPPORTED},
      {AllocateAnyPages, EfiBootServicesData, 0x880 | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, EFI_UNSUPPORTED},
      {AllocateAddress, EfiBootServicesData, 0x880, EFI_INVALID_PARAMETER},
      {MaxAllocateType, EfiBootServicesData, 0x880, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiLoaderData, 0x880, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiReservedMemoryType, 0x880, EFI_INVALID_PARAMETER},
  };
  // A fresh function and memory per case lets the allocation count start at zero, so a leak is
  // tied to its row.
  for (const Case &c : cases) {
    FunctionOnBus f;
    void *host = nullptr;
    EXPECT_EQ(f.io->AllocateBuffer(f.io, c.type, c.memory, 3, &host, c.attributes), c.expected)
        << c.type << " " << c.memory << " " << c.attributes;
    if (c.expected == EFI_SUCCESS) {
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(host) & 0xFFF, 0u);
      EXPECT_EQ(f.memory.TypeOf(host), c.memory);
      EXPECT_EQ(f.io->FreeBuffer(f.io, 3, host), EFI_SUCCESS);
    } else {
      // A refused request must leave the caller's pointer alone, so that nobody later frees an
      // address that was never handed out.
      EXPECT_EQ(host, nullptr);
    }
    EXPECT_EQ(f.memory.live_allocations(), 0u);
  }
  FunctionOnBus f;
  EXPECT_EQ(f.io->AllocateBuffer(f.io, AllocateAnyPages, EfiBootServicesData, 1, nullptr, 0), EFI_INVALID_PARAMETER);
  void *host = nullptr;
  EXPECT_EQ(f.io->AllocateBuffer(f.io, AllocateAnyPages, EfiBootServicesData, 0, &host, 0), EFI_INVALID_PARAMETER);
  // The parameters of the next call are valid, so the failed host allocation must surface as
  // EFI_OUT_OF_RESOURCES.
  f.memory.FailNext(1);
  EXPECT_EQ(f.io->AllocateBuffer(f.io, AllocateAnyPages, EfiBootServicesData, 1, &host, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(host, nullptr);
}

// A buffer is released only by its exact base address and page count. Each wrong attempt must
// leave it live, so that the correct call can still free it.
TEST(PciFreeBuffer, WrongCountOrForeignAddressLosesNothing) {
  FunctionOnBus f;
  void *host = nullptr;
  ASSERT_EQ(f.io->AllocateBuffer(f.io, AllocateAnyPages, EfiRuntimeServicesData, 2, &host, 0x880), EFI_SUCCESS);
  uint8_t local[16];
  EXPECT_EQ(f.io->FreeBuffer(f.io, 1, host), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->FreeBuffer(f.io, 2, local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->FreeBuffer(f.io, 2, nullptr), EFI_INVALID_PARAMETER);
  // The second page belongs to the live buffer but is not its base, so it does not identify the
  // allocation.
  EXPECT_EQ(f.io->FreeBuffer(f.io, 2, static_cast<uint8_t *>(host) + 4096), EFI_INVALID_PARAMETER);
  // Both ledgers are checked: the function's own record of buffers and the host memory behind it.
  EXPECT_EQ(f.function->live_buffers(), 1u);
  EXPECT_EQ(f.memory.live_allocations(), 1u);
  EXPECT_EQ(f.io->FreeBuffer(f.io, 2, host), EFI_SUCCESS);
  EXPECT_EQ(f.io->FreeBuffer(f.io, 2, host), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.memory.live_allocations(), 0u);
}

}  // namespace
