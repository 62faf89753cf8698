// The delay of the command engine and of recovery: a busy wait on the
// time-stamp counter when the processor tells its frequency, the firmware's
// Stall otherwise. The frequency is derived from CPUID once and kept.
#include "controller/controller.h"
#include "nvmebus/cpu.h"
#include "nvmebus/globals.h"

namespace {

constexpr UINT32 kHighestBasicLeaf = 0x00;
constexpr UINT32 kTscCrystalLeaf = 0x15;
constexpr UINT32 kFrequencyLeaf = 0x16;
constexpr UINT32 kBaseFrequencyMhzMask = 0xFFFF;
constexpr UINT64 kHzPerMhz = 1'000'000;
constexpr UINT64 kMicrosecondsPerSecond = 1'000'000;

// The frequency, derived at the first delay after load.
UINT64 CachedFrequency(VOID) {
  if (gTimeStampFrequency == NVME_TIME_STAMP_FREQUENCY_UNKNOWN) gTimeStampFrequency = NvmeTimeStampFrequency();
  return gTimeStampFrequency;
}

}  // namespace

UINT64 NvmeTimeStampFrequency(VOID) {
  // A leaf above the highest basic one answers with another leaf's data.
  UINT32 HighestLeaf = 0;
  NvmeCpuid(kHighestBasicLeaf, &HighestLeaf, nullptr, nullptr, nullptr);
  if (HighestLeaf < kTscCrystalLeaf) return 0;

  UINT32 Denominator = 0;
  UINT32 Numerator = 0;
  UINT32 CrystalHz = 0;
  NvmeCpuid(kTscCrystalLeaf, &Denominator, &Numerator, &CrystalHz, nullptr);
  if (Denominator == 0 || Numerator == 0) return 0;
  if (CrystalHz != 0) {
    // The ratio applied to the crystal, rounded to the nearest hertz.
    return (UINT64{CrystalHz} * Numerator + Denominator / 2) / Denominator;
  }

  // No crystal frequency: the counter runs at the processor's base
  // frequency, when the processor reports one. A guessed crystal would be
  // wrong on many parts.
  if (HighestLeaf < kFrequencyLeaf) return 0;
  UINT32 BaseMhz = 0;
  NvmeCpuid(kFrequencyLeaf, &BaseMhz, nullptr, nullptr, nullptr);
  return UINT64{BaseMhz & kBaseFrequencyMhzMask} * kHzPerMhz;
}

UINT64 NvmeCounterFrequency(VOID) { return CachedFrequency(); }

VOID NvmePrepareWaitTimer(VOID) {
  if (gWaitTimerEvent != nullptr || CachedFrequency() != 0) return;
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Event))) gWaitTimerEvent = Event;
}

UINT64 NvmeCounterTicks(UINT64 Frequency, UINT64 Microseconds) {
  // Frequency x Microseconds / 10^6 in two parts, so that the product
  // cannot overflow: whole megahertz, and what is left of them (below 10^6,
  // times at most 2^43 microseconds of the callers).
  const UINT64 Whole = Frequency / kMicrosecondsPerSecond;
  const UINT64 Part = Frequency % kMicrosecondsPerSecond * Microseconds / kMicrosecondsPerSecond;
  if (Whole != 0 && Microseconds > ~UINT64{0} / Whole) return ~UINT64{0};
  const UINT64 Ticks = Whole * Microseconds;
  return Ticks + Part < Ticks ? ~UINT64{0} : Ticks + Part;
}

UINT64 NvmeDelay(UINT64 Microseconds) {
  const UINT64 Frequency = CachedFrequency();
  if (Frequency == 0) {
    (void)gBS->Stall(static_cast<UINTN>(Microseconds));
    return Microseconds;
  }
  const UINT64 Target = NvmeReadTimeStampCounter() + NvmeCounterTicks(Frequency, Microseconds);
  while (NvmeReadTimeStampCounter() < Target) {
    NvmeCpuPause();
  }
  return Microseconds;
}
