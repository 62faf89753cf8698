// Virtual time shared by the firmware environment and the devices on its bus.
// Stall and the host build's time-stamp counter advance it; devices read it to
// decide when a delayed state change (ready, shutdown, completion) has happened.
// A device that must act when time passes (post a delayed completion even when
// nobody touches its registers) registers itself as an observer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

class ClockObserver {
 public:
  virtual ~ClockObserver() = default;
  // Called after every advance, with the new time. The observer must not
  // advance the clock from here.
  virtual void OnClockAdvanced(uint64_t now_ns) = 0;
};

class VirtualClock {
 public:
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) {
    now_ns_ += ns;
    Notify();
  }
  void AdvanceUs(uint64_t us) { AdvanceNs(us * 1000); }

  // The observer stays registered until removed; it must be removed before
  // it is destroyed. Adding one twice registers it once.
  void AddObserver(ClockObserver *observer) {
    if (observer != nullptr && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
      observers_.push_back(observer);
    }
  }
  void RemoveObserver(ClockObserver *observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  }

 private:
  void Notify() {
    // Index loop: an observer may remove itself (or another) while notified.
    for (size_t i = 0; i < observers_.size(); ++i) observers_[i]->OnClockAdvanced(now_ns_);
  }

  uint64_t now_ns_ = 0;
  std::vector<ClockObserver *> observers_;
};

}  // namespace sim
