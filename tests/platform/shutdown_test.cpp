// The shutdown at reset: the registration held while controllers are
// started, what every controller gets before the platform resets, and how
// long a controller may hold the reset back.
#include <gtest/gtest.h>

#include <memory>

#include "host/boot_sequence.h"
#include "host/components/reset_notification.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"
#include "nvmebus/globals.h"
#include "platform/platform.h"
#include "tests/platform/platform_rig.h"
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

// The reset waits for SHST = 10b at most RTD3E rounded up to milliseconds,
// or CAP.TO x 500 ms when RTD3E is below 1 ms; a controller that completes
// earlier lets it go at once.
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
  EXPECT_TRUE(rig().Clean());
}

const BudgetCase kBudgetCases[] = {
    {"Rtd3eZeroUsesCapTo", 0, 20, 0, true, 10000},
    {"Rtd3eBelowOneMsUsesCapTo", 999, 20, 0, true, 10000},
    {"Rtd3eOneMs", 1000, 20, 0, true, 1},
    {"Rtd3eRoundedUp", 1500, 20, 0, true, 2},
    {"Rtd3eThreeSeconds", 3000000, 20, 0, true, 3000},
    {"Rtd3eLargestRoundedUp", 0xFFFFFFFFu, 1, 4, false, 4},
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

// A controller that refuses the deletion of its submission queue gets no
// completion-queue deletion and no CC.SHN; the others are still shut down.
TEST_P(ShutdownTest, RejectedDeletionSkipsOnlyThatController) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *refusing = rig().AddController(PlatformModel());
  host::PciFunctionRecord *other = rig().AddController(PlatformModel());
  ASSERT_NE(refusing, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rig().Connect(refusing->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig().Connect(other->handle()), EFI_SUCCESS);
  refusing->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(
      sim::nvme::QueueKind::kAdmin, NVME_ADMIN_DELETE_IO_SQ, NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR));
  host::BootSequence boot(rig().env);
  boot.Reset();
  sim::nvme::Controller &model = *refusing->nvme();
  EXPECT_EQ(AdminCommands(model, NVME_ADMIN_DELETE_IO_SQ).size(), 1u);
  EXPECT_TRUE(AdminCommands(model, NVME_ADMIN_DELETE_IO_CQ).empty());
  EXPECT_TRUE(model.IoCqExists(1));
  EXPECT_EQ(NvmeCcShn(model.cc()), NVME_CC_SHN_NONE);
  EXPECT_TRUE(ShutDownNormally(*other->nvme()));
  EXPECT_TRUE(rig().Clean());
}

// One registration while any controller holds a reference: the first Start
// registers, the last release unregisters.
TEST_P(ShutdownTest, RegistrationFollowsTheReferenceCount) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *first = rig().AddController(PlatformModel());
  host::PciFunctionRecord *second = rig().AddController(PlatformModel());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(rig().Connect(first->handle()), EFI_SUCCESS);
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

// A controller whose bring-up fails took no reference, so its release
// drops none: the started controller keeps its shutdown at reset.
TEST_P(ShutdownTest, FailedStartDropsNoReference) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig().env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *started = rig().AddController(PlatformModel());
  host::PciFunctionRecord *failing = rig().AddController(PlatformModel());
  ASSERT_NE(started, nullptr);
  ASSERT_NE(failing, nullptr);
  ASSERT_EQ(rig().Connect(started->handle()), EFI_SUCCESS);
  failing->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_IDENTIFY,
                                                              NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, -1));
  EXPECT_TRUE(EFI_ERROR(rig().Connect(failing->handle())));
  EXPECT_EQ(notify.registered().size(), 1u);
  host::BootSequence boot(rig().env);
  boot.Reset();
  EXPECT_TRUE(ShutDownNormally(*started->nvme()));
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ShutdownTest, spinetest::BothDrivers(), spinetest::DriverKindName);

// The count itself, on the linked driver: a drop at 0 does nothing, and
// without the protocol the event of the reset group is made and closed.
TEST(ResetRegistration, EventGroupFallbackAndDropAtZero) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(PlatformModel());
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 1u);
  EXPECT_NE(gResetEvent, nullptr);
  // A later Start of the same controller takes one more reference.
  ASSERT_EQ(rig.binding()->Start(rig.binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 2u);
  NvmeRegisterResetShutdown(FALSE);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(gResetNotifyCount, 0u);
  EXPECT_EQ(gResetEvent, nullptr);
  NvmeRegisterResetShutdown(FALSE);
  EXPECT_EQ(gResetNotifyCount, 0u);
  EXPECT_EQ(gResetEvent, nullptr);
  EXPECT_TRUE(rig.Clean());
}

}  // namespace
}  // namespace platformtest
