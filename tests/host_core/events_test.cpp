// Events: notification order by TPL, group signalling, single queueing,
// CheckEvent and wait events, timers on virtual time, and the TPL rules.
#include <gtest/gtest.h>

#include "efi/event_groups.h"
#include "nvmebus/cpu.h"
#include "tests/host_core/test_driver.h"
#include "tests/support/case_name.h"

namespace host_core_test {
namespace {

constexpr EFI_GUID kGroup = TestGuid(30);

// Make creates an event whose notification is Record, with a Probe as its context; Record appends
// to order in the sequence in which notifications run, and the tests compare order with the
// expected log.
class EventsTest : public EnvironmentTest {
 protected:
  struct Probe {
    EventsTest *test;
    std::string name;
  };

  // Logs "name@tpl": the TPL the notification ran at (read by raising to
  // the same level and restoring it).
  static VOID EFIAPI Record(EFI_EVENT, VOID *context) {
    auto *probe = static_cast<Probe *>(context);
    EFI_BOOT_SERVICES *bs = host::FirmwareEnvironment::Current()->BootServices();
    // TPL_HIGH_LEVEL is the top level, so this raise is legal wherever the notification runs; a
    // raise to a level below the current one would be recorded as a fault.
    const EFI_TPL tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
    bs->RestoreTPL(tpl);
    probe->test->order.push_back(probe->name + "@" + std::to_string(tpl));
  }

  EFI_EVENT Make(const std::string &name, EFI_TPL tpl, const EFI_GUID *group = nullptr, UINT32 type = EVT_NOTIFY_SIGNAL) {
    probes.push_back(std::make_unique<Probe>(Probe{this, name}));
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, Record, probes.back().get(), group, &e), EFI_SUCCESS);
    return e;
  }

  // Each Probe is allocated on its own: events hold its address as their context, and it has to
  // stay put while the vector grows.
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<std::string> order;
};

struct TplCase {
  const char *name;
  EFI_TPL raise_to;                   // TPL while signalling
  std::vector<std::pair<const char *, EFI_TPL>> signals;  // event name and its notify TPL, in signal order
  std::vector<std::string> ran_while_raised;
  std::vector<std::string> ran_after_restore;
};

class TplOrder : public EventsTest, public ::testing::WithParamInterface<TplCase> {};

// Events above raise_to run inside SignalEvent, before it returns; those at or below it stay
// queued until RestoreTPL goes under their level. order is cleared in between so that each half is
// checked by itself.
TEST_P(TplOrder, HigherFirstFifoWithinALevelNeverAtOrAboveOwnLevel) {
  const TplCase &c = GetParam();
  std::vector<EFI_EVENT> events;
  for (const auto &[name, tpl] : c.signals) events.push_back(Make(name, tpl));
  const EFI_TPL old = bs->RaiseTPL(c.raise_to);
  EXPECT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT e : events) ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(order, c.ran_while_raised);
  order.clear();
  bs->RestoreTPL(old);
  EXPECT_EQ(order, c.ran_after_restore);
  ExpectNoFaults();
}

// In the first case level 31 holds back all five: RestoreTPL runs level 20, then n1 and n2 at 16,
// then c1 and c2 at 8, each pair in signal order. In the second, only n1 at 16 is above the
// current 8 and runs at once; c1 and c2 are at the level itself and wait. In the third, c1 runs
// before n1 despite its lower level, because it has finished before n1 is signalled.
INSTANTIATE_TEST_SUITE_P(
    Events, TplOrder,
    ::testing::Values(
        TplCase{"AllDeferredAtHighLevel",
                TPL_HIGH_LEVEL,
                {{"c1", TPL_CALLBACK}, {"n1", TPL_NOTIFY}, {"c2", TPL_CALLBACK}, {"x", 20}, {"n2", TPL_NOTIFY}},
                {},
                {"x@20", "n1@16", "n2@16", "c1@8", "c2@8"}},
        TplCase{"AboveTheCurrentLevelRunsAtOnce",
                TPL_CALLBACK,
                {{"c1", TPL_CALLBACK}, {"n1", TPL_NOTIFY}, {"c2", TPL_CALLBACK}},
                {"n1@16"},
                {"c1@8", "c2@8"}},
        TplCase{"AtApplicationEverythingRunsAtOnce",
                TPL_APPLICATION,
                {{"c1", TPL_CALLBACK}, {"n1", TPL_NOTIFY}},
                {"c1@8", "n1@16"},
                {}}),
    nvmetest::CaseName());

TEST_F(EventsTest, SignallingAQueuedEventDoesNotQueueItTwice) {
  EFI_EVENT e = Make("e", TPL_CALLBACK);
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(order, std::vector<std::string>{"e@8"});
  // Once run it can be signalled again.
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(EventsTest, GroupSignalNotifiesEveryMemberOnce) {
  EFI_EVENT m1 = Make("m1", TPL_CALLBACK, &kGroup);
  Make("m2", TPL_NOTIFY, &kGroup);
  Make("m3", TPL_CALLBACK, &kGroup);
  Make("outsider", TPL_CALLBACK, &EFI_EVENT_GROUP_READY_TO_BOOT);
  Make("plain", TPL_CALLBACK);
  EXPECT_EQ(env.events().GroupMembers(kGroup), 3u);

  // Signalled through a member, twice while held back: each runs once.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // m2's own level is TPL_NOTIFY, so the raise holds back all three members until RestoreTPL. m2
  // then runs first, being the highest; m1 and m3 follow in the order of their creation.
  ASSERT_EQ(bs->SignalEvent(m1), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(m1), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(order, (std::vector<std::string>{"m2@16", "m1@8", "m3@8"}));

  order.clear();
  env.SignalEventGroup(kGroup);
  EXPECT_EQ(order, (std::vector<std::string>{"m2@16", "m1@8", "m3@8"}));
  order.clear();
  env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(order, std::vector<std::string>{"outsider@8"});
}

TEST_F(EventsTest, ExitBootServicesEventTypeJoinsItsGroup) {
  probes.push_back(std::make_unique<Probe>(Probe{this, "ebs"}));
  EFI_EVENT e = nullptr;
  // No group GUID is given: the event type alone puts the event into the ExitBootServices group.
  // CreateEventChecks has the other side, that this type together with a group of the caller's is
  // refused.
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, probes.back().get(), &e), EFI_SUCCESS);
  EXPECT_EQ(env.events().Info(e)->group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  env.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(order, std::vector<std::string>{"ebs@16"});
}

struct CreateCase {
  const char *name;
  UINT32 type;
  EFI_TPL tpl;
  bool with_function;
  bool with_group;
  EFI_STATUS expected;
};

class CreateEventChecks : public EventsTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventChecks, Status) {
  const CreateCase &c = GetParam();
  EFI_EVENT e = nullptr;
  // Record would read its context, which is null here, so these events are created but must not be
  // signalled.
  EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.with_function ? Record : nullptr, nullptr,
                              c.with_group ? &kGroup : nullptr, &e),
            c.expected);
  EXPECT_EQ(env.events().IsEvent(e), !EFI_ERROR(c.expected));
}

// A notify function needs a level above TPL_APPLICATION and below TPL_HIGH_LEVEL; without a notify
// type neither level nor function matters, so 0 and null pass.
INSTANTIATE_TEST_SUITE_P(
    Events, CreateEventChecks,
    ::testing::Values(CreateCase{"NotifySignal", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
                      CreateCase{"PlainNeedsNoFunction", 0, 0, false, false, EFI_SUCCESS},
                      CreateCase{"TimerWait", EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, false, EFI_SUCCESS},
                      CreateCase{"NoFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, false, EFI_INVALID_PARAMETER},
                      CreateCase{"AtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"AtHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, false, EFI_INVALID_PARAMETER},
                      CreateCase{"WaitAndSignal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"ReservedBit", EVT_NOTIFY_SIGNAL | 0x1000, TPL_CALLBACK, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"ExitBootServicesTypeWithGroup", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true,
                                 true, EFI_INVALID_PARAMETER}),
    nvmetest::CaseName());

TEST_F(EventsTest, CheckEventStates) {
  EFI_EVENT signal_type = Make("s", TPL_CALLBACK);
  EXPECT_EQ(bs->CheckEvent(signal_type), EFI_INVALID_PARAMETER);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);  // checking clears it
  // A wait event's function runs on each check while it is not signalled.
  EFI_EVENT wait = Make("w", TPL_CALLBACK, nullptr, EVT_NOTIFY_WAIT);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(order, (std::vector<std::string>{"w@8", "w@8"}));
  int bogus = 0;
  EXPECT_EQ(bs->CheckEvent(&bogus), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(&bogus), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(&bogus), EFI_INVALID_PARAMETER);
}

// The context is a plain counter, not a Probe. The event handle is invalid once CloseEvent
// returns, while the notification is still running, so nothing may use it after that.
VOID EFIAPI CloseSelf(EFI_EVENT event, VOID *context) {
  ++*static_cast<int *>(context);
  host::FirmwareEnvironment::Current()->BootServices()->CloseEvent(event);
}

TEST_F(EventsTest, NotificationMayCloseItsOwnEvent) {
  int runs = 0;
  EFI_EVENT a = nullptr, b = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelf, &runs, &kGroup, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelf, &runs, &kGroup, &b), EFI_SUCCESS);
  // Both members close themselves while the group is being notified: closing the first must not
  // keep the second from running. The later signal finds the group empty, and runs stays 2.
  env.SignalEventGroup(kGroup);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(env.events().IsEvent(a));
  EXPECT_EQ(bs->SignalEvent(a), EFI_INVALID_PARAMETER);
  env.SignalEventGroup(kGroup);
  EXPECT_EQ(runs, 2);
}

TEST_F(EventsTest, TimersRunOnVirtualTime) {
  EFI_EVENT periodic = Make("tick", TPL_CALLBACK, nullptr, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 100'000), EFI_SUCCESS);  // 10 ms
  // SetTimer counts in 100 ns units, Stall in microseconds: 25 ms hold the ticks at 10 and 20 ms.
  // Without the cancel, the next 50 ms would bring five more, at 30 to 70 ms.
  ASSERT_EQ(bs->Stall(25'000), EFI_SUCCESS);
  EXPECT_EQ(order.size(), 2u);
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_EQ(bs->Stall(50'000), EFI_SUCCESS);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(bs->SetTimer(periodic, static_cast<EFI_TIMER_DELAY>(3), 0), EFI_INVALID_PARAMETER);

  // WaitForEvent moves time on to the timer instead of spinning.
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EFI_EVENT never = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 30'000), EFI_SUCCESS);  // 3 ms
  const uint64_t start = env.clock().NowNs();
  // never comes first so that the index has to be 1 to name the timer, and index starts at 9,
  // which no correct answer gives. 30'000 units are 3 ms, and the clock must have moved by exactly
  // that.
  EFI_EVENT both[2] = {never, timer};
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(env.clock().NowNs() - start, 3'000'000u);
  EXPECT_EQ(bs->SetTimer(never, TimerRelative, 1), EFI_INVALID_PARAMETER);  // not a timer event
}

// A due timer fires at a counter read or a pause hint, as a timer interrupt
// would, and its notification runs as far as the TPL allows: at once below
// its level, at RestoreTPL when the caller holds its level or above; at
// TPL_HIGH_LEVEL the interrupt is masked and the timer is not even signalled
// until a primitive runs below it.
TEST_F(EventsTest, DueTimersFireFromTheProcessorPrimitives) {
  EFI_EVENT timer = Make("tick", TPL_CALLBACK, nullptr, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 100), EFI_SUCCESS);  // 10 us
  env.clock().AdvanceUs(10);
  EXPECT_TRUE(order.empty());
  NvmeCpuPause();
  EXPECT_EQ(order, std::vector<std::string>{"tick@8"});

  env.clock().AdvanceUs(10);
  (void)NvmeReadTimeStampCounter();
  EXPECT_EQ(order.size(), 2u);

  // The caller now holds the event's own level, so the timer fires and queues the notification,
  // but it runs only at RestoreTPL.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  env.clock().AdvanceUs(10);
  NvmeCpuPause();
  EXPECT_EQ(order.size(), 2u);
  EXPECT_TRUE(env.events().Info(timer)->queued);
  bs->RestoreTPL(old);
  EXPECT_EQ(order.size(), 3u);

  old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  env.clock().AdvanceUs(10);
  NvmeCpuPause();
  (void)NvmeReadTimeStampCounter();
  // Here even queued stays false. RestoreTPL therefore has nothing to run, and the count remains 3
  // until the next pause, at TPL_APPLICATION.
  EXPECT_FALSE(env.events().Info(timer)->queued);
  bs->RestoreTPL(old);
  EXPECT_EQ(order.size(), 3u);
  NvmeCpuPause();
  EXPECT_EQ(order.size(), 4u);
  ExpectNoFaults();
}

// What an ExitBootServices notification sees of a timer due while it
// stalls.
struct ExitTimerProbe {
  EFI_EVENT timer;
  // Starts as the value the test must not find: if the notification did not run, the check for
  // EFI_NOT_READY would fail.
  EFI_STATUS checked = EFI_SUCCESS;
};

VOID EFIAPI StallAndCheckTimer(EFI_EVENT, VOID *context) {
  auto *probe = static_cast<ExitTimerProbe *>(context);
  // Stalls 50 us, past the timer's 10 us, then goes through a primitive and CheckEvent, so that
  // each of these gets its chance to fire the timer.
  EFI_BOOT_SERVICES *bs = host::FirmwareEnvironment::Current()->BootServices();
  (void)bs->Stall(50);
  NvmeCpuPause();
  probe->checked = bs->CheckEvent(probe->timer);
}

// Neither Stall nor any other service fires a timer where the interrupt is
// masked (TPL_HIGH_LEVEL) or the platform timer is stopped (the
// ExitBootServices notifications); it fires at the first primitive after.
TEST_F(EventsTest, NoTimerFiresAtHighLevelOrInsideExitBootServicesNotifications) {
  EFI_EVENT tick = Make("tick", TPL_CALLBACK, nullptr, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs->SetTimer(tick, TimerRelative, 100), EFI_SUCCESS);  // 10 us
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  (void)bs->Stall(20);
  EXPECT_FALSE(env.events().Info(tick)->signaled);
  bs->RestoreTPL(old);
  EXPECT_TRUE(order.empty());
  NvmeCpuPause();
  EXPECT_EQ(order, std::vector<std::string>{"tick@8"});

  ExitTimerProbe probe;
  // Not a notify-signal event, as CheckEvent refuses those; being a timer alone it needs no
  // function and can be polled.
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &probe.timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(probe.timer, TimerRelative, 100), EFI_SUCCESS);
  EFI_EVENT exit = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, StallAndCheckTimer, &probe, &exit),
            EFI_SUCCESS);
  // Signals the group instead of calling ExitBootServices, which would end boot services; the
  // CheckEvent afterwards still needs them. The timer is overdue by then, so that check succeeds
  // without moving the clock.
  env.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(probe.checked, EFI_NOT_READY) << "a timer fired inside an ExitBootServices notification";
  EXPECT_EQ(bs->CheckEvent(probe.timer), EFI_SUCCESS) << "the timer runs again after the notifications";
  ExpectNoFaults();
}

// Raises to TPL_NOTIFY and returns without restoring; *context gets the
// level it was called at.
VOID EFIAPI LeaveRaised(EFI_EVENT, VOID *context) {
  *static_cast<EFI_TPL *>(context) = host::FirmwareEnvironment::Current()->BootServices()->RaiseTPL(TPL_NOTIFY);
}

// A notification that leaves the TPL raised is recorded; the one after it
// still runs at its own level.
TEST_F(EventsTest, NotificationReturningAtARaisedTplIsRecorded) {
  EFI_TPL left_at = 0;
  EFI_EVENT leaky = nullptr;
  // Created directly instead of through Make, since LeaveRaised writes its context as an EFI_TPL
  // and would overwrite a Probe.
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LeaveRaised, &left_at, &leaky), EFI_SUCCESS);
  EFI_EVENT after = Make("after", TPL_CALLBACK);
  // Raised so that both are queued and one RestoreTPL runs them back to back. Had the first one's
  // level 16 stayed in force, the second could not have run at 8.
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(leaky), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(after), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(left_at, TPL_CALLBACK);
  EXPECT_EQ(order, std::vector<std::string>{"after@8"});
  EXPECT_EQ(env.events().current_tpl(), TPL_APPLICATION);
  ASSERT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(env.faults().list()[0].service, "notification");
  EXPECT_EQ(env.faults().list()[0].what, "a notification of TPL 8 returned at TPL 16");
}

TEST_F(EventsTest, WaitThatNothingCanEndReturnsInsteadOfHanging) {
  EFI_EVENT never = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  UINTN index = 0;
  // No timer is set and nobody signals the event, so there is no moment to move the clock on to:
  // the wait returns EFI_NOT_READY and records a fault where a real machine would wait for good.
  EXPECT_EQ(bs->WaitForEvent(1, &never, &index), EFI_NOT_READY);
  EXPECT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(bs->WaitForEvent(0, &never, &index), EFI_INVALID_PARAMETER);
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  // WaitForEvent is only allowed at TPL_APPLICATION, so the same wait now gives EFI_UNSUPPORTED
  // rather than EFI_NOT_READY.
  EXPECT_EQ(bs->WaitForEvent(1, &never, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

TEST_F(EventsTest, TplMisuseIsRecordedAndIgnored) {
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // RaiseTPL still returns the current level, and both wrong calls leave it at TPL_NOTIFY. The
  // final RestoreTPL to old is valid and adds no third fault.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // downwards
  bs->RestoreTPL(TPL_HIGH_LEVEL);                     // upwards
  EXPECT_EQ(env.events().current_tpl(), TPL_NOTIFY);
  bs->RestoreTPL(old);
  EXPECT_EQ(env.events().current_tpl(), TPL_APPLICATION);
  ASSERT_EQ(env.faults().size(), 2u);
  EXPECT_EQ(env.faults().list()[0].service, "RaiseTPL");
  EXPECT_EQ(env.faults().list()[1].service, "RestoreTPL");
}

}  // namespace
}  // namespace host_core_test
