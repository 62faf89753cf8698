// Keeps the firmware environment's virtual clock from running ahead of real
// time. QEMU's controller works in real time while the driver measures its
// time limits on the virtual clock; without pacing, a busy-wait of a few
// real microseconds could use up a whole virtual second of command limit.
// With it, a virtual second is at least a real second.
#pragma once

#include <chrono>
#include <thread>

#include "sim/clock.h"

namespace nvmebus {

class RealTimePacer : public sim::ClockObserver {
 public:
  explicit RealTimePacer(sim::VirtualClock &clock)
      : clock_(clock), start_ns_(clock.NowNs()), start_(std::chrono::steady_clock::now()) {
    clock_.AddObserver(this);
  }
  ~RealTimePacer() override { clock_.RemoveObserver(this); }
  RealTimePacer(const RealTimePacer &) = delete;
  RealTimePacer &operator=(const RealTimePacer &) = delete;

  void OnClockAdvanced(uint64_t now_ns) override {
    const auto due = start_ + std::chrono::nanoseconds(now_ns - start_ns_);
    while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
  }

 private:
  sim::VirtualClock &clock_;
  uint64_t start_ns_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace nvmebus
