// The platform steps of a first Start: the controller start hook, the
// security hooks, the started marker; the PCD setting the driver reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "efi/event_groups.h"
#include "host/components/component.h"
#include "host/components/hooks.h"
#include "host/components/pcd.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

using PlatformStepsTest = SpineTest;

// One row gives the set-up (which hooks are installed and how they answer) and the calls expected
// from the first Start. The same expected counts are checked again after a second Start, so they
// are totals and not counts per Start.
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

using HookOrderTest = SpineCaseTest<HookCase>;

// The hooks are installed before the controller is connected, because the first Start is what
// calls them. Each component records its calls, and the test compares those records with the row.
TEST_P(HookOrderTest, CallsTheHooksInOrderWithTheRecordAndMode2) {
  const HookCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::ControllerStartHookComponent start_hook;
  host::PasswordSecurityHookComponent password;
  host::TcgSecurityHookComponent tcg;
  start_hook.SetFlag(c.flag);
  // Set whether or not the hook is installed. In rows without a password hook the result is never
  // asked for.
  password.SetResult(0, c.password_result);
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  if (c.start_hook) {
    ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
  }
  if (c.password_hook) {
    ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
  }
  if (c.tcg_hook) {
    ASSERT_EQ(tcg.Install(bs), EFI_SUCCESS);
  }
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  // Compares the sequence and not just the set: with the flag at 1, slot 2 must come before slot
  // 0.
  EXPECT_EQ(start_hook.SlotOrder(), c.start_slots);
  EXPECT_EQ(password.CountCalls(0), c.password_calls);
  EXPECT_EQ(tcg.CountCalls(0), c.tcg_calls);
  // A hook that was not installed has an empty list, so it adds no checks here. In the NoHooks row
  // the inner loop never runs.
  for (const auto *calls : {&start_hook.calls(), &password.calls(), &tcg.calls()}) {
    for (const host::HookCall &call : *calls) {
      // The hooks are handed the driver's own record for the controller, not its EFI handle.
      EXPECT_EQ(call.controller, record);
      EXPECT_EQ(call.mode, 2u);
    }
  }

  // A second Start of the same controller calls no hook again.
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), nullptr), EFI_SUCCESS);
  // The whole lists are measured here, so a call that CountCalls(0) left out above would show up
  // as well.
  EXPECT_EQ(start_hook.calls().size(), c.start_slots.size());
  EXPECT_EQ(password.calls().size(), c.password_calls);
  EXPECT_EQ(tcg.calls().size(), c.tcg_calls);
  // The hooks live in this scope, the rig beyond it: the controller is
  // taken down while the hooks its teardown tells are still there.
  EXPECT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// The start hook's calls depend only on its own flag. The TCG hook is called when the password
// hook is missing or returns an error: EFI_SUCCESS gives 1 and 0 calls, while EFI_DEVICE_ERROR or
// EFI_UNSUPPORTED gives 1 and 1.
const HookCase kHookCases[] = {
    {"NoHooks", false, 0, false, EFI_SUCCESS, false, {}, 0, 0},
    {"StartHookFlagClear", true, 0, false, EFI_SUCCESS, false, {2}, 0, 0},
    {"StartHookFlagSet", true, 1, false, EFI_SUCCESS, false, {2, 0}, 0, 0},
    {"PasswordHookTakesTheController", false, 0, true, EFI_SUCCESS, true, {}, 1, 0},
    {"PasswordHookFailsTcgHookCalled", false, 0, true, EFI_DEVICE_ERROR, true, {}, 1, 1},
    {"OnlyTcgHook", false, 0, false, EFI_SUCCESS, true, {}, 0, 1},
    {"AllHooks", true, 1, true, EFI_UNSUPPORTED, true, {2, 0}, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Drivers, HookOrderTest, BothDriversWith(kHookCases), nvmetest::CaseName());

// The context is the test's own int, so the event has to be closed before that variable goes out
// of scope.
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
  // Registered before any marker exists, so the count starts with the marker the test installs
  // itself below, which makes it 1.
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
  // Exactly one more than before: taking the old marker off gives no signal, only the new
  // installation does.
  EXPECT_EQ(signals, 3);
  EXPECT_TRUE(rig().env.handles().HasProtocol(marked->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_EQ(rig().env.handles().HandlesWith(CONTROLLER_STARTED_MARKER_GUID).size(), 2u);

  // A Start that finds the command executor installed does no platform step.
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fresh->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(signals, 3);
  // Ends the notification while `signals` is still alive; the fixture's rig outlasts this body.
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// Refusals of the started marker's removal or installation, as the firmware
// would give them; every other call goes through.
struct MarkerRefusals {
  // The real services, which the replacements call for whatever they do not refuse. They must be
  // set before a patched service is used.
  EFI_INSTALL_PROTOCOL_INTERFACE install = nullptr;
  EFI_UNINSTALL_PROTOCOL_INTERFACE uninstall = nullptr;
  // EFI_SUCCESS in either status means that step is not refused.
  EFI_STATUS install_status = EFI_SUCCESS;
  EFI_STATUS uninstall_status = EFI_SUCCESS;
  size_t install_attempts = 0;
};
// A global because boot services are plain functions with no context argument through which to
// pass this state.
MarkerRefusals g_marker;

// Compares the GUID's bytes and not its address, since a caller may pass a copy of its own.
bool IsStartedMarker(const EFI_GUID *guid) {
  return guid != nullptr && std::memcmp(guid, &CONTROLLER_STARTED_MARKER_GUID, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS EFIAPI RefusingInstall(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                  VOID *Interface) noexcept {
  if (IsStartedMarker(Protocol)) {
    // Counted before the refusal, so a refused attempt still counts as 1, and 0 means that Start
    // never got as far as installing.
    ++g_marker.install_attempts;
    if (EFI_ERROR(g_marker.install_status)) return g_marker.install_status;
  }
  return g_marker.install(Handle, Protocol, Type, Interface);
}

EFI_STATUS EFIAPI RefusingUninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) noexcept {
  if (IsStartedMarker(Protocol) && EFI_ERROR(g_marker.uninstall_status)) return g_marker.uninstall_status;
  return g_marker.uninstall(Handle, Protocol, Interface);
}

struct MarkerCase {
  const char *name;
  bool marker_present;
  EFI_STATUS uninstall_status;
  EFI_STATUS install_status;
  size_t install_attempts;
  bool marker_after;
};

using StartedMarkerRefusalTest = SpineCaseTest<MarkerCase>;

// A refused marker step ends Start with that status after the hooks ran;
// what Start did stays, and a later disconnect takes it down.
TEST_P(StartedMarkerRefusalTest, EndsStartWithTheRefusalAfterTheHooks) {
  const MarkerCase &c = param();
  // The hook outlives the rig: the driver keeps the interface it located.
  host::ControllerStartHookComponent start_hook;
  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  EFI_HANDLE handle = fn->handle();
  if (c.marker_present) {
    // Done before the services are patched, so this installation is neither counted nor refused.
    ASSERT_EQ(host::InstallMarker(bs, &handle, CONTROLLER_STARTED_MARKER_GUID), EFI_SUCCESS);
  }
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig.binding();
  EFI_STATUS status;
  {
    MemberPatch<EFI_INSTALL_PROTOCOL_INTERFACE> install(&bs->InstallProtocolInterface, RefusingInstall);
    MemberPatch<EFI_UNINSTALL_PROTOCOL_INTERFACE> uninstall(&bs->UninstallProtocolInterface, RefusingUninstall);
    // The fields are filled by position, with the install status before the uninstall status, the
    // reverse of their order in MarkerCase.
    g_marker = MarkerRefusals{install.original(), uninstall.original(), c.install_status, c.uninstall_status, 0};
    // Start is called directly, so the status checked is the one it returned itself.
    status = binding->Start(binding, fn->handle(), nullptr);
  }
  // A refused removal comes first and decides the status; otherwise the refused installation does.
  EXPECT_EQ(status, EFI_ERROR(c.uninstall_status) ? c.uninstall_status : c.install_status);
  EXPECT_EQ(g_marker.install_attempts, c.install_attempts);
  EXPECT_EQ(rig.env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID), c.marker_after);
  // The hook's flag is left alone here, so slot 2 is the only one called, as in the
  // StartHookFlagClear row.
  EXPECT_EQ(start_hook.SlotOrder(), std::vector<unsigned>{2}) << "the hooks come before the marker";
  EXPECT_NE(rig.Record(fn->handle()), nullptr);
  EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  EXPECT_EQ(rig.Namespaces(fn->handle()).size(), 1u);

  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig.Record(fn->handle()), nullptr);
  EXPECT_TRUE(rig.env.handles().ManagingAgents(fn->handle()).empty());
  EXPECT_TRUE(rig.Clean());
}

// RemovalRefused stops before any installation, so the old marker stays. ReinstallRefused has
// already removed it when the installation is refused, so the handle ends up without one.
const MarkerCase kMarkerCases[] = {
    {"InstallRefused", false, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1, false},
    {"RemovalRefused", true, EFI_ACCESS_DENIED, EFI_SUCCESS, 0, true},
    {"ReinstallRefused", true, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Drivers, StartedMarkerRefusalTest,
                         BothDriversWith(kMarkerCases), nvmetest::CaseName());

INSTANTIATE_TEST_SUITE_P(Drivers, PlatformStepsTest, BothDrivers(), nvmetest::CaseName());

enum class FirstStartFault { kAllocation, kMap };

struct OnceCase {
  const char *name;
  FirstStartFault fault;
};

using PlatformStepsOnceTest = SpineCaseTest<OnceCase>;

// Whatever the first Start of a controller lost to one failed allocation or
// Map, the Start after it completes the controller and the platform steps
// have run exactly once for it: no hook is called a second time.
TEST_P(PlatformStepsOnceTest, ALaterStartAfterAFailedOneCallsNoHookAgain) {
  const OnceCase &c = param();
  bool finished = false;
  for (uint64_t n = 1; n <= 400 && !finished; ++n) {
    SCOPED_TRACE((c.fault == FirstStartFault::kAllocation ? "allocation " : "Map call ") + std::to_string(n));
    // The hooks outlive the rig: the driver keeps the interfaces it located.
    host::ControllerStartHookComponent start_hook;
    host::PasswordSecurityHookComponent password;
    DriverRig rig(kind());
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    EFI_BOOT_SERVICES *bs = rig.env.BootServices();
    ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
    ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
    host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
    ASSERT_NE(fn, nullptr);
    rig.env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    host::Memory &memory = rig.env.memory();
    sim::PciFunction &function = fn->function();
    const uint64_t maps_before = function.map_calls();
    if (c.fault == FirstStartFault::kAllocation) {
      memory.FailNthAllocation(n);
    } else {
      function.map_faults().fail_call = maps_before + n;
    }
    EFI_DRIVER_BINDING_PROTOCOL *binding = rig.binding();
    (void)binding->Start(binding, fn->handle(), nullptr);
    finished = c.fault == FirstStartFault::kAllocation ? memory.counters().injected_failures == 0
                                                       : function.map_calls() < maps_before + n;
    memory.ClearFaultInjection();
    function.map_faults().fail_call = 0;

    EXPECT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_SUCCESS);
    EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
    EXPECT_EQ(start_hook.CountCalls(2), 1u);
    EXPECT_EQ(password.CountCalls(0), 1u);
    EXPECT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
    EXPECT_TRUE(rig.Clean());
  }
  EXPECT_TRUE(finished) << "a Start made more than 400 of them";
}

const OnceCase kOnceCases[] = {
    {"Allocations", FirstStartFault::kAllocation},
    {"Maps", FirstStartFault::kMap},
};

INSTANTIATE_TEST_SUITE_P(Drivers, PlatformStepsOnceTest, BothDriversWith(kOnceCases), nvmetest::CaseName());

// The platform setting behind token 753, read through the linked driver.
TEST(PlatformSetting, WithoutPcdTheDriverTakesItsOwnTcgActionsAndLooksAgainNextTime) {
  // Uses the linked driver because the test calls the driver's functions directly.
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EXPECT_EQ(NvmeGetPcdProtocol(), nullptr);
  EXPECT_EQ(NvmePlatformTakesTcgActions(), FALSE);
  EXPECT_EQ(NvmeGetPcdProtocol(), nullptr);

  host::PcdComponent pcd;
  pcd.SetBool(753, true);
  ASSERT_EQ(pcd.Install(rig.env.BootServices()), EFI_SUCCESS);
  // The earlier misses must not have been remembered, or this lookup would still give null.
  EXPECT_EQ(NvmeGetPcdProtocol(), pcd.protocol());
  EXPECT_EQ(NvmePlatformTakesTcgActions(), TRUE);
  EXPECT_EQ(pcd.CountGetBool(753), 1u);
  pcd.SetBool(753, false);
  EXPECT_EQ(NvmePlatformTakesTcgActions(), FALSE);
  // The setting is read anew on each question: the answer follows the change to false, and the
  // count goes from 1 to 2.
  EXPECT_EQ(pcd.CountGetBool(753), 2u);
}

}  // namespace
}  // namespace spinetest
