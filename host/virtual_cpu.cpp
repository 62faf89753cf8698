#include "host/virtual_cpu.h"

#include "nvmebus/cpu.h"

namespace host {
namespace {

VirtualCpu *g_active = nullptr;

// Used by the primitives when no environment has made a processor active
// (for example a unit test that calls driver code directly).
VirtualCpu &Fallback() {
  static sim::VirtualClock clock;
  static VirtualCpu cpu(clock);
  return cpu;
}

VirtualCpu &CurrentCpu() { return g_active != nullptr ? *g_active : Fallback(); }

}  // namespace

VirtualCpu::~VirtualCpu() {
  if (g_active == this) g_active = nullptr;
}

VirtualCpu *VirtualCpu::Active() { return g_active; }
void VirtualCpu::SetActive(VirtualCpu *cpu) { g_active = cpu; }

uint64_t VirtualCpu::ReadTimeStampCounter() {
  ++counters_.tsc_reads;
  const unsigned __int128 ticks = static_cast<unsigned __int128>(clock_.NowNs()) * tsc_hz_ / 1'000'000'000u;
  uint64_t tsc = static_cast<uint64_t>(ticks);
  if (tsc_read_ && tsc <= last_tsc_) tsc = last_tsc_ + 1;
  last_tsc_ = tsc;
  tsc_read_ = true;
  return tsc;
}

void VirtualCpu::Cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  ++counters_.cpuid_calls;
  const bool l15 = leaf == 0x15;
  if (eax != nullptr) *eax = l15 ? leaf15_.eax : 0;
  if (ebx != nullptr) *ebx = l15 ? leaf15_.ebx : 0;
  if (ecx != nullptr) *ecx = l15 ? leaf15_.ecx : 0;
  if (edx != nullptr) *edx = 0;
}

void VirtualCpu::Pause() {
  ++counters_.pauses;
  clock_.AdvanceNs(pause_step_ns_);
}

void VirtualCpu::Stall(uint64_t us) {
  ++counters_.stalls;
  counters_.stalled_us += us;
  clock_.AdvanceUs(us);
}

}  // namespace host

extern "C" {

UINT64 EFIAPI NvmeReadTimeStampCounter(void) noexcept { return host::CurrentCpu().ReadTimeStampCounter(); }

VOID EFIAPI NvmeCpuPause(void) noexcept { host::CurrentCpu().Pause(); }

VOID EFIAPI NvmeCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) noexcept {
  host::CurrentCpu().Cpuid(Leaf, Eax, Ebx, Ecx, Edx);
}

}  // extern "C"
