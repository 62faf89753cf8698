// The boot-time security work over a controller's life in one boot: ready
// to boot signalled again after a controller arrived (a boot option that
// failed), a drive disconnected and connected again, a first Start that
// finds no namespace, a controller without any namespace, a drive that
// never completes its TPer reset, namespaces that go while platform
// components can reach the cached discovery record, and security hooks
// that take one controller and refuse another. Proven by what each drive
// recorded, on both driver forms.
#include <gtest/gtest.h>

#include <vector>

#include "efi/event_groups.h"
#include "host/components/hooks.h"
#include "host/components/presence.h"
#include "nvme/opcodes.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/tcg_discovery.h"
#include "sim/nvme/faults.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/security_commands.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

constexpr char16_t kMorName[] = u"MemoryOverwriteRequestControl";

host::PciFunctionRecord *AddDrive(spinetest::DriverRig &rig, const char *personality,
                                  std::vector<uint32_t> nsids = {1}) {
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces(std::move(nsids));
  EXPECT_TRUE(sim::nvme::ApplySecurityPersonality(personality, &config)) << personality;
  return rig.AddController(config);
}

const std::vector<sim::nvme::SecurityCommand> &Commands(host::PciFunctionRecord *fn) {
  return fn->nvme()->security().commands();
}

void RequestMemoryOverwrite(spinetest::DriverRig &rig) {
  rig.env.variables().Set(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID, 0x7, std::vector<uint8_t>{0x01});
}

// Each test makes its rig after the components it installs, which the
// driver keeps and must outlive.
class SecurityLifecycleTest : public ::testing::TestWithParam<spinetest::DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// The first boot option failed; the boot manager connected another
// controller and signals ready to boot again before the next option.
TEST_P(SecurityLifecycleTest, AControllerConnectedAfterReadyToBootIsProtectedAtTheNextSignal) {
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *first = AddDrive(rig, "opal-ata");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(rig.Connect(first->handle()), EFI_SUCCESS);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  const size_t first_after_signal = Commands(first).size();
  EXPECT_EQ(Count(Commands(first), kBlockSid), 1u) << Describe(Commands(first));
  EXPECT_EQ(Count(Commands(first), kFreezeLock), 1u) << Describe(Commands(first));

  host::PciFunctionRecord *late = AddDrive(rig, "opal-ata");
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(rig.Connect(late->handle()), EFI_SUCCESS);
  EXPECT_TRUE(Commands(late).empty()) << Describe(Commands(late));
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(late), kBlockSid), 1u) << Describe(Commands(late));
  EXPECT_EQ(Count(Commands(late), kFreezeLock), 1u) << Describe(Commands(late));
  EXPECT_TRUE(late->nvme()->security().state().sid_blocked);
  EXPECT_TRUE(late->nvme()->security().state().ata_frozen);
  // The controller served at the first signal is not asked again.
  EXPECT_EQ(Commands(first).size(), first_after_signal) << Describe(Commands(first), first_after_signal);

  // A third signal finds both served.
  const size_t late_after_signal = Commands(late).size();
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Commands(first).size(), first_after_signal);
  EXPECT_EQ(Commands(late).size(), late_after_signal);
  EXPECT_TRUE(rig.Clean());
}

// A drive disconnected and connected again is the same drive: no second
// TPer reset (which would lock again what the platform unlocked since).
// Its ready-to-boot actions are looked at again, and a drive still
// blocked and frozen gets neither command twice.
TEST_P(SecurityLifecycleTest, AReconnectedDriveIsResetOncePerBootAndServedByItsState) {
  spinetest::DriverRig rig(GetParam());
  RequestMemoryOverwrite(rig);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddDrive(rig, "opal-enabled");
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(fn->nvme()->security().state().tper_resets, 1u) << Describe(Commands(fn));
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(Count(Commands(fn), kTperReset), 1u) << Describe(Commands(fn));
  EXPECT_EQ(fn->nvme()->security().state().tper_resets, 1u);

  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 1u) << Describe(Commands(fn));
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 1u) << Describe(Commands(fn));
  EXPECT_EQ(Count(Commands(fn), kTperReset), 1u) << Describe(Commands(fn));
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 1u) << Describe(Commands(fn));
  EXPECT_TRUE(rig.Clean());
}

// A drive that takes the controller reset of a reconnect for the hardware
// reset that ends a Block SID (the driver sends it with that flag) would
// reach the operating system with its SID open: the next ready to boot
// blocks it again, and once only.
TEST_P(SecurityLifecycleTest, ADriveWhoseBlockEndedAtTheReconnectIsBlockedAgain) {
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality("opal-enabled", &config));
  config.security.controller_reset_clears_block_sid = true;
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  ASSERT_EQ(Count(Commands(fn), kBlockSid), 1u) << Describe(Commands(fn));
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(fn->nvme()->security().state().sid_blocked);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 2u) << Describe(Commands(fn));
  EXPECT_TRUE(fn->nvme()->security().state().sid_blocked);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 2u) << Describe(Commands(fn));
  EXPECT_TRUE(rig.Clean());
}

// The first Start names a namespace the controller does not have: the
// memory-overwrite reset is still carried out then, through the
// controller, and the later full Start does not repeat it.
TEST_P(SecurityLifecycleTest, TheMemoryOverwriteResetNeedsNoNamespace) {
  spinetest::DriverRig rig(GetParam());
  RequestMemoryOverwrite(rig);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddDrive(rig, "opal-enabled");
  ASSERT_NE(fn, nullptr);
  spinetest::OneNodePath missing = spinetest::NamespaceNodePath(9);
  ASSERT_EQ(rig.Connect(fn->handle(), missing.path()), EFI_SUCCESS);
  EXPECT_TRUE(rig.Namespaces(fn->handle()).empty());
  EXPECT_EQ(Count(Commands(fn), kTperReset), 1u) << Describe(Commands(fn));
  EXPECT_EQ(fn->nvme()->security().state().tper_resets, 1u);

  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig.Namespaces(fn->handle()).size(), 1u);
  EXPECT_EQ(Count(Commands(fn), kTperReset), 1u) << Describe(Commands(fn));
  EXPECT_TRUE(rig.Clean());
}

// FREEZE LOCK and Block SID concern the drive: a controller without an
// active namespace gets them too.
TEST_P(SecurityLifecycleTest, AControllerWithoutANamespaceGetsItsActions) {
  spinetest::DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddDrive(rig, "opal-ata", {});
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_TRUE(rig.Namespaces(fn->handle()).empty());
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Count(Commands(fn), kFreezeLock), 1u) << Describe(Commands(fn));
  EXPECT_EQ(Count(Commands(fn), kBlockSid), 1u) << Describe(Commands(fn));
  EXPECT_TRUE(fn->nvme()->security().state().ata_frozen);
  EXPECT_TRUE(fn->nvme()->security().state().sid_blocked);
  // Without a namespace there is no interface for platform components.
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->TcgDiscovery, nullptr);
  EXPECT_EQ(record->TcgDiscovery->StorageSecurity, nullptr);
  EXPECT_TRUE(rig.Clean());
}

// A drive that never completes its TPer reset holds Start for the reset's
// limit of 10 seconds, not for ever; the controller is then brought up.
TEST_P(SecurityLifecycleTest, AnUnansweredTperResetEndsAtItsLimit) {
  spinetest::DriverRig rig(GetParam());
  RequestMemoryOverwrite(rig);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddDrive(rig, "opal-enabled");
  ASSERT_NE(fn, nullptr);
  fn->nvme()->InjectFault(sim::nvme::Fault::DropOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SECURITY_SEND));
  const uint64_t started_ns = rig.env.clock().NowNs();
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  const uint64_t waited_ns = rig.env.clock().NowNs() - started_ns;
  EXPECT_EQ(Count(Commands(fn), kTperReset), 1u) << Describe(Commands(fn));
  EXPECT_GE(waited_ns, 10'000'000'000u);
  EXPECT_LT(waited_ns, 60'000'000'000u);
  EXPECT_EQ(rig.Namespaces(fn->handle()).size(), 1u);
  EXPECT_TRUE(rig.Clean());
}

// Platform components reach the cached discovery record through the
// controller record: its interface field names a namespace that is there,
// or nothing, also while the controller is released.
TEST_P(SecurityLifecycleTest, TheDiscoveryRecordNeverNamesANamespaceThatWent) {
  host::PasswordSecurityHookComponent password;
  spinetest::DriverRig r(GetParam());
  ASSERT_EQ(r.Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = r.env.BootServices();
  password.SetResult(0, EFI_UNSUPPORTED);  // refuses: the driver does the work
  ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
  host::PciFunctionRecord *fn = AddDrive(r, "opal", {1, 2});
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(r.Connect(fn->handle()), EFI_SUCCESS);
  r.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  NVME_CONTROLLER_INFO *record = r.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->TcgDiscovery, nullptr);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = r.Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  EXPECT_EQ(record->TcgDiscovery->StorageSecurity, &namespaces[0]->StorageSecurity);

  // The first namespace goes: the record names the one left.
  ASSERT_EQ(bs->DisconnectController(fn->handle(), r.binding_handle(), namespaces[0]->ChildHandle), EFI_SUCCESS);
  namespaces = r.Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 1u);
  EXPECT_EQ(record->TcgDiscovery->StorageSecurity, &namespaces[0]->StorageSecurity);

  // The controller goes: the hook told of its release finds no interface.
  EFI_HANDLE handle = fn->handle();
  ASSERT_EQ(host::InstallMarker(bs, &handle, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
  bool told = false;
  password.SetAction([&](unsigned slot, NVME_CONTROLLER_INFO *controller, UINTN) {
    if (slot == 1) {
      told = true;
      EXPECT_EQ(controller, record);
      if (controller->TcgDiscovery == nullptr) {
        ADD_FAILURE() << "the discovery record went before the release hook";
      } else {
        EXPECT_EQ(controller->TcgDiscovery->StorageSecurity, nullptr);
      }
    }
    return EFI_SUCCESS;
  });
  ASSERT_EQ(r.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(told);
  EXPECT_TRUE(r.Clean());
}

// A security hook takes one controller and refuses the next: the driver
// leaves the first alone and serves the second in full.
TEST_P(SecurityLifecycleTest, AHookDecidesForEachControllerAlone) {
  host::PasswordSecurityHookComponent password;
  spinetest::DriverRig r(GetParam());
  ASSERT_EQ(r.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *taken = AddDrive(r, "opal-ata");
  host::PciFunctionRecord *refused = AddDrive(r, "opal-ata");
  ASSERT_NE(taken, nullptr);
  ASSERT_NE(refused, nullptr);
  password.SetAction([&](unsigned slot, NVME_CONTROLLER_INFO *controller, UINTN) {
    if (slot != 0) return EFI_SUCCESS;
    return controller->ControllerHandle == taken->handle() ? EFI_SUCCESS : EFI_UNSUPPORTED;
  });
  ASSERT_EQ(password.Install(r.env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(r.Connect(taken->handle()), EFI_SUCCESS);
  ASSERT_EQ(r.Connect(refused->handle()), EFI_SUCCESS);
  EXPECT_EQ(password.CountCalls(0), 2u);
  r.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(Commands(taken).empty()) << Describe(Commands(taken));
  EXPECT_EQ(Count(Commands(refused), kAtaStatus), 1u) << Describe(Commands(refused));
  EXPECT_EQ(Count(Commands(refused), kFreezeLock), 1u) << Describe(Commands(refused));
  EXPECT_EQ(Count(Commands(refused), kBlockSid), 1u) << Describe(Commands(refused));
  EXPECT_TRUE(r.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SecurityLifecycleTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
