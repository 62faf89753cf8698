// Supported, called through the installed binding: the class code test,
// the RemainingDevicePath cases, and that nothing is left open.
#include <gtest/gtest.h>

#include "nvmebus/driver_protocols.h"
#include "sim/generic_pci_device.h"
#include "tests/spine/refused_close.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

using SupportedStartedTest = SpineTest;

struct ClassCase {
  const char *name;
  uint8_t base, sub, prog_if;
  EFI_STATUS expected;
};

using SupportedClassTest = SpineCaseTest<ClassCase>;

TEST_P(SupportedClassTest, TakesOnlyNvmExpressFunctions) {
  const ClassCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::GenericPciConfig config;
  config.identity.base_class = c.base;
  config.identity.sub_class = c.sub;
  config.identity.prog_if = c.prog_if;
  std::string error;
  host::PciFunctionRecord *fn = rig().bus.AddGenericFunction(config, {}, &error);
  ASSERT_NE(fn, nullptr) << error;
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  EXPECT_EQ(binding->Supported(binding, fn->handle(), nullptr), c.expected);
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty()) << "Supported leaves nothing open";
  EXPECT_TRUE(rig().Clean());
}

const ClassCase kClassCases[] = {
    {"NvmExpress", 0x01, 0x08, 0x02, EFI_SUCCESS},
    {"NvmhciRegisterInterface", 0x01, 0x08, 0x01, EFI_UNSUPPORTED},
    {"SataAhci", 0x01, 0x06, 0x01, EFI_UNSUPPORTED},
    {"OtherBaseClass", 0x02, 0x08, 0x02, EFI_UNSUPPORTED},
    {"OtherSubClass", 0x01, 0x07, 0x02, EFI_UNSUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Drivers, SupportedClassTest,
                         BothDriversWith(kClassCases), nvmetest::CaseName());

struct NodeCase {
  const char *name;
  uint8_t type, subtype;
  uint16_t length;
  uint32_t nsid;
  bool started;            // the controller was started (namespace 1 has a record)
  EFI_STATUS expected;
};

using SupportedNodeTest = SpineCaseTest<NodeCase>;

TEST_P(SupportedNodeTest, LooksAtTheFirstNodeOnly) {
  const NodeCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  if (c.started) {
    OneNodePath first = NamespaceNodePath(1);
    ASSERT_EQ(rig().Connect(fn->handle(), first.path()), EFI_SUCCESS);
    ASSERT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  }
  const size_t live = rig().env.memory().LiveAllocations().size();
  OneNodePath p = MakeNodePath(c.type, c.subtype, c.length, c.nsid);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  EXPECT_EQ(binding->Supported(binding, fn->handle(), p.path()), c.expected);
  EXPECT_EQ(rig().env.memory().LiveAllocations().size(), live) << "Supported allocates nothing";
  EXPECT_EQ(rig().env.handles().ManagingAgents(fn->handle()).size(), c.started ? 1u : 0u);
  EXPECT_TRUE(rig().Clean());
}

constexpr uint16_t kNodeLength = sizeof(NVME_NAMESPACE_DEVICE_PATH);

const NodeCase kNodeCases[] = {
    {"NamespaceNodeOnNewController", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, kNodeLength, 1, false, EFI_SUCCESS},
    {"EndNode", END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0, false, EFI_UNSUPPORTED},
    {"OtherMessagingSubtype", MESSAGING_DEVICE_PATH, MSG_SATA_DP, kNodeLength, 1, false, EFI_UNSUPPORTED},
    {"NamespaceSubtypeWrongLength", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 20, 1, false, EFI_UNSUPPORTED},
    {"HardwareNode", HARDWARE_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, kNodeLength, 1, false, EFI_UNSUPPORTED},
    {"StartedKnownNamespace", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, kNodeLength, 1, true, EFI_ALREADY_STARTED},
    {"StartedNewNamespace", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, kNodeLength, 2, true, EFI_SUCCESS},
    {"StartedEndNode", END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0, true, EFI_UNSUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Drivers, SupportedNodeTest, BothDriversWith(kNodeCases), nvmetest::CaseName());

// A controller this driver runs, asked about again without a path: both
// opens answer "already started", the class code is read through the open
// PCI I/O, and the driver's own opens are left as they are.
TEST_P(SupportedStartedTest, StartedControllerIsSupportedAndKeepsItsOpens) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  const size_t pci_opens = rig().env.handles().Opens(fn->handle(), EFI_PCI_IO_PROTOCOL_GUID).size();
  const size_t path_opens = rig().env.handles().Opens(fn->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID).size();
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  EXPECT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(rig().env.handles().Opens(fn->handle(), EFI_PCI_IO_PROTOCOL_GUID).size(), pci_opens);
  EXPECT_EQ(rig().env.handles().Opens(fn->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID).size(), path_opens);
  EXPECT_TRUE(rig().env.handles().AgentManages(fn->handle(), rig().binding_handle()));
  EXPECT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// Another driver holding the PCI I/O protocol: its open status is the
// answer, unchanged.
TEST(SupportedOpens, PassesTheRefusedOpenThroughAndStartTakesNothing) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  static constexpr EFI_GUID kOtherAgentGuid = {0x5A1E0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&other, &kOtherAgentGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  void *pci_io = nullptr;
  ASSERT_EQ(bs->OpenProtocol(fn->handle(), &EFI_PCI_IO_PROTOCOL_GUID, &pci_io, other, fn->handle(),
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig.binding();
  EXPECT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_ACCESS_DENIED);
  // The device path open of the first probe was closed again.
  EXPECT_EQ(rig.env.handles().ManagingAgents(fn->handle()), std::vector<EFI_HANDLE>{other});
  // Start cannot take the PCI I/O either: EFI_DEVICE_ERROR, and the device
  // path it had opened is closed again, so nothing claims the controller
  // for a driver that does not run it.
  EXPECT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.env.handles().ManagingAgents(fn->handle()), std::vector<EFI_HANDLE>{other});
  EXPECT_EQ(rig.Record(fn->handle()), nullptr);
  EXPECT_EQ(bs->CloseProtocol(fn->handle(), &EFI_PCI_IO_PROTOCOL_GUID, other, fn->handle()), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SupportedStartedTest, BothDrivers(), nvmetest::CaseName());

using SupportedCloseTest = SpineCaseTest<RefusedCloseCase>;

// A refused close of a probe open is reported, and the open does not stay
// behind: the controller is not held by a driver that does not run it, and
// a later connect starts it as usual.
TEST_P(SupportedCloseTest, RefusedProbeCloseIsReportedAndLeavesNothingOpen) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  const size_t pci_opens = rig().env.handles().Opens(fn->handle(), EFI_PCI_IO_PROTOCOL_GUID).size();
  const size_t path_opens = rig().env.handles().Opens(fn->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID).size();
  {
    RefusedControllerClose refused(rig().env.BootServices(), fn->handle(), param().protocol, 1);
    EXPECT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(refused.refusals_left(), 0) << "the close was never asked for";
  }
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty()) << "a probe open stayed behind";
  EXPECT_EQ(rig().env.handles().Opens(fn->handle(), EFI_PCI_IO_PROTOCOL_GUID).size(), pci_opens);
  EXPECT_EQ(rig().env.handles().Opens(fn->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID).size(), path_opens);
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 2u);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty()) << "Stop left an open behind";
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SupportedCloseTest, BothDriversWith(kRefusedCloseCases), nvmetest::CaseName());

// Start takes both opens and then fails before it has a record (the
// record's allocation fails); closing them again is refused once. The opens
// must not stay behind, and a later connect works.
using StartCloseTest = SpineCaseTest<RefusedCloseCase>;

TEST_P(StartCloseTest, RefusedCloseAfterAFailedStartLeavesNothingOpen) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  ASSERT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_SUCCESS);
  {
    RefusedControllerClose refused(rig().env.BootServices(), fn->handle(), param().protocol, 1);
    rig().env.memory().FailAllocationsOfSize(sizeof(NVME_CONTROLLER_INFO));
    EXPECT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_OUT_OF_RESOURCES);
    rig().env.memory().ClearFailAllocationsOfSize(sizeof(NVME_CONTROLLER_INFO));
    EXPECT_EQ(refused.refusals_left(), 0) << "the close was never asked for";
  }
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty()) << "an open of the failed Start stayed behind";
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, StartCloseTest, BothDriversWith(kRefusedCloseCases), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
