/*
 * Checks which notifications run, and in what order, as a boot sequence moves through its stages
 * and as the system resets. Callbacks registered with the firmware environment append a name to a
 * list owned by the fixture, which they reach through a file-level pointer set in SetUp. Tests
 * join the event groups first, then drive the stages, then compare the list with the expected
 * names. A name missing from the list matters as much as its order, since some tests prove that a
 * group stayed silent.
 */
#include "host/boot_sequence.h"

#include <gtest/gtest.h>

#include <string>

#include "efi/event_groups.h"
#include "host/environment.h"
#include "host/components/reset_notification.h"
#include "nvmebus/platform_protocols.h"

namespace host {
namespace {

// Each notification appends its context (a name) to this list.
std::vector<std::string> *g_fired = nullptr;
VOID EFIAPI Note(EFI_EVENT, VOID *context) noexcept { g_fired->push_back(static_cast<const char *>(context)); }
VOID EFIAPI NoteReset(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) noexcept { g_fired->push_back("reset notify"); }
// An image that does nothing, so the walk has an image to exit boot services for.
EFI_STATUS EFIAPI IdleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) noexcept { return EFI_SUCCESS; }

class BootSequenceTest : public ::testing::Test {
 protected:
  // The pointer is set before the image starts, so it is valid before any test can register or
  // signal a callback.
  void SetUp() override {
    g_fired = &fired;
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(env.StartLinkedDriver(IdleEntry, &image), EFI_SUCCESS);
  }
  void TearDown() override { g_fired = nullptr; }

  // The name is kept as the event's context pointer and read only when the event fires, so it must
  // outlive the event. String literals do.
  void Join(const EFI_GUID &group, const char *name) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, name, &group, &event), EFI_SUCCESS);
  }
  void WatchHandoff() {
    EFI_EVENT event = nullptr;
    // CreateEvent takes a non-const context, unlike CreateEventEx, hence the cast. Note only reads
    // the text.
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, const_cast<char *>("handoff"), &event),
              EFI_SUCCESS);
    void *registration = nullptr;
    // Installing the trigger protocol signals this event, so the handoff is seen through a
    // protocol notification and not through an event group.
    ASSERT_EQ(bs->RegisterProtocolNotify(&HANDOFF_TRIGGER_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  }
  // Joins the legacy boot and reset groups too, so a stage that signals one unexpectedly shows up
  // as an extra name.
  void JoinAll() {
    Join(EFI_END_OF_DXE_EVENT_GROUP_GUID, "end of dxe");
    WatchHandoff();
    Join(EFI_EVENT_GROUP_READY_TO_BOOT, "ready to boot");
    Join(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "exit boot services");
    Join(EFI_EVENT_LEGACY_BOOT_GUID, "legacy boot");
    Join(RESET_EVENT_GROUP_GUID, "reset group");
  }

  std::vector<std::string> fired;
  FirmwareEnvironment env;
  // Initialised from env, so it must stay declared after it.
  EFI_BOOT_SERVICES *bs = env.BootServices();
};

TEST_F(BootSequenceTest, WalkSignalsEachStageInOrder) {
  JoinAll();
  constexpr EFI_GUID kVendor = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  const uint8_t one = 1;
  // The attributes leave out runtime access, which is what makes the variable disappear once boot
  // services end.
  env.variables().Set(u"BootOnly", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, &one, 1);
  BootSequence boot(env);
  ASSERT_EQ(boot.WalkTo(BootStage::kReset), EFI_SUCCESS);
  // The reset comes after ExitBootServices: the reset group no longer runs.
  EXPECT_EQ(fired, (std::vector<std::string>{"end of dxe", "handoff", "ready to boot", "exit boot services"}));
  EXPECT_EQ(boot.stages_run(),
            (std::vector<BootStage>{BootStage::kEndOfDxe, BootStage::kHandoff, BootStage::kReadyToBoot,
                                    BootStage::kExitBootServices, BootStage::kReset}));
  EXPECT_TRUE(env.boot_services_exited());
  ASSERT_EQ(env.resets().size(), 1u);
  EXPECT_EQ(env.resets()[0].type, EfiResetCold);
  UINT8 value = 0;
  // The size matches the one stored byte, so a variable that was still there would be read
  // successfully and fail the check.
  UINTN size = 1;
  EXPECT_EQ(env.RuntimeServices()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, &value), EFI_NOT_FOUND)
      << "boot-time variables are gone after ExitBootServices";
}

TEST_F(BootSequenceTest, WalkToStopsAtTheStageAndGoesOnFromThere) {
  JoinAll();
  BootSequence boot(env);
  ASSERT_EQ(boot.WalkTo(BootStage::kHandoff), EFI_SUCCESS);
  EXPECT_EQ(fired, (std::vector<std::string>{"end of dxe", "handoff"}));
  EXPECT_EQ(boot.InstallHandoffTrigger(), EFI_ALREADY_STARTED) << "the trigger is installed once";
  // Clearing the list means the next comparison shows only what the second walk adds: the two
  // stages before it are not run again.
  fired.clear();
  ASSERT_EQ(boot.WalkTo(BootStage::kLegacyBoot), EFI_SUCCESS);
  EXPECT_EQ(fired, (std::vector<std::string>{"ready to boot", "legacy boot"}));
  // The walk to legacy boot does not pass through ExitBootServices.
  EXPECT_FALSE(env.boot_services_exited());
}

TEST_F(BootSequenceTest, ResetRunsNotificationsThenTheGroupAndReturns) {
  Join(RESET_EVENT_GROUP_GUID, "reset group");
  ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(bs), EFI_SUCCESS);
  ASSERT_EQ(notify.protocol()->RegisterResetNotify(notify.protocol(), NoteReset), EFI_SUCCESS);
  BootSequence boot(env);
  boot.Reset(EfiResetWarm);
  EXPECT_EQ(fired, (std::vector<std::string>{"reset notify", "reset group"}));
  EXPECT_EQ(notify.resets(), 1u);
  ASSERT_EQ(env.resets().size(), 1u);
  EXPECT_EQ(env.resets()[0].type, EfiResetWarm);

  // Without the notification component only the group runs.
  ASSERT_EQ(notify.Uninstall(), EFI_SUCCESS);
  fired.clear();
  // Calls the runtime service directly, so the group is shown to run without BootSequence::Reset
  // being involved.
  env.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ(fired, (std::vector<std::string>{"reset group"}));
}

// After ExitBootServices the notifications and the group belong to nobody:
// the reset is recorded and returns without calling either.
TEST_F(BootSequenceTest, ResetAfterExitBootServicesRunsNoNotification) {
  Join(RESET_EVENT_GROUP_GUID, "reset group");
  ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(bs), EFI_SUCCESS);
  ASSERT_EQ(notify.protocol()->RegisterResetNotify(notify.protocol(), NoteReset), EFI_SUCCESS);
  BootSequence boot(env);
  // Goes straight to this step without walking the earlier stages. Only the reset group and the
  // reset notification can write to the list here, so an empty list proves that neither ran.
  ASSERT_EQ(boot.ExitBootServices(), EFI_SUCCESS);
  boot.Reset(EfiResetCold);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(notify.resets(), 0u);
  ASSERT_EQ(env.resets().size(), 1u);
}

}  // namespace
}  // namespace host
