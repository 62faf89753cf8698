// Processor primitives behind the driver's time-stamp-counter delay.
//
// The driver only declares them. The driver image implements them with the
// real instructions (RDTSC, PAUSE, CPUID). A host build links its own
// implementation instead, a virtual clock, so that tests of timeouts are
// deterministic and independent of the machine they run on.
#pragma once

#include "efi/types.h"

extern "C" {

// The 64-bit time-stamp counter (EDX:EAX of RDTSC).
UINT64 EFIAPI NvmeReadTimeStampCounter(void) noexcept;

// Spin-loop hint (PAUSE), executed between two reads of the counter.
VOID EFIAPI NvmeCpuPause(void) noexcept;

// CPUID of Leaf (in EAX, with ECX = 0). Each register's value is stored
// through its out pointer; a null pointer skips that register.
VOID EFIAPI NvmeCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) noexcept;

}  // extern "C"
