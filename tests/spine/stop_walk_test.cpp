// Stop with children, called through the installed binding: a child whose
// by-child open cannot be closed is passed over with its protocols, a
// failing namespace release ends the walk before the children after it,
// and a child list that is not there is refused.
#include <gtest/gtest.h>

#include <vector>

#include "nvmebus/driver_protocols.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

using StopWalkTest = SpineTest;

constexpr EFI_GUID kAgentGuid = {0x5A1E0002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

bool Published(DriverRig &rig, EFI_HANDLE child) {
  return rig.env.handles().HasProtocol(child, EFI_BLOCK_IO_PROTOCOL_GUID) &&
         rig.env.handles().HasProtocol(child, EFI_DISK_INFO_PROTOCOL_GUID) &&
         rig.env.handles().HasProtocol(child, EFI_DEVICE_PATH_PROTOCOL_GUID);
}

bool ChildOf(DriverRig &rig, EFI_HANDLE controller, EFI_HANDLE child) {
  for (EFI_HANDLE h : rig.env.handles().Children(controller, rig.binding_handle()))
    if (h == child) return true;
  return false;
}

// The driver's by-child open of a child is closed before its release: a
// child whose open is gone cannot be closed, so it is passed over and keeps
// everything, while the next child is released and Stop succeeds.
TEST_P(StopWalkTest, ChildWhoseOpenCannotBeClosedIsPassedOver) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  const EFI_HANDLE first = namespaces[0]->ChildHandle;
  const EFI_HANDLE second = namespaces[1]->ChildHandle;
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  ASSERT_EQ(bs->CloseProtocol(fn->handle(), &EFI_PCI_IO_PROTOCOL_GUID, rig().binding_handle(), first), EFI_SUCCESS);

  EFI_HANDLE children[] = {first, second};
  EXPECT_EQ(binding->Stop(binding, fn->handle(), 2, children), EFI_SUCCESS);
  EXPECT_TRUE(Published(rig(), first));
  EXPECT_FALSE(rig().env.handles().IsHandle(second));
  namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 1u);
  EXPECT_EQ(namespaces[0]->ChildHandle, first);

  // Tied to its controller again, the child goes with the next disconnect.
  void *unused = nullptr;
  ASSERT_EQ(bs->OpenProtocol(fn->handle(), &EFI_PCI_IO_PROTOCOL_GUID, &unused, rig().binding_handle(), first,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(rig().env.handles().IsHandle(first));
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);
  EXPECT_TRUE(rig().Clean());
}

// A namespace release that fails ends Stop with its status: the children
// after it are not looked at and keep everything; the failed one stays a
// child of its controller.
TEST_P(StopWalkTest, FailedReleaseEndsTheWalk) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  const EFI_HANDLE first = namespaces[0]->ChildHandle;
  const EFI_HANDLE second = namespaces[1]->ChildHandle;
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();

  // An agent without a driver binding holds the first child's Block I/O:
  // the firmware cannot make it let go, so that uninstall is refused.
  EFI_HANDLE agent = nullptr;
  int marker = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&agent, &kAgentGuid, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  void *held = nullptr;
  ASSERT_EQ(bs->OpenProtocol(first, &EFI_BLOCK_IO_PROTOCOL_GUID, &held, agent, first, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  EFI_HANDLE children[] = {first, second};
  EXPECT_TRUE(EFI_ERROR(binding->Stop(binding, fn->handle(), 2, children)));
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 2u);
  EXPECT_TRUE(Published(rig(), first));
  EXPECT_TRUE(ChildOf(rig(), fn->handle(), first));
  EXPECT_TRUE(Published(rig(), second)) << "the walk went on past a failed release";
  EXPECT_TRUE(ChildOf(rig(), fn->handle(), second));
  rig().env.faults().Clear();  // the refused uninstall, as the firmware reports it

  ASSERT_EQ(bs->CloseProtocol(first, &EFI_BLOCK_IO_PROTOCOL_GUID, agent, first), EFI_SUCCESS);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(rig().env.handles().IsHandle(first));
  EXPECT_FALSE(rig().env.handles().IsHandle(second));
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);
  ASSERT_EQ(bs->UninstallProtocolInterface(agent, &kAgentGuid, &marker), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// Children announced without a list: refused, and nothing is released.
TEST_P(StopWalkTest, ChildCountWithoutAListIsRefused) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  EXPECT_EQ(binding->Stop(binding, fn->handle(), 1, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  EXPECT_TRUE(Published(rig(), rig().Namespaces(fn->handle())[0]->ChildHandle));
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, StopWalkTest, BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
