// The processor as the driver sees it in a host build: a time-stamp counter
// derived from the virtual clock, a CPUID whose basic leaves a test chooses
// (the highest basic leaf in leaf 0, the counter and crystal ratio in leaf
// 15h, the base frequency in leaf 16h) and a spin-loop hint that moves
// virtual time forward, so that busy-wait delays end quickly and identically
// on every run.
//
// A timer interrupt lands between any two instructions on a board, so the
// counter read and the spin-loop hint end by taking the timer interrupt the
// environment installs (SetTimerInterrupt): due timers fire and their
// notifications run there, as far as the current TPL allows.
//
// The driver reaches the processor through the NvmeReadTimeStampCounter,
// NvmeCpuPause and NvmeCpuid primitives. Their host definitions (in
// virtual_cpu.cpp) use the active VirtualCpu, which the firmware environment
// selects with SetActive; with none active they use a process-wide fallback
// with its own clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "sim/clock.h"

namespace host {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

struct CpuidLeaf15 {
  uint32_t eax = 2;           // denominator of the TSC / crystal ratio
  uint32_t ebx = 166;         // numerator
  uint32_t ecx = 24'000'000;  // crystal in Hz; 0 means "not reported"
};

struct VirtualCpuCounters {
  uint64_t tsc_reads = 0;
  uint64_t pauses = 0;
  uint64_t cpuid_calls = 0;
  uint64_t stalls = 0;
  uint64_t stalled_us = 0;
};

class VirtualCpu {
 public:
  // 166 / 2 of a 24 MHz crystal: the frequency the default leaf 15h gives,
  // and the default leaf 16h's base frequency.
  static constexpr uint64_t kDefaultTscHz = 1'992'000'000;
  static constexpr uint32_t kDefaultMaxBasicLeaf = 0x16;
  static constexpr uint64_t kDefaultPauseStepNs = 1000;

  explicit VirtualCpu(sim::VirtualClock &clock);
  ~VirtualCpu();
  VirtualCpu(const VirtualCpu &) = delete;
  VirtualCpu &operator=(const VirtualCpu &) = delete;

  // Time-stamp counter: clock nanoseconds x frequency. Every read returns
  // more than the one before (a real counter never stands still between two
  // reads), so a delay loop ends even with a zero or tiny frequency.
  uint64_t ReadTimeStampCounter();
  void SetTscFrequencyHz(uint64_t hz) { tsc_hz_ = hz; }
  uint64_t tsc_frequency_hz() const { return tsc_hz_; }

  // CPUID: each leaf gives the answer set for it, zeros when none is. A
  // basic leaf above the highest one (leaf 0's EAX) gives the highest basic
  // leaf's answer instead, as processors do. A null out pointer skips that
  // register. The defaults: highest basic leaf 16h, leaf 15h as in
  // CpuidLeaf15, leaf 16h a base frequency of 1992 MHz.
  void Cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
  void SetCpuidLeaf(uint32_t leaf, const CpuidRegisters &answer) { leaves_[leaf] = answer; }
  // Leaf 0's EAX, the other registers of leaf 0 kept.
  void SetMaxBasicLeaf(uint32_t leaf) { leaves_[0].eax = leaf; }
  void SetCpuidLeaf15(const CpuidLeaf15 &leaf) { leaves_[0x15] = {leaf.eax, leaf.ebx, leaf.ecx, 0}; }
  // Leaf 16h's EAX (base frequency in MHz), the other registers kept.
  void SetBaseFrequencyMhz(uint32_t mhz) { leaves_[0x16].eax = mhz; }
  CpuidLeaf15 cpuid_leaf15() const;

  // Spin-loop hint: advances the clock by the pause step.
  void Pause();
  void SetPauseStepNs(uint64_t ns) { pause_step_ns_ = ns; }
  uint64_t pause_step_ns() const { return pause_step_ns_; }

  // The Stall boot service: advances the clock by `us` microseconds, made
  // longer by the stretch, and the stall overhead (both 0 unless set: the
  // time the call itself takes on a board and how far a coarse clock makes
  // it overshoot, which UEFI leaves open, since Stall promises only a lower
  // bound).
  void Stall(uint64_t us);
  void SetStallOverheadNs(uint64_t ns) { stall_overhead_ns_ = ns; }
  void SetStallStretchPercent(uint64_t percent) { stall_stretch_percent_ = percent; }

  // What a timer interrupt does; run at the end of every counter read and
  // pause hint. None by default.
  void SetTimerInterrupt(std::function<void()> interrupt) { timer_interrupt_ = std::move(interrupt); }

  sim::VirtualClock &clock() { return clock_; }
  const VirtualCpuCounters &counters() const { return counters_; }

  // The processor the Nvme* primitives use. The environment sets it while it
  // lives; a VirtualCpu that is destroyed while active clears it.
  static VirtualCpu *Active();
  static void SetActive(VirtualCpu *cpu);

 private:
  sim::VirtualClock &clock_;
  uint64_t tsc_hz_ = kDefaultTscHz;
  uint64_t pause_step_ns_ = kDefaultPauseStepNs;
  uint64_t stall_overhead_ns_ = 0;
  uint64_t stall_stretch_percent_ = 0;
  std::map<uint32_t, CpuidRegisters> leaves_;
  uint64_t last_tsc_ = 0;
  bool tsc_read_ = false;
  VirtualCpuCounters counters_;
  std::function<void()> timer_interrupt_;
};

}  // namespace host
