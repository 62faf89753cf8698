#include "host/events.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "efi/event_groups.h"
#include "host/service_faults.h"

namespace host {

// The address of this object is the EFI_EVENT handle given to callers.
struct EventService::Event {
  UINT32 type = 0;
  // Selects the queue and stays fixed after creation; Unqueue relies on that to find the entry.
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  std::optional<EFI_GUID> group;
  // Holds 0 or 1, since SignalLocked raises it from zero and otherwise leaves it.
  uint32_t signal_count = 0;
  bool queued = false;
  bool timer_armed = false;
  uint64_t due_ns = 0;
  // Zero marks a one-shot timer.
  uint64_t period_ns = 0;
  uint64_t serial = 0;
};

namespace {

// The event types a DXE core accepts; any other combination is refused.
constexpr UINT32 kValidTypes[] = {
    EVT_TIMER | EVT_NOTIFY_SIGNAL,   EVT_TIMER, EVT_NOTIFY_WAIT, EVT_NOTIFY_SIGNAL, EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, 0,       EVT_TIMER | EVT_NOTIFY_WAIT,
};

bool ValidType(UINT32 type) {
  return std::find(std::begin(kValidTypes), std::end(kValidTypes), type) != std::end(kValidTypes);
}

std::string TplText(EFI_TPL tpl) { return std::to_string(tpl); }

}  // namespace

EventService::EventService(sim::VirtualClock &clock, ServiceFaults &faults) : clock_(clock), faults_(faults) {}

// Defined here because destroying the owned events needs the complete Event type.
EventService::~EventService() = default;

// Looks the handle up without dereferencing it, so a closed or made-up handle yields null. While a
// closed event sits in retired_, its address cannot be given to a new event.
EventService::Event *EventService::Find(EFI_EVENT event) const {
  if (event == nullptr) return nullptr;
  auto it = index_.find(event);
  return it == index_.end() ? nullptr : it->second;
}

bool EventService::IsEvent(EFI_EVENT event) const { return Find(event) != nullptr; }

EFI_STATUS EventService::Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (!ValidType(type)) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> member_of;
  if (group != nullptr) {
    // These two types name their group already.
    if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
      return EFI_INVALID_PARAMETER;
    member_of = *group;
  }
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) member_of = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) member_of = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;

  auto e = std::make_unique<Event>();
  // Both signal types that name their own group contain EVT_NOTIFY_SIGNAL, so they need a function
  // and level too. Valid levels are 5 to 30: at TPL_APPLICATION (4) a notification could not
  // interrupt application code, as dispatch runs levels strictly above the current one. For types
  // without a notification the level, function and context arguments are ignored.
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notify == nullptr || notify_tpl <= TPL_APPLICATION || notify_tpl >= TPL_HIGH_LEVEL)
      return EFI_INVALID_PARAMETER;
    e->tpl = notify_tpl;
    e->notify = notify;
    e->context = const_cast<void *>(context);
  }
  e->type = type;
  e->group = member_of;
  e->serial = next_serial_++;
  Event *raw = e.get();
  live_.push_back(std::move(e));
  index_[raw] = raw;
  *event = raw;
  return EFI_SUCCESS;
}

void EventService::Queue(Event *e) {
  // An event already waiting moves to the back; it is never queued twice.
  Unqueue(e);
  queues_[e->tpl].push_back(e);
  e->queued = true;
}

void EventService::Unqueue(Event *e) {
  if (!e->queued) return;
  auto &q = queues_[e->tpl];
  q.erase(std::remove(q.begin(), q.end(), e), q.end());
  e->queued = false;
}

// Members are queued in creation order, and their own signal counts are not changed. This just
// queues; the caller must dispatch afterwards.
void EventService::QueueGroup(const EFI_GUID &group) {
  for (auto &member : live_)
    if ((member->type & EVT_NOTIFY_SIGNAL) != 0 && member->group && *member->group == group) Queue(member.get());
}

void EventService::SignalLocked(Event *e) {
  // An event that is still signalled is not queued again. Two signals while its level is masked
  // therefore give one notification.
  if (e->signal_count != 0) return;
  e->signal_count++;
  if ((e->type & EVT_NOTIFY_SIGNAL) == 0) return;
  if (e->group)
    QueueGroup(*e->group);
  else
    Queue(e);
}

EFI_STATUS EventService::Signal(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  SignalLocked(e);
  // Runs the new notification at once if its level is above the current one; otherwise it stays
  // queued until RestoreTpl lowers the level.
  DispatchDownTo(current_tpl_);
  return EFI_SUCCESS;
}

void EventService::SignalGroup(const EFI_GUID &group) {
  QueueGroup(group);
  DispatchDownTo(current_tpl_);
}

void EventService::DispatchDownTo(EFI_TPL new_tpl) {
  for (;;) {
    EFI_TPL pending = 0;
    for (EFI_TPL level = TPL_HIGH_LEVEL; level > new_tpl; --level) {
      if (!queues_[level].empty()) {
        pending = level;
        break;
      }
    }
    if (pending == 0) break;
    current_tpl_ = pending;
    while (!queues_[pending].empty()) {
      Event *e = queues_[pending].front();
      queues_[pending].pop_front();
      e->queued = false;
      // Wait events stay signalled until CheckEvent sees them.
      if ((e->type & EVT_NOTIFY_SIGNAL) != 0) e->signal_count = 0;
      ++notifications_run_;
      e->notify(e, e->context);
      // A function must restore what it raised; one that returns at another
      // level is recorded, and the next notification runs at this level.
      if (current_tpl_ != pending) {
        faults_.Record("notification", "a notification of TPL " + TplText(pending) + " returned at TPL " +
                                           TplText(current_tpl_));
        current_tpl_ = pending;
      }
    }
  }
  current_tpl_ = new_tpl;
}

// The event leaves the timers, queue and index before the observer is told, so by then Find no
// longer knows the handle. Moving it to retired_ keeps the pointer valid for the observer and for
// a notification that closes its own event.
EFI_STATUS EventService::Close(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  CancelTimer(e);
  Unqueue(e);
  index_.erase(e);
  auto it = std::find_if(live_.begin(), live_.end(), [e](const auto &p) { return p.get() == e; });
  retired_.push_back(std::move(*it));
  live_.erase(it);
  if (close_observer_) close_observer_(e);
  return EFI_SUCCESS;
}

EFI_STATUS EventService::Check(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if ((e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  // Lets timers that are already due signal their events before the state is read.
  ProcessTimers();
  if (e->signal_count == 0 && (e->type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's function runs on every check until it is signalled.
    Queue(e);
    DispatchDownTo(current_tpl_);
  }
  // Read after the dispatch, because the wait function may have signalled the event. Success uses
  // up the signal, so the next check starts from unsignalled. If the function's level is masked,
  // it stays queued and the result is EFI_NOT_READY.
  if (e->signal_count != 0) {
    e->signal_count = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventService::Wait(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (current_tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  const uint64_t start = clock_.NowNs();
  for (;;) {
    bool polled = false;  // a wait-notify function may signal its event later
    for (UINTN i = 0; i < count; ++i) {
      EFI_STATUS status = Check(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
      Event *e = Find(events[i]);
      if (e != nullptr && (e->type & EVT_NOTIFY_WAIT) != 0) polled = true;
    }
    if (clock_.NowNs() - start >= kWaitLimitNs) {
      faults_.Record("WaitForEvent", "no event was signalled within the virtual time limit");
      return EFI_TIMEOUT;
    }
    // Idle: move virtual time on to the next timer, or by one tick while a
    // wait function polls. With neither, nothing can ever end the wait.
    if (Event *t = timer_stopped_ ? nullptr : EarliestTimer()) {
      if (t->due_ns > clock_.NowNs()) clock_.AdvanceNs(t->due_ns - clock_.NowNs());
      ProcessTimers();
    } else if (polled) {
      clock_.AdvanceNs(kTimerTickNs);
    } else {
      faults_.Record("WaitForEvent", "waits on events that nothing can signal");
      return EFI_NOT_READY;
    }
  }
}

void EventService::CancelTimer(Event *e) {
  e->timer_armed = false;
  e->due_ns = 0;
  e->period_ns = 0;
}

EFI_STATUS EventService::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time_100ns) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // The unsigned cast also rejects negative values of the enum.
  if (static_cast<UINT32>(type) > TimerRelative || (e->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  // A new setting replaces the old one; a signal that is already pending is kept.
  CancelTimer(e);
  if (type == TimerCancel) return EFI_SUCCESS;
  constexpr uint64_t kMaxTrigger = UINT64_MAX / 100 / 2;  // keeps due times representable
  if (trigger_time_100ns > kMaxTrigger) trigger_time_100ns = kMaxTrigger;
  // The argument counts units of 100 ns, so 10,000 becomes 1,000,000 ns, or 1 ms.
  uint64_t delay_ns = trigger_time_100ns * 100;
  if (type == TimerPeriodic) {
    // A zero period would read as one-shot, so it becomes one timer tick.
    if (delay_ns == 0) delay_ns = kTimerTickNs;
    e->period_ns = delay_ns;
  }
  e->due_ns = clock_.NowNs() + delay_ns;
  e->timer_armed = true;
  // A relative delay of zero is due already and fires here, before the call returns.
  ProcessTimers();
  return EFI_SUCCESS;
}

EventService::Event *EventService::EarliestTimer() const {
  Event *best = nullptr;
  for (const auto &e : live_)
    if (e->timer_armed && (best == nullptr || e->due_ns < best->due_ns)) best = e.get();
  return best;
}

void EventService::ProcessTimers() {
  // At TPL_HIGH_LEVEL the timer interrupt is masked: a due timer waits
  // for a primitive or service below it.
  if (timer_stopped_ || current_tpl_ >= TPL_HIGH_LEVEL) return;
  const uint64_t now = clock_.NowNs();
  // Due timers fire earliest first; a periodic timer fires once for every
  // period that has passed, up to a bound that keeps a tiny period after a
  // long stall from flooding the queue (then its period restarts from now).
  constexpr int kMaxFirings = 10000;
  for (int fired = 0;; ++fired) {
    Event *e = EarliestTimer();
    if (e == nullptr || e->due_ns > now) break;
    if (fired == kMaxFirings) {
      for (const auto &t : live_)
        if (t->timer_armed && t->due_ns <= now) t->due_ns = now + std::max<uint64_t>(t->period_ns, 1);
      break;
    }
    if (e->period_ns != 0)
      e->due_ns += e->period_ns;
    else
      CancelTimer(e);
    // Each firing is a tick of its own: what the TPL allows runs before the
    // next one.
    SignalLocked(e);
    DispatchDownTo(current_tpl_);
  }
}

// A bad request is recorded as a fault and leaves the level alone. Raising to the current level is
// allowed.
EFI_TPL EventService::RaiseTpl(EFI_TPL new_tpl) {
  const EFI_TPL old = current_tpl_;
  if (new_tpl > TPL_HIGH_LEVEL) {
    faults_.Record("RaiseTPL", "TPL " + TplText(new_tpl) + " is above TPL_HIGH_LEVEL");
    return old;
  }
  if (new_tpl < old) {
    faults_.Record("RaiseTPL", "raise from " + TplText(old) + " down to " + TplText(new_tpl));
    return old;
  }
  current_tpl_ = new_tpl;
  return old;
}

void EventService::RestoreTpl(EFI_TPL old_tpl) {
  if (old_tpl > TPL_HIGH_LEVEL) {
    faults_.Record("RestoreTPL", "TPL " + TplText(old_tpl) + " is above TPL_HIGH_LEVEL");
    return;
  }
  if (old_tpl > current_tpl_) {
    faults_.Record("RestoreTPL", "restore from " + TplText(current_tpl_) + " up to " + TplText(old_tpl));
    return;
  }
  // The level is lowered by the dispatch, which first runs what the higher level was holding back.
  DispatchDownTo(old_tpl);
}

std::vector<EFI_EVENT> EventService::Events() const {
  std::vector<EFI_EVENT> out;
  for (const auto &e : live_) out.push_back(e.get());
  return out;
}

// Returns a copy, so later changes to the event do not show in it.
std::optional<EventInfo> EventService::Info(EFI_EVENT event) const {
  const Event *e = Find(event);
  if (e == nullptr) return std::nullopt;
  EventInfo info;
  info.type = e->type;
  info.notify_tpl = e->tpl;
  info.notify_function = e->notify;
  info.notify_context = e->context;
  info.group = e->group;
  info.signaled = e->signal_count != 0;
  info.queued = e->queued;
  info.timer_armed = e->timer_armed;
  info.timer_due_ns = e->due_ns;
  info.timer_period_ns = e->period_ns;
  return info;
}

// Counts members of all types, whereas QueueGroup queues just those with EVT_NOTIFY_SIGNAL.
size_t EventService::GroupMembers(const EFI_GUID &group) const {
  size_t n = 0;
  for (const auto &e : live_)
    if (e->group && *e->group == group) ++n;
  return n;
}

}  // namespace host
