// The driver's own ready-to-boot event of the security actions: made by
// the first Start whose controller no security hook took, once for the
// whole driver, only when the platform's token 753 is FALSE; a refused
// creation ends that Start.
#include <gtest/gtest.h>

#include "efi/event_groups.h"
#include "host/components/hooks.h"
#include "host/components/pcd.h"
#include "nvmebus/driver_protocols.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/security_commands.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

// Each test makes its rig after the components it installs, which the
// driver keeps and must outlive.
class ReadyToBootEventTest : public ::testing::TestWithParam<spinetest::DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

host::PciFunctionRecord *AddOpal(spinetest::DriverRig &rig) {
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  EXPECT_TRUE(sim::nvme::ApplySecurityPersonality("opal-ata", &config));
  return rig.AddController(config);
}

TEST_P(ReadyToBootEventTest, OneEventForTheDriverRunsOnceForEveryController) {
  host::PcdComponent pcd;
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ASSERT_EQ(pcd.Install(rig.env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *first = AddOpal(rig);
  host::PciFunctionRecord *second = AddOpal(rig);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(rig.Connect(first->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(second->handle()), EFI_SUCCESS);
  // The second Start finds the event made and does not ask the platform.
  EXPECT_EQ(pcd.CountGetBool(753), 1u);

  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  for (host::PciFunctionRecord *fn : {first, second}) {
    const auto &commands = fn->nvme()->security().commands();
    // One run of the actions: one discovery, one status read, one of each action.
    EXPECT_EQ(Count(commands, kLevel0Discovery), 1u) << Describe(commands);
    EXPECT_EQ(Count(commands, kAtaStatus), 1u) << Describe(commands);
    EXPECT_EQ(Count(commands, kBlockSid), 1u) << Describe(commands);
    EXPECT_EQ(Count(commands, kFreezeLock), 1u) << Describe(commands);
  }
  EXPECT_TRUE(rig.Clean());
}

TEST_P(ReadyToBootEventTest, AHookThatTakesTheControllerLeavesThePlatformUnasked) {
  host::PcdComponent pcd;
  host::PasswordSecurityHookComponent password;
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ASSERT_EQ(pcd.Install(rig.env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(password.Install(rig.env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddOpal(rig);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(password.CountCalls(0), 1u);
  EXPECT_EQ(pcd.CountGetBool(753), 0u);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(fn->nvme()->security().commands().empty()) << Describe(fn->nvme()->security().commands());
  EXPECT_TRUE(rig.Clean());
}

EFI_STATUS EFIAPI RefusedCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                       EFI_EVENT *) noexcept {
  return EFI_OUT_OF_RESOURCES;
}

TEST_P(ReadyToBootEventTest, ARefusedEventEndsStartBeforeTheStartedMarker) {
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddOpal(rig);
  ASSERT_NE(fn, nullptr);
  EFI_STATUS status;
  {
    EFI_BOOT_SERVICES *bs = rig.env.BootServices();
    spinetest::MemberPatch<EFI_CREATE_EVENT_EX> refuse(&bs->CreateEventEx, RefusedCreateEventEx);
    status = rig.binding()->Start(rig.binding(), fn->handle(), nullptr);
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  EXPECT_FALSE(rig.env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  // No event was made, so ready to boot sends nothing.
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(fn->nvme()->security().commands().empty()) << Describe(fn->nvme()->security().commands());
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReadyToBootEventTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
