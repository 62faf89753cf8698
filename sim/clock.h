// Virtual time shared by the firmware environment and the devices on its bus.
// Stall and the host build's time-stamp counter advance it; devices read it to
// decide when a delayed state change (ready, shutdown, completion) has happened.
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
 public:
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  void AdvanceUs(uint64_t us) { now_ns_ += us * 1000; }

 private:
  uint64_t now_ns_ = 0;
};

}  // namespace sim
