// Register access without a controller model: a null record, and direct
// access at RegisterBase.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "controller/controller.h"

namespace {

// The tests call NvmeReadRegister and NvmeWriteRegister on a null record and on records whose
// RegisterBase points at an array in memory. The PCI I/O callbacks only count calls, and the count
// must stay zero when access is direct.
int gPciIoCalls = 0;
EFI_STATUS EFIAPI CountingMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  ++gPciIoCalls;
  return EFI_SUCCESS;
}

TEST(RegisterAccess, NullRecordReadsZeroAndWritesNothing) {
  EXPECT_EQ(NvmeReadRegister(nullptr, 0x1C), 0u);
  NvmeWriteRegister(nullptr, 0x14, 1);  // must not fault
}

// Either a null PciIo or a set flag selects direct access. Offsets are in bytes and the window
// holds 32-bit words, so 0x1C is word 7 and 0x14 is word 5.
TEST(RegisterAccess, DirectAccessGoesToRegisterBase) {
  alignas(4) std::array<uint32_t, 16> window{};
  window[7] = 0x12345678;  // offset 1Ch
  EFI_PCI_IO_PROTOCOL io{};
  io.Mem.Read = CountingMem;
  io.Mem.Write = CountingMem;
  struct Case {
    const char *name;
    EFI_PCI_IO_PROTOCOL *pci_io;
    UINT8 direct;
  };
  for (const Case &c : {Case{"no PCI I/O", nullptr, 0}, Case{"no PCI I/O, flag set", nullptr, 1},
                        Case{"flag set with PCI I/O", &io, 1}}) {
    SCOPED_TRACE(c.name);
    gPciIoCalls = 0;
    NVME_CONTROLLER_INFO record{};
    record.RegisterBase = reinterpret_cast<uintptr_t>(window.data());
    record.PciIo = c.pci_io;
    record.DirectRegisterAccess = c.direct;
    EXPECT_EQ(NvmeReadRegister(&record, 0x1C), 0x12345678u);
    NvmeWriteRegister(&record, 0x14, 0x00460001);
    EXPECT_EQ(window[5], 0x00460001u);
    EXPECT_EQ(gPciIoCalls, 0);
    // Cleared so that the next case has to make its own write to pass.
    window[5] = 0;
  }
}

}  // namespace
