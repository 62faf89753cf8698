// The processor primitives of nvmebus/cpu.h for the firmware image, with the
// real instructions. Host builds link a virtual processor instead.
#include "nvmebus/cpu.h"

extern "C" {

UINT64 EFIAPI NvmeReadTimeStampCounter(void) noexcept {
  UINT32 low;
  UINT32 high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<UINT64>(high) << 32) | low;
}

VOID EFIAPI NvmeCpuPause(void) noexcept { asm volatile("pause" ::: "memory"); }

VOID EFIAPI NvmeCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) noexcept {
  UINT32 a;
  UINT32 b;
  UINT32 c;
  UINT32 d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf), "c"(0U));
  if (Eax != nullptr) *Eax = a;
  if (Ebx != nullptr) *Ebx = b;
  if (Ecx != nullptr) *Ecx = c;
  if (Edx != nullptr) *Edx = d;
}

}  // extern "C"
