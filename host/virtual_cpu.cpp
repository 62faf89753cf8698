#include "host/virtual_cpu.h"

#include "nvmebus/cpu.h"

namespace host {
namespace {

VirtualCpu *g_active = nullptr;

// Used by the primitives when no environment has made a processor active
// (for example a unit test that calls driver code directly).
VirtualCpu &Fallback() {
  // Both statics outlive the call, so time and counters carry over between all callers that use
  // the fallback.
  static sim::VirtualClock clock;
  static VirtualCpu cpu(clock);
  return cpu;
}

VirtualCpu &CurrentCpu() { return g_active != nullptr ? *g_active : Fallback(); }

}  // namespace

VirtualCpu::VirtualCpu(sim::VirtualClock &clock) : clock_(clock) {
  const CpuidLeaf15 leaf15;
  leaves_[0] = {kDefaultMaxBasicLeaf, 0, 0, 0};
  leaves_[0x15] = {leaf15.eax, leaf15.ebx, leaf15.ecx, 0};
  // Base and maximum frequency in MHz, bus reference 100 MHz.
  const uint32_t mhz = static_cast<uint32_t>(kDefaultTscHz / 1'000'000);
  leaves_[0x16] = {mhz, mhz, 100, 0};
}

VirtualCpu::~VirtualCpu() {
  // Another processor may have become active since, so only this one's own registration is
  // cleared.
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
  if (timer_interrupt_) timer_interrupt_();
  return tsc;
}

void VirtualCpu::Cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  ++counters_.cpuid_calls;
  constexpr uint32_t kFirstHypervisorLeaf = 0x40000000;
  const auto zero = leaves_.find(0);
  const uint32_t max_basic = zero != leaves_.end() ? zero->second.eax : 0;
  // With the default maximum of 16h, leaf 20h is answered as leaf 16h, while leaves from 40000000h
  // up are looked up unchanged.
  if (leaf < kFirstHypervisorLeaf && leaf > max_basic) leaf = max_basic;
  const auto it = leaves_.find(leaf);
  const CpuidRegisters answer = it != leaves_.end() ? it->second : CpuidRegisters{};
  if (eax != nullptr) *eax = answer.eax;
  if (ebx != nullptr) *ebx = answer.ebx;
  if (ecx != nullptr) *ecx = answer.ecx;
  if (edx != nullptr) *edx = answer.edx;
}

CpuidLeaf15 VirtualCpu::cpuid_leaf15() const {
  const auto it = leaves_.find(0x15);
  if (it == leaves_.end()) return {0, 0, 0};
  return {it->second.eax, it->second.ebx, it->second.ecx};
}

void VirtualCpu::Pause() {
  ++counters_.pauses;
  clock_.AdvanceNs(pause_step_ns_);
  if (timer_interrupt_) timer_interrupt_();
}

void VirtualCpu::Stall(uint64_t us) {
  ++counters_.stalls;
  counters_.stalled_us += us;
  clock_.AdvanceNs(us * 1000 * (100 + stall_stretch_percent_) / 100 + stall_overhead_ns_);
}

}  // namespace host

extern "C" {

UINT64 EFIAPI NvmeReadTimeStampCounter(void) noexcept { return host::CurrentCpu().ReadTimeStampCounter(); }

VOID EFIAPI NvmeCpuPause(void) noexcept { host::CurrentCpu().Pause(); }

VOID EFIAPI NvmeCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) noexcept {
  host::CurrentCpu().Cpuid(Leaf, Eax, Ebx, Ecx, Edx);
}

}  // extern "C"
