// The clock of a completion wait: what the wait does after each look at
// the completion entry, when it reads the controller status, and when its
// time limit has passed, all in firmware time.
//
// With a known counter frequency the wait spins with the processor's pause
// hint, so a completion is seen as soon as it is posted, and keeps two
// deadlines on the counter: the next status read (every ten microseconds)
// and the limit; the work between looks lengthens neither. Without one,
// the wait stalls between looks and reads the status after every ten
// microseconds of stalls. Stall promises only a lower bound, and the looks
// and status reads between the stalls take time of their own, so the
// stalls alone would stretch the limit by whatever those cost. The limit
// is kept on the firmware's timer instead: a timer event set to the limit
// when the wait starts, looked at with every status read. The stalls stay
// as a second bound (with the looks that took a stray completion, so that
// a controller posting without end cannot hold the wait): it ends the wait
// when no timer event is at hand (none could be had, a wait it interrupted
// holds it) or the timer does not run, as during ExitBootServices. So that
// this bound, too, lasts its length within a few percent, the stalls of
// one microsecond last the first millisecond only; after it each stall is
// a sixteenth of the time waited, up to a millisecond: a long wait makes
// few looks and status reads, and sees a completion at most a sixteenth
// of the wait late.
// The clock starts after the first look: a command that is complete at the
// first look costs it nothing.
#pragma once

#include "controller/controller.h"
#include "nvmebus/cpu.h"
#include "nvmebus/globals.h"

class NvmeWaitClock {
 public:
  // LimitMilliseconds 0: no limit.
  explicit NvmeWaitClock(UINT32 LimitMilliseconds) : LimitMs(LimitMilliseconds) {}
  ~NvmeWaitClock() {
    if (!TimerSet) return;
    // Cancelled, and a signal that came after the last look taken, so that
    // the next wait starts from a quiet event.
    (void)gBS->SetTimer(gWaitTimerEvent, TimerCancel, 0);
    (void)gBS->CheckEvent(gWaitTimerEvent);
    gWaitTimerInUse = 0;
  }
  NvmeWaitClock(const NvmeWaitClock &) = delete;
  NvmeWaitClock &operator=(const NvmeWaitClock &) = delete;

  // After a look. True when the status register is due (once per ten
  // microseconds of waiting): its read then takes the place of the pause.
  // Otherwise, when the look found nothing to take, the clock pauses for a
  // moment before the next one (a look that took a stray completion goes
  // on at once).
  bool StatusDueElsePause(bool FoundNothing) {
    if (!Started) Start();
    if (Frequency == 0) {
      if (Waited >= NextStatusWait) {
        NextStatusWait = Waited + kStatusMicroseconds;
        if (TimerSet && !TimerFired) TimerFired = gBS->CheckEvent(gWaitTimerEvent) == EFI_SUCCESS;
        return true;
      }
      UINT64 Length = kShortStallMicroseconds;
      if (FoundNothing) {
        if (Waited >= kShortStallsForMicroseconds) Length = Waited / kStallGrowth;
        if (Length > kLongestStallMicroseconds) Length = kLongestStallMicroseconds;
        (void)gBS->Stall(static_cast<UINTN>(Length));
      }
      Waited += Length;
      return false;
    }
    Now = NvmeReadTimeStampCounter();
    if (Now >= NextStatus) {
      NextStatus = Later(Now, StatusTicks);
      return true;
    }
    if (FoundNothing) NvmeCpuPause();
    return false;
  }

  // Whether the limit has passed (never without one).
  bool LimitPassed() const {
    if (LimitMs == 0) return false;
    if (Frequency == 0) return TimerFired || Waited >= UINT64{LimitMs} * kMicrosecondsPerMillisecond;
    return Now >= Deadline;
  }

 private:
  // Stall: the stalls of the first millisecond, the part of the time
  // waited each later one lasts, and the longest.
  static constexpr UINT64 kShortStallMicroseconds = 1;
  static constexpr UINT64 kShortStallsForMicroseconds = 1000;
  static constexpr UINT64 kStallGrowth = 16;
  static constexpr UINT64 kLongestStallMicroseconds = 1000;
  static constexpr UINT64 kStatusMicroseconds = 10;
  static constexpr UINT64 kMicrosecondsPerMillisecond = 1000;
  static constexpr UINT64 kTimerUnitsPerMillisecond = 10000;  // 100 ns units

  // Base + Ticks, saturating.
  static UINT64 Later(UINT64 Base, UINT64 Ticks) { return Base + Ticks < Base ? ~UINT64{0} : Base + Ticks; }

  void Start() {
    Started = true;
    Frequency = NvmeCounterFrequency();
    NextStatusWait = kStatusMicroseconds;
    if (Frequency == 0) {
      SetTimer();
      return;
    }
    StatusTicks = NvmeCounterTicks(Frequency, kStatusMicroseconds);
    const UINT64 Start = NvmeReadTimeStampCounter();
    NextStatus = Later(Start, StatusTicks);
    Deadline = Later(Start, NvmeCounterTicks(Frequency, UINT64{LimitMs} * kMicrosecondsPerMillisecond));
  }

  // Sets the shared timer event to the limit, when there is a limit and
  // the event is at hand.
  void SetTimer() {
    if (LimitMs == 0 || gWaitTimerEvent == nullptr || gWaitTimerInUse != 0) return;
    if (EFI_ERROR(gBS->SetTimer(gWaitTimerEvent, TimerRelative, UINT64{LimitMs} * kTimerUnitsPerMillisecond))) return;
    gWaitTimerInUse = 1;
    TimerSet = true;
  }

  UINT32 LimitMs;
  bool Started = false;
  // Stall: whether this wait set the timer event, and whether it has fired.
  bool TimerSet = false;
  bool TimerFired = false;
  UINT64 Frequency = 0;
  // Counter: the reading after the last look and the two deadlines.
  UINT64 Now = 0;
  UINT64 StatusTicks = 0;
  UINT64 NextStatus = 0;
  UINT64 Deadline = 0;
  // Stall: the microseconds waited so far (the stalls, and one for each
  // look that took a stray completion; a status read is no waiting of its
  // own), and the point of the next status read.
  UINT64 Waited = 0;
  UINT64 NextStatusWait = 0;
};
