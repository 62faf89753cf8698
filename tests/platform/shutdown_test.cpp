// The shutdown at reset: the registration held while controllers are
// started, what every controller gets before the platform resets, and how
// long a controller may hold the reset back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/boot_sequence.h"
#include "host/components/reset_notification.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"
#include "nvmebus/globals.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/platform_protocols.h"
#include "platform/platform.h"
#include "tests/platform/platform_rig.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

constexpr uint64_t kMsNs = 1000000;

bool ShutDownNormally(sim::nvme::Controller &model) {
  return !model.IoSqExists(1) && !model.IoCqExists(1) && NvmeCcShn(model.cc()) == NVME_CC_SHN_NORMAL &&
         model.normal_shutdowns() == 1;
}

struct BudgetCase {
  const char *name;
  uint32_t rtd3e;
  uint8_t to;
  uint32_t shutdown_delay_ms;
  bool never_completes;
  uint64_t waited_ms;  // virtual time the reset takes
};

using ShutdownBudgetTest = spinetest::SpineCaseTest<BudgetCase>;

// The reset waits for SHST = 10b at most the largest of RTD3E rounded up
// to milliseconds (60 s of it at most), CAP.TO x 500 ms and 10 s; a
// controller that completes earlier lets it go at once.
TEST_P(ShutdownBudgetTest, ResetWaitsForTheShutdownWithinTheBudget) {
  const BudgetCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = PlatformModel(0, 0, c.rtd3e, c.to);
  config.shutdown_delay_ms = c.shutdown_delay_ms;
  config.shutdown_never_completes = c.never_completes;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);

  host::BootSequence boot(rig().env);
  const uint64_t before = rig().env.clock().NowNs();
  boot.Reset();
  const uint64_t waited_ns = rig().env.clock().NowNs() - before;
  EXPECT_GE(waited_ns, c.waited_ms * kMsNs);
  EXPECT_LT(waited_ns, (c.waited_ms + 1) * kMsNs);
  sim::nvme::Controller &model = *fn->nvme();
  EXPECT_EQ(NvmeCcShn(model.cc()), NVME_CC_SHN_NORMAL);
  EXPECT_EQ(model.normal_shutdowns(), c.never_completes ? 0u : 1u);
  model.PowerLoss();
  EXPECT_EQ(model.unsafe_shutdowns(), c.never_completes ? 1u : 0u);
  EXPECT_TRUE(rig().Clean());
}

const BudgetCase kBudgetCases[] = {
    {"Rtd3eZeroUsesTheFloor", 0, 1, 0, true, 10000},
    {"CapToAboveTheFloor", 0, 60, 0, true, 30000},
    {"Rtd3eBelowTheFloor", 1000, 20, 0, true, 10000},
    {"Rtd3eAboveTheFloor", 30000000, 20, 0, true, 30000},
    {"HostileRtd3eIsCapped", 0xFFFFFFFFu, 1, 0, true, 60000},
    {"Rtd3eRoundedUpAboveTheFloor", 20000001, 1, 0, true, 20001},
    // A typical latency, not a limit: the controller may take longer.
    {"SlowerThanItsRtd3e", 1000, 20, 5, false, 5},
    {"SlowerThanItsCapTo", 0, 1, 800, false, 800},
    {"HostileRtd3eCompletingEarly", 0xFFFFFFFFu, 1, 4, false, 4},
    {"CompletesWithinTheBudget", 0, 20, 7, false, 7},
    {"AlreadyCompleteNoStall", 0, 20, 0, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Drivers, ShutdownBudgetTest, spinetest::BothDriversWith(kBudgetCases),
                         nvmetest::CaseName());

struct ResetCase {
  const char *name;
  bool notification_protocol;  // else the reset event group
  bool exit_boot_services_first;
};

using ResetShutdownTest = spinetest::SpineCaseTest<ResetCase>;

// A reset before ExitBootServices shuts every controller down (its buffer
// back, queues deleted, SHST complete), so the power loss that follows is
// no unsafe shutdown. After ExitBootServices the driver does nothing.
TEST_P(ResetShutdownTest, EveryControllerIsShutDownBeforeTheReset) {
  const ResetCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  if (c.notification_protocol) {
    ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  }
  std::vector<host::PciFunctionRecord *> fns;
  for (uint32_t hmpre : {1024u, 0u, 64u}) {
    sim::nvme::ControllerConfig config = PlatformModel(hmpre, 0, 2000);
    config.shutdown_delay_ms = 1;
    fns.push_back(rig().AddController(config));
    ASSERT_NE(fns.back(), nullptr);
    ASSERT_EQ(rig().Connect(fns.back()->handle()), EFI_SUCCESS);
  }
  host::BootSequence boot(rig().env);
  ASSERT_EQ(boot.WalkTo(host::BootStage::kReadyToBoot), EFI_SUCCESS);
  if (c.exit_boot_services_first) {
    ASSERT_EQ(boot.ExitBootServices(), EFI_SUCCESS);
  }
  boot.Reset();
  for (host::PciFunctionRecord *fn : fns) {
    sim::nvme::Controller &model = *fn->nvme();
    SCOPED_TRACE(fn->name());
    EXPECT_FALSE(model.hmb().enabled);
    EXPECT_EQ(ShutDownNormally(model), !c.exit_boot_services_first);
    model.PowerLoss();
    EXPECT_EQ(model.unsafe_shutdowns(), c.exit_boot_services_first ? 1u : 0u);
  }
  EXPECT_TRUE(rig().Clean());
}

const ResetCase kResetCases[] = {
    {"NotificationProtocol", true, false},
    {"ResetEventGroup", false, false},
    {"AfterExitBootServices", true, true},
};
INSTANTIATE_TEST_SUITE_P(Drivers, ResetShutdownTest, spinetest::BothDriversWith(kResetCases),
                         nvmetest::CaseName());

using ShutdownTest = spinetest::SpineTest;

// Deleting the queues first is a courtesy, not a condition: a controller
// that refuses a deletion, or whose commands cannot be sent because the
// reset interrupts one of ours in flight, is shut down all the same, and
// the others too.
struct DeletionCase {
  const char *name;
  int refused_opcode;    // -1: none
  bool command_in_flight;
  size_t sq_deletions;
  size_t cq_deletions;
};

using ShutdownDeletionTest = spinetest::SpineCaseTest<DeletionCase>;

TEST_P(ShutdownDeletionTest, ShutdownDoesNotDependOnTheDeletions) {
  const DeletionCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *refusing = rig().AddController(PlatformModel());
  host::PciFunctionRecord *other = rig().AddController(PlatformModel());
  ASSERT_NE(refusing, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rig().Connect(refusing->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig().Connect(other->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *refusing->nvme();
  if (c.refused_opcode >= 0) {
    model.InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin,
                                                     static_cast<uint8_t>(c.refused_opcode), NVME_SCT_GENERIC,
                                                     NVME_SC_INTERNAL_ERROR));
  }
  // What a reset requested from a notification that interrupted our wait
  // for a command of this controller finds.
  NVME_CONTROLLER_INFO *record = rig().Record(refusing->handle());
  ASSERT_NE(record, nullptr);
  if (c.command_in_flight) record->CommandInFlight = 1;
  host::BootSequence boot(rig().env);
  boot.Reset();
  if (c.command_in_flight) record->CommandInFlight = 0;
  EXPECT_EQ(AdminCommands(model, NVME_ADMIN_DELETE_IO_SQ).size(), c.sq_deletions);
  EXPECT_EQ(AdminCommands(model, NVME_ADMIN_DELETE_IO_CQ).size(), c.cq_deletions);
  EXPECT_EQ(NvmeCcShn(model.cc()), NVME_CC_SHN_NORMAL);
  EXPECT_EQ(model.normal_shutdowns(), 1u);
  model.PowerLoss();
  EXPECT_EQ(model.unsafe_shutdowns(), 0u);
  EXPECT_TRUE(ShutDownNormally(*other->nvme()));
  EXPECT_TRUE(rig().Clean());
}

const DeletionCase kDeletionCases[] = {
    {"SubmissionQueueDeletionRefused", NVME_ADMIN_DELETE_IO_SQ, false, 1, 0},
    {"CompletionQueueDeletionRefused", NVME_ADMIN_DELETE_IO_CQ, false, 1, 1},
    {"ResetDuringACommandInFlight", -1, true, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Drivers, ShutdownDeletionTest, spinetest::BothDriversWith(kDeletionCases),
                         nvmetest::CaseName());

// A reset requested from a timer notification while a read of ours waits
// for its completion, as a board's timer interrupt can bring it: the
// queues cannot be deleted then (the read is in flight), and the
// controller is shut down all the same. The linked driver only: the
// image's waits take no virtual interrupt.
struct ResetFromTimer {
  EFI_RUNTIME_SERVICES *runtime = nullptr;
  const NVME_CONTROLLER_INFO *controller = nullptr;
  bool armed = false;
  bool read_in_flight = false;
  int resets = 0;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<ResetFromTimer *>(context);
    if (!self->armed || self->resets != 0) return;
    self->read_in_flight = self->controller->CommandInFlight != 0;
    ++self->resets;
    self->runtime->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
};

TEST(ResetDuringOurCommand, ShutsTheControllerDownWithItsReadInFlight) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = PlatformModel();
  config.io_latency_us = 400;
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig.Namespaces(fn->handle());
  ASSERT_FALSE(namespaces.empty());
  EFI_BLOCK_IO_PROTOCOL *bio = &namespaces[0]->BlockIo;

  ResetFromTimer timer{rig.env.RuntimeServices(), rig.Record(fn->handle())};
  EFI_EVENT event = nullptr;
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ResetFromTimer::Notify, &timer, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(event, TimerRelative, 1000), EFI_SUCCESS);  // 100 us, inside the read's 400 us
  timer.armed = true;
  std::vector<uint8_t> buffer(bio->Media->BlockSize);
  (void)bio->ReadBlocks(bio, bio->Media->MediaId, 0, buffer.size(), buffer.data());
  timer.armed = false;
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);

  ASSERT_EQ(timer.resets, 1);
  EXPECT_TRUE(timer.read_in_flight) << "the reset came while the read waited";
  sim::nvme::Controller &model = *fn->nvme();
  EXPECT_EQ(NvmeCcShn(model.cc()), NVME_CC_SHN_NORMAL);
  EXPECT_EQ(model.normal_shutdowns(), 1u);
  model.PowerLoss();
  EXPECT_EQ(model.unsafe_shutdowns(), 0u);
}

// The driver loaded on a platform with the reset notification protocol
// and two model controllers, the first of them connected.
class TwoControllersTest : public spinetest::SpineTest {
 protected:
  void SetUp() override {
    spinetest::SpineTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(rig().Load(), EFI_SUCCESS);
    ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
    first = rig().AddController(PlatformModel());
    second = rig().AddController(PlatformModel());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(rig().Connect(first->handle()), EFI_SUCCESS);
  }

  host::ResetNotificationComponent notify;
  host::PciFunctionRecord *first = nullptr;
  host::PciFunctionRecord *second = nullptr;
};

// One registration while any controller holds a reference: the first Start
// registers, the last release unregisters.
TEST_P(TwoControllersTest, RegistrationFollowsTheReferenceCount) {
  ASSERT_EQ(rig().Connect(second->handle()), EFI_SUCCESS);
  ASSERT_EQ(notify.registered().size(), 1u);
  EXPECT_EQ(notify.calls().size(), 1u);

  ASSERT_EQ(rig().Disconnect(first->handle()), EFI_SUCCESS);
  EXPECT_EQ(notify.registered().size(), 1u) << "the second controller still holds a reference";
  // The reset reaches the controller still started.
  host::BootSequence boot(rig().env);
  boot.Reset();
  EXPECT_TRUE(ShutDownNormally(*second->nvme()));

  ASSERT_EQ(rig().Disconnect(second->handle()), EFI_SUCCESS);
  EXPECT_TRUE(notify.registered().empty());
  ASSERT_EQ(notify.calls().size(), 2u);
  EXPECT_FALSE(notify.calls()[1].registration);
  EXPECT_EQ(notify.calls()[1].status, EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// The reset finds its controllers without asking for memory: with the
// platform's allocations failing, every running controller still gets its
// shutdown.
TEST_P(TwoControllersTest, ResetWithAllocationsFailingShutsEveryControllerDown) {
  ASSERT_EQ(rig().Connect(second->handle()), EFI_SUCCESS);
  rig().env.memory().FailNthAllocation(1);
  host::BootSequence boot(rig().env);
  boot.Reset();
  rig().env.memory().ClearFaultInjection();
  EXPECT_TRUE(ShutDownNormally(*first->nvme()));
  EXPECT_TRUE(ShutDownNormally(*second->nvme()));
  EXPECT_TRUE(rig().Clean());
}

// A controller whose bring-up fails took no reference, so its release
// drops none: the started controller keeps its shutdown at reset.
TEST_P(TwoControllersTest, FailedStartDropsNoReference) {
  host::PciFunctionRecord *started = first;
  host::PciFunctionRecord *failing = second;
  failing->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_IDENTIFY,
                                                              NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, -1));
  EXPECT_TRUE(EFI_ERROR(rig().Connect(failing->handle())));
  EXPECT_EQ(notify.registered().size(), 1u);
  host::BootSequence boot(rig().env);
  boot.Reset();
  EXPECT_TRUE(ShutDownNormally(*started->nvme()));
  EXPECT_TRUE(rig().Clean());
}

// The shutdown is owed to every running controller, also to one whose
// Start failed after bring-up (here in reinstalling the started marker):
// it holds its reference until its release, and that release drops its
// own, never another controller's.
EFI_STATUS(EFIAPI *g_install_protocol)(EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE, VOID *) = nullptr;
EFI_STATUS EFIAPI RefuseStartedMarker(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      VOID *interface) {
  if (*protocol == CONTROLLER_STARTED_MARKER_GUID) return EFI_OUT_OF_RESOURCES;
  return g_install_protocol(handle, protocol, type, interface);
}

TEST_P(TwoControllersTest, StartFailingAfterBringUpKeepsEveryShutdown) {
  host::PciFunctionRecord *started = first;
  host::PciFunctionRecord *failing = second;
  {
    spinetest::MemberPatch patch(&rig().env.BootServices()->InstallProtocolInterface, RefuseStartedMarker);
    g_install_protocol = patch.original();
    EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
    EXPECT_EQ(binding->Start(binding, failing->handle(), nullptr), EFI_OUT_OF_RESOURCES);
  }
  ASSERT_NE(rig().Record(failing->handle()), nullptr) << "the controller runs";
  ASSERT_EQ(rig().Disconnect(failing->handle()), EFI_SUCCESS);
  EXPECT_EQ(notify.registered().size(), 1u) << "the started controller keeps its reference";
  host::BootSequence boot(rig().env);
  boot.Reset();
  EXPECT_TRUE(ShutDownNormally(*started->nvme()));
  started->nvme()->PowerLoss();
  EXPECT_EQ(started->nvme()->unsafe_shutdowns(), 0u);
  ASSERT_EQ(rig().Disconnect(started->handle()), EFI_SUCCESS);
  EXPECT_TRUE(notify.registered().empty());
  EXPECT_TRUE(rig().Clean());
}

// A Start of a controller already running takes no second reference: one
// release removes the registration.
TEST_P(ShutdownTest, RepeatedStartTakesNoSecondReference) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(PlatformModel());
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  ASSERT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_SUCCESS);
  ASSERT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_SUCCESS);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(notify.registered().empty());
  EXPECT_TRUE(rig().Clean());
}

// Without the reset notification protocol the reset group's event runs the
// shutdown, also for a reset requested at TPL_CALLBACK: it runs before
// ResetSystem goes on to reset.
TEST_P(ShutdownTest, ResetAtCallbackLevelStillShutsDown) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(PlatformModel());
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig().env);
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  boot.Reset();
  const bool shut_down = ShutDownNormally(*fn->nvme());
  bs->RestoreTPL(old);
  EXPECT_TRUE(shut_down) << "the shutdown ran inside ResetSystem";
  EXPECT_TRUE(rig().Clean());
}

// The hook made is the hook undone, whatever the platform installs in
// between: a controller started without the reset notification protocol
// joins the reset group, and its release leaves that group even when the
// protocol has appeared since. The next controller then registers with the
// protocol, and one reset shuts it down once.
TEST_P(ShutdownTest, ReleaseUndoesTheHookThatWasMade) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *first = rig().AddController(PlatformModel());
  host::PciFunctionRecord *second = rig().AddController(PlatformModel());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(rig().Connect(first->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().env.events().GroupMembers(RESET_EVENT_GROUP_GUID), 1u);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(rig().Disconnect(first->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().env.events().GroupMembers(RESET_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(notify.calls().empty()) << "nothing was registered with the protocol";

  ASSERT_EQ(rig().Connect(second->handle()), EFI_SUCCESS);
  EXPECT_EQ(notify.registered().size(), 1u);
  EXPECT_EQ(rig().env.events().GroupMembers(RESET_EVENT_GROUP_GUID), 0u);
  host::BootSequence boot(rig().env);
  boot.Reset();
  EXPECT_EQ(AdminCommands(*second->nvme(), NVME_ADMIN_DELETE_IO_SQ).size(), 1u);
  EXPECT_TRUE(ShutDownNormally(*second->nvme()));
  ASSERT_EQ(rig().Disconnect(second->handle()), EFI_SUCCESS);
  EXPECT_TRUE(notify.registered().empty());
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ShutdownTest, spinetest::BothDrivers(), spinetest::DriverKindName);
INSTANTIATE_TEST_SUITE_P(Drivers, TwoControllersTest, spinetest::BothDrivers(), spinetest::DriverKindName);

size_t ListLength(const LIST_ENTRY *Head) {
  size_t Length = 0;
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) ++Length;
  return Length;
}

// The count itself, on the linked driver: one reference per running
// controller, whatever number of Starts it gets, and without the protocol
// the event of the reset group is made and closed.
TEST(ResetRegistration, OneReferencePerRunningController) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(PlatformModel());
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 1u);
  EXPECT_NE(gResetEvent, nullptr);
  EXPECT_EQ(ListLength(&gResetReferenceList), 1u);
  // A later Start of the same controller takes none.
  ASSERT_EQ(rig.binding()->Start(rig.binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 1u);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 0u);
  EXPECT_EQ(gResetEvent, nullptr);
  EXPECT_EQ(rig.env.events().GroupMembers(RESET_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(rig.Clean());
}

}  // namespace
}  // namespace platformtest
