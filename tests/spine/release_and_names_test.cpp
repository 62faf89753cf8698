// Taking a started controller down through DisconnectController, and the
// component names of a controller and its namespace children.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "efi/event_groups.h"
#include "host/components/component.h"
#include "host/components/hooks.h"
#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

using ReleaseTest = SpineTest;

// The controller is disabled, the driver's protocols leave the handle (the
// started marker stays), both opens are closed, every mapping is undone and
// only the DMA buffer set and the entry's memory remain; the hooks whose
// markers are on the handle hear of it.
TEST_P(ReleaseTest, DisconnectTakesTheControllerDownAndLeavesOnlyTheBufferSet) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  host::ControllerStartHookComponent start_hook;
  host::PasswordSecurityHookComponent password;
  start_hook.SetFlag(1);
  ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
  ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  rig().env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  std::set<uint64_t> before;
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) before.insert(a.address);

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EFI_HANDLE handle = fn->handle();
  ASSERT_EQ(host::InstallMarker(bs, &handle, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
  ASSERT_EQ(host::InstallMarker(bs, &handle, CONTROLLER_START_HOOK_MARKER_GUID), EFI_SUCCESS);

  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(fn->nvme()->cc() & NVME_CC_EN, 0u);
  EXPECT_FALSE(rig().env.handles().HasProtocol(fn->handle(), NVME_CONTROLLER_INFO_PROTOCOL_GUID));
  EXPECT_FALSE(rig().env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  EXPECT_TRUE(rig().env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty());
  EXPECT_EQ(fn->function().live_mappings(), 0u);
  EXPECT_EQ(password.CountCalls(1), 1u);
  EXPECT_EQ(start_hook.CountCalls(1), 1u);
  for (const host::HookCall &call : password.calls()) EXPECT_EQ(call.controller, record);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    EXPECT_EQ(before.count(a.address), 1u) << a.bytes << " bytes of type " << a.type << " left behind";
  }

  // The same controller starts again on the memory it kept.
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_NE(rig().Record(fn->handle()), nullptr);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 2u);
  EXPECT_TRUE(rig().Clean());
  // The driver keeps the hook interfaces it located: the rig, whose
  // teardown releases the controller again, goes while the hooks live.
  rig_.reset();
  EXPECT_EQ(password.CountCalls(1), 2u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseTest, BothDrivers(), nvmetest::CaseName());

struct NameCase {
  const char *name;
  std::string model;           // MN as configured (padded with spaces by the model)
  std::u16string child_name;   // expected name of a namespace child
};

using ComponentNameTest = SpineCaseTest<NameCase>;

TEST_P(ComponentNameTest, NamesTheControllerAndItsChildrenInEnUsOnly) {
  const NameCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = ModelWithNamespaces({1, 2});
  config.model = c.model;
  host::PciFunctionRecord *fn = rig().AddController(config);
  host::PciFunctionRecord *other = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig().Connect(other->handle()), EFI_SUCCESS);
  EFI_COMPONENT_NAME2_PROTOCOL *names = rig().names();
  ASSERT_NE(names, nullptr);

  CHAR16 *name = nullptr;
  ASSERT_EQ(names->GetControllerName(names, fn->handle(), nullptr, "en-US", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"NVMe Mass Storage Controller");
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  for (NVME_NAMESPACE_INFO *ns : namespaces) {
    name = nullptr;
    ASSERT_EQ(names->GetControllerName(names, fn->handle(), ns->ChildHandle, "en-US", &name), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), c.child_name);
  }
  // A child of another controller, an unmanaged handle, a null handle.
  std::vector<NVME_NAMESPACE_INFO *> others = rig().Namespaces(other->handle());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(names->GetControllerName(names, fn->handle(), others[0]->ChildHandle, "en-US", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(names->GetControllerName(names, rig().binding_handle(), nullptr, "en-US", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(names->GetControllerName(names, nullptr, nullptr, "en-US", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(names->GetControllerName(names, fn->handle(), nullptr, nullptr, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(names->GetControllerName(names, fn->handle(), nullptr, "en-US", nullptr), EFI_INVALID_PARAMETER);
  for (const char *language : {"en", "en-us", "EN-US", "en-US;fr-FR", "fr-FR", ""}) {
    EXPECT_EQ(names->GetControllerName(names, fn->handle(), nullptr, language, &name), EFI_UNSUPPORTED) << language;
    EXPECT_EQ(names->GetDriverName(names, language, &name), EFI_UNSUPPORTED) << language;
  }
  EXPECT_EQ(names->GetDriverName(names, nullptr, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(names->GetDriverName(names, "en-US", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(rig().Clean());
}

const NameCase kNameCases[] = {
    {"TrailingSpacesRemoved", "Twelve Chars", u"Twelve Chars"},
    {"AllSpacesLeaveOne", std::string(40, ' '), u" "},
    {"FullFortyCharacters", std::string("ABCDEFGHIJ") + "KLMNOPQRST" + "UVWXYZ0123" + "456789abcd",
     u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"},
    {"InnerSpacesKept", "A  B", u"A  B"},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ComponentNameTest, BothDriversWith(kNameCases), nvmetest::CaseName());

struct LostNameCase {
  const char *name;
  size_t bytes;  // the allocation of the name table that fails
};

using LostNameTest = SpineCaseTest<LostNameCase>;

// Any allocation of the name table failing: Start goes on, the controller
// keeps no table (nothing half-built is left), its children have no name,
// the controller itself still has its fixed one, and a disconnect leaves
// nothing behind.
TEST_P(LostNameTest, ChildrenOfAControllerWithoutANameHaveNone) {
  const LostNameCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  rig().env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  std::set<uint64_t> before;
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) before.insert(a.address);

  rig().env.memory().FailAllocationsOfSize(c.bytes);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  rig().env.memory().ClearFailAllocationsOfSize(c.bytes);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ControllerNameTable, nullptr);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 1u);
  EFI_COMPONENT_NAME2_PROTOCOL *names = rig().names();
  CHAR16 *name = nullptr;
  EXPECT_EQ(names->GetControllerName(names, fn->handle(), namespaces[0]->ChildHandle, "en-US", &name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(names->GetControllerName(names, fn->handle(), nullptr, "en-US", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"NVMe Mass Storage Controller");

  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    EXPECT_EQ(before.count(a.address), 1u) << a.bytes << " bytes of type " << a.type << " left behind";
  }
  EXPECT_TRUE(rig().Clean());
}

const LostNameCase kLostNameCases[] = {{"Table", 32}, {"Language", 6}, {"Name", 82}};

INSTANTIATE_TEST_SUITE_P(Drivers, LostNameTest, BothDriversWith(kLostNameCases), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
