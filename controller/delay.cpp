// The time-stamp-counter delay of the command engine and of recovery, and
// the counter frequency it derives from CPUID leaf 15h each time.
#include "controller/controller.h"
#include "nvmebus/cpu.h"

namespace {

constexpr UINT32 kTscLeaf = 0x15;
// The core crystal clock assumed when leaf 15h does not report one.
constexpr UINT64 kDefaultCrystalHz = 24'000'000;
constexpr UINT64 kMicrosecondsPerSecond = 1'000'000;

}  // namespace

UINT64 NvmeTimeStampFrequency(VOID) {
  UINT32 Denominator = 0;
  UINT32 Numerator = 0;
  UINT32 CrystalHz = 0;
  NvmeCpuid(kTscLeaf, &Denominator, &Numerator, &CrystalHz, nullptr);
  if (Denominator == 0 || Numerator == 0) return 0;
  const UINT64 Crystal = CrystalHz != 0 ? UINT64{CrystalHz} : kDefaultCrystalHz;
  // The ratio applied to the crystal, rounded to the nearest hertz.
  return (Crystal * Numerator + Denominator / 2) / Denominator;
}

UINT64 NvmeDelay(UINT64 Microseconds) {
  const UINT64 Ticks = NvmeTimeStampFrequency() * Microseconds;
  const UINT64 Target = NvmeReadTimeStampCounter() + Ticks / kMicrosecondsPerSecond;
  while (NvmeReadTimeStampCounter() <= Target) {
    NvmeCpuPause();
  }
  return Microseconds;
}
