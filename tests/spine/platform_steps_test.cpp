// The platform steps of a first Start: the controller start hook, the
// security hooks, the started marker; the PCD setting the driver reads.
#include <gtest/gtest.h>

#include <vector>

#include "driver/driver.h"
#include "host/platform/component.h"
#include "host/platform/hooks.h"
#include "host/platform/pcd.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

using PlatformStepsTest = SpineTest;

struct HookCase {
  const char *name;
  bool start_hook;
  UINT8 flag;
  bool password_hook;
  EFI_STATUS password_result;
  bool tcg_hook;
  std::vector<unsigned> start_slots;     // slots of the start hook, in order
  size_t password_calls;
  size_t tcg_calls;
};

class HookOrderTest : public ::testing::TestWithParam<std::tuple<DriverKind, HookCase>> {};

TEST_P(HookOrderTest, CallsTheHooksInOrderWithTheRecordAndMode2) {
  const auto &[kind, c] = GetParam();
  std::string why;
  if (kind == DriverKind::kImage && !ImageAvailable(&why)) GTEST_SKIP() << why;
  DriverRig rig(kind);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::ControllerStartHookComponent start_hook;
  host::PasswordSecurityHookComponent password;
  host::TcgSecurityHookComponent tcg;
  start_hook.SetFlag(c.flag);
  password.SetResult(0, c.password_result);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  if (c.start_hook) {
    ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
  }
  if (c.password_hook) {
    ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
  }
  if (c.tcg_hook) {
    ASSERT_EQ(tcg.Install(bs), EFI_SUCCESS);
  }
  host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);

  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(start_hook.SlotOrder(), c.start_slots);
  EXPECT_EQ(password.CountCalls(0), c.password_calls);
  EXPECT_EQ(tcg.CountCalls(0), c.tcg_calls);
  for (const auto *calls : {&start_hook.calls(), &password.calls(), &tcg.calls()}) {
    for (const host::HookCall &call : *calls) {
      EXPECT_EQ(call.controller, record);
      EXPECT_EQ(call.mode, 2u);
    }
  }

  // A second Start of the same controller calls no hook again.
  ASSERT_EQ(rig.binding()->Start(rig.binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(start_hook.calls().size(), c.start_slots.size());
  EXPECT_EQ(password.calls().size(), c.password_calls);
  EXPECT_EQ(tcg.calls().size(), c.tcg_calls);
  EXPECT_TRUE(rig.Clean());
}

const HookCase kHookCases[] = {
    {"NoHooks", false, 0, false, EFI_SUCCESS, false, {}, 0, 0},
    {"StartHookFlagClear", true, 0, false, EFI_SUCCESS, false, {2}, 0, 0},
    {"StartHookFlagSet", true, 1, false, EFI_SUCCESS, false, {2, 0}, 0, 0},
    {"PasswordHookTakesTheController", false, 0, true, EFI_SUCCESS, true, {}, 1, 0},
    {"PasswordHookFailsTcgHookCalled", false, 0, true, EFI_DEVICE_ERROR, true, {}, 1, 1},
    {"OnlyTcgHook", false, 0, false, EFI_SUCCESS, true, {}, 0, 1},
    {"AllHooks", true, 1, true, EFI_UNSUPPORTED, true, {2, 0}, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Drivers, HookOrderTest, ::testing::Combine(BothDrivers(), ::testing::ValuesIn(kHookCases)),
                         [](const auto &info) {
                           return DriverKindName({std::get<0>(info.param), info.index}) +
                                  std::get<1>(info.param).name;
                         });

void EFIAPI CountSignal(EFI_EVENT, void *context) noexcept { ++*static_cast<int *>(context); }

// Listeners of the started marker hear of every first Start, also when
// the marker was already on the handle (it is uninstalled and installed
// again).
TEST_P(PlatformStepsTest, StartedMarkerIsInstalledAgainAndNotifiesEachTime) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  int signals = 0;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&CONTROLLER_STARTED_MARKER_GUID, event, &registration), EFI_SUCCESS);

  host::PciFunctionRecord *fresh = rig().AddController(ModelWithNamespaces({1}));
  host::PciFunctionRecord *marked = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(marked, nullptr);
  EFI_HANDLE marked_handle = marked->handle();
  ASSERT_EQ(host::InstallMarker(bs, &marked_handle, CONTROLLER_STARTED_MARKER_GUID), EFI_SUCCESS);
  ASSERT_EQ(signals, 1);

  ASSERT_EQ(rig().Connect(fresh->handle()), EFI_SUCCESS);
  EXPECT_EQ(signals, 2);
  ASSERT_EQ(rig().Connect(marked->handle()), EFI_SUCCESS);
  EXPECT_EQ(signals, 3);
  EXPECT_TRUE(rig().env.handles().HasProtocol(marked->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_EQ(rig().env.handles().HandlesWith(CONTROLLER_STARTED_MARKER_GUID).size(), 2u);

  // A Start that finds the command executor installed does no platform step.
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fresh->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, PlatformStepsTest, BothDrivers(), DriverKindName);

// The platform setting behind token 753, read through the linked driver.
TEST(PlatformSetting, WithoutPcdTheDriverTakesItsOwnTcgActionsAndLooksAgainNextTime) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EXPECT_EQ(NvmeGetPcdProtocol(), nullptr);
  EXPECT_EQ(NvmePlatformTakesTcgActions(), FALSE);
  EXPECT_EQ(NvmeGetPcdProtocol(), nullptr);

  host::PcdComponent pcd;
  pcd.SetBool(753, true);
  ASSERT_EQ(pcd.Install(rig.env.BootServices()), EFI_SUCCESS);
  EXPECT_EQ(NvmeGetPcdProtocol(), pcd.protocol());
  EXPECT_EQ(NvmePlatformTakesTcgActions(), TRUE);
  EXPECT_EQ(pcd.CountGetBool(753), 1u);
  pcd.SetBool(753, false);
  EXPECT_EQ(NvmePlatformTakesTcgActions(), FALSE);
  EXPECT_EQ(pcd.CountGetBool(753), 2u);
}

}  // namespace
}  // namespace spinetest
