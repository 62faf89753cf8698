// Events, event groups, timers and task priority levels, with the semantics
// of the DXE core: a signalled notify-signal event is queued once at its
// notify TPL and its function runs as soon as the current TPL drops below
// that level, higher levels first and first-in first-out within a level.
// A notification function that returns at another TPL than it was called at
// is recorded as a fault.
// Signalling a member of a group (or the group itself) queues every
// notify-signal member of the group.
//
// Timers run on virtual time (sim::VirtualClock). A timer is observed, and
// fired when due, wherever a timer interrupt could land: in the services
// Stall, CheckEvent, WaitForEvent and SetTimer, in the processor primitives
// (every counter read and pause hint, below TPL_HIGH_LEVEL; see
// VirtualCpu) and at an explicit ProcessTimers. WaitForEvent moves virtual time forward to the
// next due timer instead of spinning; when nothing could ever signal the
// events it waits on it returns EFI_NOT_READY rather than hang.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "efi/boot_services.h"
#include "sim/clock.h"

namespace host {

class ServiceFaults;

// What a test can see of one event.
struct EventInfo {
  UINT32 type = 0;
  EFI_TPL notify_tpl = 0;
  EFI_EVENT_NOTIFY notify_function = nullptr;
  void *notify_context = nullptr;
  std::optional<EFI_GUID> group;
  bool signaled = false;     // signal count not zero
  bool queued = false;       // waiting for its notify function to run
  bool timer_armed = false;
  uint64_t timer_due_ns = 0;
  uint64_t timer_period_ns = 0;
};

class EventService {
 public:
  // One virtual timer tick: the period of a periodic timer set with 0.
  static constexpr uint64_t kTimerTickNs = 10'000'000;
  // WaitForEvent gives up (EFI_TIMEOUT) after this much virtual time.
  static constexpr uint64_t kWaitLimitNs = 3600ull * 1'000'000'000ull;

  EventService(sim::VirtualClock &clock, ServiceFaults &faults);
  ~EventService();
  EventService(const EventService &) = delete;
  EventService &operator=(const EventService &) = delete;

  // Boot-service semantics.
  EFI_STATUS Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                    const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS Wait(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time_100ns);
  EFI_TPL RaiseTpl(EFI_TPL new_tpl);
  void RestoreTpl(EFI_TPL old_tpl);

  EFI_TPL current_tpl() const { return current_tpl_; }

  // Queues every notify-signal member of the group and runs what the
  // current TPL allows, as a signal of one of its members would.
  void SignalGroup(const EFI_GUID &group);
  // Fires every timer that is due on the virtual clock, unless the timer
  // is stopped or the TPL is TPL_HIGH_LEVEL.
  void ProcessTimers();
  // The platform timer stopped (as during ExitBootServices notifications):
  // no timer fires while it is, whatever service or primitive runs.
  void SetTimerStopped(bool stopped) { timer_stopped_ = stopped; }
  bool timer_stopped() const { return timer_stopped_; }

  // Inspection.
  bool IsEvent(EFI_EVENT event) const;
  std::vector<EFI_EVENT> Events() const;  // live events in creation order
  std::optional<EventInfo> Info(EFI_EVENT event) const;
  size_t GroupMembers(const EFI_GUID &group) const;
  uint64_t notifications_run() const { return notifications_run_; }

  // Called with each event as CloseEvent removes it (the handle database
  // drops the protocol notifications that used it).
  void SetCloseObserver(std::function<void(EFI_EVENT)> observer) { close_observer_ = std::move(observer); }

 private:
  struct Event;

  Event *Find(EFI_EVENT event) const;
  void Queue(Event *e);
  void Unqueue(Event *e);
  void SignalLocked(Event *e);
  void QueueGroup(const EFI_GUID &group);
  // Runs pending notifications above `new_tpl`, highest first, then sets
  // the current TPL to `new_tpl`.
  void DispatchDownTo(EFI_TPL new_tpl);
  Event *EarliestTimer() const;
  void CancelTimer(Event *e);

  sim::VirtualClock &clock_;
  ServiceFaults &faults_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;
  std::vector<std::unique_ptr<Event>> live_;     // creation order
  std::vector<std::unique_ptr<Event>> retired_;  // closed; kept so that no address is reused
  std::unordered_map<const void *, Event *> index_;
  std::array<std::deque<Event *>, TPL_HIGH_LEVEL + 1> queues_;
  uint64_t next_serial_ = 1;
  uint64_t notifications_run_ = 0;
  bool timer_stopped_ = false;
  std::function<void(EFI_EVENT)> close_observer_;
};

}  // namespace host
