// Register access without a controller model (null record, direct access at
// RegisterBase), and the time-stamp-counter frequency and delay through the
// environment's virtual processor.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "controller/controller.h"
#include "host/environment.h"

namespace {

int gPciIoCalls = 0;
EFI_STATUS EFIAPI CountingMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  ++gPciIoCalls;
  return EFI_SUCCESS;
}

TEST(RegisterAccess, NullRecordReadsZeroAndWritesNothing) {
  EXPECT_EQ(NvmeReadRegister(nullptr, 0x1C), 0u);
  NvmeWriteRegister(nullptr, 0x14, 1);  // must not fault
}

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
    window[5] = 0;
  }
}

struct FrequencyCase {
  uint32_t eax, ebx, ecx;
  uint64_t hz;
};

TEST(TimeStampCounter, FrequencyFromLeaf15) {
  host::FirmwareEnvironment env;
  const FrequencyCase cases[] = {
      {2, 166, 0, 1'992'000'000},        // 24 MHz crystal assumed
      {2, 3, 25'000'000, 37'500'000},
      {3, 1, 25'000'000, 8'333'333},     // rounded down
      {3, 2, 25'000'000, 16'666'667},    // rounded up
      {0, 166, 25'000'000, 0},
      {2, 0, 25'000'000, 0},
  };
  for (const FrequencyCase &c : cases) {
    env.cpu().SetCpuidLeaf15({c.eax, c.ebx, c.ecx});
    EXPECT_EQ(NvmeTimeStampFrequency(), c.hz) << c.eax << "/" << c.ebx << "/" << c.ecx;
  }
}

TEST(TimeStampCounter, DelayWaitsItsTimeOnTheCounter) {
  host::FirmwareEnvironment env;
  // Counter and leaf 15h agree (the defaults): a delay takes its time.
  for (uint64_t us : {1ULL, 10ULL, 1000ULL}) {
    const uint64_t before = env.clock().NowNs();
    EXPECT_EQ(NvmeDelay(us), us);
    const uint64_t waited = env.clock().NowNs() - before;
    EXPECT_GE(waited, us * 1000) << us;
    EXPECT_LE(waited, us * 1000 + 2 * env.cpu().pause_step_ns()) << us;
  }
  // A delay of 0 ends once the counter has moved past its starting value.
  const uint64_t reads = env.cpu().counters().tsc_reads;
  EXPECT_EQ(NvmeDelay(0), 0u);
  EXPECT_EQ(env.cpu().counters().tsc_reads - reads, 2u);
  // Leaf 15h reporting nothing shrinks every delay to almost nothing.
  env.cpu().SetCpuidLeaf15({0, 0, 0});
  const uint64_t before = env.clock().NowNs();
  EXPECT_EQ(NvmeDelay(1000), 1000u);
  EXPECT_LE(env.clock().NowNs() - before, env.cpu().pause_step_ns());
}

}  // namespace
