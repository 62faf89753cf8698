// The entry point, through the firmware: what it installs, allocates,
// registers and reads, and that a failed set-up leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "efi/event_groups.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

constexpr char16_t kMorName[] = u"MemoryOverwriteRequestControl";

using EntryTest = SpineTest;

TEST_P(EntryTest, InstallsBindingAndComponentNameTogetherOnAHandleOfTheirOwn) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> bindings = rig().env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID);
  ASSERT_EQ(bindings.size(), 1u);
  EFI_HANDLE handle = bindings[0];
  EXPECT_NE(handle, rig().image());

  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->ImageHandle, rig().image());
  EXPECT_EQ(binding->DriverBindingHandle, handle);
  EXPECT_EQ(binding->Version, 1u);
  EXPECT_NE(binding->Supported, nullptr);
  EXPECT_NE(binding->Start, nullptr);
  EXPECT_NE(binding->Stop, nullptr);

  EFI_COMPONENT_NAME2_PROTOCOL *names = rig().names();
  ASSERT_NE(names, nullptr) << "component name 2 must share the binding's handle";
  EXPECT_STREQ(names->SupportedLanguages, "en-US");
  CHAR16 *name = nullptr;
  ASSERT_EQ(names->GetDriverName(names, "en-US", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Orlo NVMe BUS Driver");
  EXPECT_FALSE(rig().env.handles().HasProtocol(rig().image(), EFI_DRIVER_BINDING_PROTOCOL_GUID));

  // The End-of-DXE notification is registered and has not run.
  EXPECT_EQ(rig().env.events().GroupMembers(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  EXPECT_TRUE(rig().Clean());
}

TEST_P(EntryTest, SetsAsideTheHandoffMemory) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::LeakReport runtime = rig().env.memory().Leaks({EfiRuntimeServicesData});
  std::multiset<size_t> pools;
  for (const host::Allocation &a : runtime.allocations) {
    EXPECT_EQ(a.kind, host::AllocationKind::kPool);
    pools.insert(a.bytes);
  }
  EXPECT_EQ(pools, (std::multiset<size_t>{48, 4096, 4952}));
  host::LeakReport reserved = rig().env.memory().Leaks({EfiReservedMemoryType});
  ASSERT_EQ(reserved.allocations.size(), 1u);
  EXPECT_EQ(reserved.allocations[0].kind, host::AllocationKind::kPages);
  EXPECT_EQ(reserved.allocations[0].pages, 1u);
  EXPECT_TRUE(rig().env.memory().Leaks({EfiBootServicesData}).empty());
}

struct MorCase {
  const char *name;
  std::vector<uint8_t> data;  // empty: the variable is absent
  EFI_STATUS fail_get;        // EFI_SUCCESS: GetVariable is not made to fail
  EFI_STATUS get_status;      // what the driver's GetVariable answered
  uint8_t mor;                // gMorControl afterwards
};

using MemoryOverwriteTest = SpineCaseTest<MorCase>;

TEST_P(MemoryOverwriteTest, ReadsOneByteAndKeepsTheDefaultOtherwise) {
  const MorCase &c = param();
  if (!c.data.empty()) {
    rig().env.variables().Set(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID, 0x7, c.data);
  }
  if (c.fail_get != EFI_SUCCESS) rig().env.variables().FailGet(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID, c.fail_get);

  ASSERT_EQ(rig().Load(), EFI_SUCCESS) << "reading the variable never fails the entry point";
  ASSERT_EQ(rig().env.variables().CountGets(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID), 1u);
  const host::VariableCall *get = nullptr;
  for (const host::VariableCall &call : rig().env.variables().calls()) {
    if (call.name == kMorName) get = &call;
  }
  ASSERT_NE(get, nullptr);
  EXPECT_FALSE(get->attributes_given);
  EXPECT_EQ(get->size_in, 1u);
  EXPECT_EQ(get->status, c.get_status);
  // The image's globals are its own; the linked driver shows the value.
  if (kind() == DriverKind::kLinked) {
    EXPECT_EQ(gMorControl, c.mor);
  }
  EXPECT_NE(rig().binding(), nullptr);
}

const MorCase kMorCases[] = {
    {"Absent", {}, EFI_SUCCESS, EFI_NOT_FOUND, 0xFE},
    {"RequestSet", {0x01}, EFI_SUCCESS, EFI_SUCCESS, 0x01},
    {"RequestClear", {0x00}, EFI_SUCCESS, EFI_SUCCESS, 0x00},
    {"TwoBytesLong", {0x01, 0x00}, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, 0xFE},
    {"Unreadable", {0x01}, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0xFE},
};

INSTANTIATE_TEST_SUITE_P(Drivers, MemoryOverwriteTest,
                         BothDriversWith(kMorCases),
                         nvmetest::CaseName());

// The statically linked driver keeps the system table and its two service
// tables from the very entry call (the image's copies are its own).
TEST(LinkedEntry, KeepsTheSystemTableAndItsServiceTables) {
  DriverRig rig(DriverKind::kLinked);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(gRT, nullptr);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EXPECT_EQ(gST, rig.env.SystemTable());
  EXPECT_EQ(gBS, rig.env.BootServices());
  EXPECT_EQ(gRT, rig.env.RuntimeServices());
}

// Every allocation of the entry point failed in turn: the entry point
// fails with that status and leaves no memory, no protocol and no event.
TEST_P(EntryTest, EachFailedAllocationLeavesNothingBehind) {
  const DriverKind kind = GetParam();
  rig_.reset();
  size_t failures = 0;
  for (uint64_t n = 1; n < 16; ++n) {
    DriverRig rig(kind);
    rig.env.memory().FailNthAllocation(n);
    const EFI_STATUS status = rig.Load();
    if (rig.env.memory().counters().injected_failures == 0) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    ++failures;
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // The core unloads the image; nothing of it stays installed.
    EXPECT_TRUE(rig.env.ImageHandles().empty());
    EXPECT_TRUE(rig.env.handles().HandlesWith(EFI_LOADED_IMAGE_PROTOCOL_GUID).empty());
    EXPECT_TRUE(rig.env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
    EXPECT_TRUE(rig.env.handles().HandlesWith(EFI_COMPONENT_NAME2_PROTOCOL_GUID).empty());
    EXPECT_EQ(rig.env.events().GroupMembers(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
    host::LeakReport left = rig.env.memory().Leaks({EfiRuntimeServicesData, EfiReservedMemoryType, EfiBootServicesData});
    EXPECT_TRUE(left.empty()) << left.ToString();
    EXPECT_TRUE(rig.Clean());
  }
  // The three pools and the reserved page.
  EXPECT_EQ(failures, 4u);
}

EFI_STATUS EFIAPI RefusedCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                       EFI_EVENT *) noexcept {
  return EFI_OUT_OF_RESOURCES;
}

// The End-of-DXE registration comes after the binding is installed: when it
// is refused, the entry point takes the binding and names off again and
// gives back the handoff memory.
TEST_P(EntryTest, RefusedNotificationTakesTheBindingOffAgain) {
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  EFI_STATUS status;
  {
    MemberPatch<EFI_CREATE_EVENT_EX> refuse(&bs->CreateEventEx, RefusedCreateEventEx);
    status = rig().Load();
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(rig().env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
  EXPECT_TRUE(rig().env.handles().HandlesWith(EFI_COMPONENT_NAME2_PROTOCOL_GUID).empty());
  host::LeakReport left = rig().env.memory().Leaks({EfiRuntimeServicesData, EfiReservedMemoryType, EfiBootServicesData});
  EXPECT_TRUE(left.empty()) << left.ToString();
  EXPECT_EQ(rig().env.variables().CountGets(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID), 0u);
  EXPECT_TRUE(rig().Clean());
}

// The handoff trigger, PCI I/O and PCI device hook notifications: signal
// events at TPL_CALLBACK, registered for their protocols, not run at
// registration.
TEST_P(EntryTest, RegistersTheHandoffAndPciIoNotificationsWithoutRunningThem) {
  const size_t before = rig().env.events().Events().size();
  const uint64_t runs = rig().env.events().notifications_run();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  std::vector<EFI_EVENT> events = rig().env.events().Events();
  size_t protocol_notifications = 0;
  for (size_t i = before; i < events.size(); ++i) {
    std::optional<host::EventInfo> info = rig().env.events().Info(events[i]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
    EXPECT_EQ(info->notify_tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    EXPECT_FALSE(info->signaled);
    if (!info->group.has_value()) ++protocol_notifications;
  }
  EXPECT_EQ(protocol_notifications, 3u);
  EXPECT_EQ(rig().env.events().notifications_run(), runs);
  EXPECT_TRUE(rig().Clean());
}

struct RefusedRegistration {
  EFI_REGISTER_PROTOCOL_NOTIFY original = nullptr;
  size_t refuse_call = 0;  // 1-based call to refuse
  size_t calls = 0;
};
RefusedRegistration g_registration;

EFI_STATUS EFIAPI RefusingRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                 VOID **Registration) noexcept {
  if (++g_registration.calls == g_registration.refuse_call) return EFI_OUT_OF_RESOURCES;
  return g_registration.original(Protocol, Event, Registration);
}

// Any of the three protocol notifications refused: the entry fails with
// that status and takes back everything before it (events, binding,
// memory).
TEST_P(EntryTest, RefusedProtocolNotificationUndoesEverythingBeforeIt) {
  const DriverKind kind = GetParam();
  rig_.reset();
  for (size_t refuse = 1; refuse <= 3; ++refuse) {
    SCOPED_TRACE("registration " + std::to_string(refuse));
    DriverRig rig(kind);
    const size_t before = rig.env.events().Events().size();
    EFI_BOOT_SERVICES *bs = rig.env.BootServices();
    EFI_STATUS status;
    {
      MemberPatch<EFI_REGISTER_PROTOCOL_NOTIFY> patch(&bs->RegisterProtocolNotify, RefusingRegisterProtocolNotify);
      g_registration = RefusedRegistration{patch.original(), refuse, 0};
      status = rig.Load();
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(g_registration.calls, refuse);
    EXPECT_EQ(rig.env.events().Events().size(), before);
    EXPECT_TRUE(rig.env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
    host::LeakReport left = rig.env.memory().Leaks({EfiRuntimeServicesData, EfiReservedMemoryType, EfiBootServicesData});
    EXPECT_TRUE(left.empty()) << left.ToString();
    EXPECT_TRUE(rig.Clean());
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, EntryTest, BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
