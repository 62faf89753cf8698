// Stop: children first, one by one, then the controller once no namespace
// record is left; children the driver does not recognise are skipped; a
// namespace whose release fails stays a child of its controller.
#include "driver/driver.h"
#include "namespace_fixture.h"
#include "nvmebus/platform_protocols.h"

namespace nstest {
namespace {

constexpr EFI_GUID kTestProtocol = {0x5E5710AA, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// A handle made by the test: a test protocol and, optionally, a device path.
// It is opened as a child of the controller by the driver's agent, like a
// real namespace child, so that only the match on the namespace node can
// keep Stop from taking it for one.
class FakeChild {
 public:
  FakeChild(EFI_BOOT_SERVICES *bs, EFI_HANDLE controller, EFI_HANDLE agent, Bytes path)
      : bs_(bs), controller_(controller), agent_(agent), path_(std::move(path)) {
    EXPECT_EQ(bs_->InstallProtocolInterface(&handle_, &kTestProtocol, EFI_NATIVE_INTERFACE, &marker_), EFI_SUCCESS);
    if (!path_.empty()) {
      EXPECT_EQ(bs_->InstallProtocolInterface(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              path_.data()),
                EFI_SUCCESS);
    }
    VOID *unused = nullptr;
    EXPECT_EQ(bs_->OpenProtocol(controller_, &EFI_PCI_IO_PROTOCOL_GUID, &unused, agent_, handle_,
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }
  ~FakeChild() {
    bs_->CloseProtocol(controller_, &EFI_PCI_IO_PROTOCOL_GUID, agent_, handle_);
    if (!path_.empty()) bs_->UninstallProtocolInterface(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data());
    bs_->UninstallProtocolInterface(handle_, &kTestProtocol, &marker_);
  }
  EFI_HANDLE handle() const { return handle_; }

 private:
  EFI_BOOT_SERVICES *bs_;
  EFI_HANDLE controller_;
  EFI_HANDLE agent_;
  Bytes path_;
  EFI_HANDLE handle_ = nullptr;
  int marker_ = 0;
};

EFI_STATUS Stop(EFI_HANDLE controller, std::vector<EFI_HANDLE> children) {
  return gNvmeDriverBinding.Stop(&gNvmeDriverBinding, controller, children.size(),
                                 children.empty() ? nullptr : children.data());
}

const uint64_t kEui = 0x8899AABBCCDDEEFFull;
const Bytes kEuiBytes = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST_F(NamespaceTest, StopReleasesChildrenThenTheController) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 1), FormattedNamespace(3, 6, true)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  const std::vector<EFI_HANDLE> children = Children();
  ASSERT_EQ(children.size(), 3u);

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  for (EFI_HANDLE child : children) EXPECT_FALSE(handles().IsHandle(child));
  EXPECT_EQ(Record(), nullptr);
  EXPECT_FALSE(handles().AgentManages(controller_handle(), driver_handle_));
  EXPECT_TRUE(handles().Opens(controller_handle(), EFI_PCI_IO_PROTOCOL_GUID).empty());
  EXPECT_TRUE(handles().Opens(controller_handle(), EFI_DEVICE_PATH_PROTOCOL_GUID).empty());
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

// One child at a time; the controller refuses to stop while a namespace
// record remains and changes nothing.
TEST_F(NamespaceTest, ControllerStopIsRefusedWhileChildrenRemain) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  const EFI_HANDLE child1 = Namespace(1)->ChildHandle;
  const EFI_HANDLE child2 = Namespace(2)->ChildHandle;

  ASSERT_EQ(Disconnect(0, child2), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(child2));
  EXPECT_EQ(Namespace(2), nullptr);
  ASSERT_NE(Namespace(1), nullptr);

  NVME_CONTROLLER_INFO *record = Record();
  EXPECT_EQ(Stop(controller_handle(), {}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Record(), record);
  EXPECT_TRUE(handles().HasProtocol(child1, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_TRUE(OpenedByChild(child1));
  EXPECT_TRUE(handles().HasProtocol(controller_handle(), NVME_CONTROLLER_INFO_PROTOCOL_GUID));

  // Stop with the last child only (the connect logic would go on and stop
  // the controller too once it has no child left).
  ASSERT_EQ(Stop(controller_handle(), {child1}), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(child1));
  ASSERT_NE(Record(), nullptr);
  EXPECT_TRUE(Namespaces().empty());
  // A controller whose children were stopped is enumerated again from its
  // active namespace list by the next Start.
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(Namespaces().size(), 2u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(Record(), nullptr);
}

TEST_F(NamespaceTest, StopWithoutRecordIsADeviceError) {
  Boot(WithNamespaces({FormattedNamespace(1, 0)}));
  EXPECT_EQ(Stop(controller_handle(), {}), EFI_DEVICE_ERROR);
}

// Handles Stop must pass over: without a device path, without a namespace
// node, and with the right NSID but another EUI64. The real child after
// them is released and Stop succeeds.
TEST_F(NamespaceTest, StopSkipsChildrenItDoesNotRecognise) {
  Boot(WithNamespaces({FormattedNamespace(1, 0, false, 0, 2048, kEui)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  const EFI_HANDLE real = Namespace(1)->ChildHandle;
  const Bytes parent = ControllerPath();
  Bytes other_eui = kEuiBytes;
  other_eui[7] ^= 0x01;

  FakeChild no_path(bs(), controller_handle(), driver_handle_, {});
  FakeChild no_node(bs(), controller_handle(), driver_handle_, parent);
  FakeChild wrong_eui(bs(), controller_handle(), driver_handle_, Appended(parent, NamespaceNode(1, other_eui)));
  FakeChild wrong_nsid(bs(), controller_handle(), driver_handle_, Appended(parent, NamespaceNode(2, kEuiBytes)));
  // A node too short to step over, ahead of the real namespace node: the
  // walk ends there rather than loop on it or guess its length.
  Bytes short_then_node = {0x01, 0x01, 0x00, 0x00};
  const Bytes node = NamespaceNode(1, kEuiBytes);
  short_then_node.insert(short_then_node.end(), node.begin(), node.end());
  short_then_node.insert(short_then_node.end(), kEndNode.begin(), kEndNode.end());
  FakeChild short_node(bs(), controller_handle(), driver_handle_, short_then_node);
  const std::vector<const FakeChild *> fakes = {&no_path, &no_node, &wrong_eui, &wrong_nsid, &short_node};

  ASSERT_EQ(Stop(controller_handle(), {no_path.handle(), no_node.handle(), wrong_eui.handle(), wrong_nsid.handle(),
                                      short_node.handle(), real}),
            EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(real));
  EXPECT_TRUE(Namespaces().empty());
  for (const FakeChild *fake : fakes) EXPECT_TRUE(OpenedByChild(fake->handle()));
}

// The namespace node is found wherever it sits: behind a PCI bridge it is
// the fourth node of the child's path.
TEST_F(NamespaceTest, NamespaceNodeBehindABridgeIsFound) {
  Boot(WithNamespaces({FormattedNamespace(1, 0, false, 0, 2048, kEui)}));
  // PciRoot(0)/Pci(0x1C,0x0)/Pci(0x0,0x0) as the controller's path.
  Bytes bridged = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                   0x01, 0x01, 0x06, 0x00, 0x00, 0x1C, 0x01, 0x01, 0x06, 0x00, 0x00, 0x00};
  bridged.insert(bridged.end(), kEndNode.begin(), kEndNode.end());
  ASSERT_EQ(bs()->ReinstallProtocolInterface(controller_handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             function().device_path(), bridged.data()),
            EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  const EFI_HANDLE child = ns->ChildHandle;
  EXPECT_EQ(PathBytes(ns->DevicePath), Appended(bridged, NamespaceNode(1, kEuiBytes)));

  ASSERT_EQ(Disconnect(0, child), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(child));
  EXPECT_TRUE(Namespaces().empty());
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  ASSERT_EQ(bs()->ReinstallProtocolInterface(controller_handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, bridged.data(),
                                             function().device_path()),
            EFI_SUCCESS);
}

// A release that fails part-way (another agent holds the child's Block I/O
// and will not let go) leaves the record and the remaining protocols, and
// the child is a child of its controller again, so a later disconnect
// finishes the job.
TEST_F(NamespaceTest, FailedNamespaceReleaseKeepsTheChildTiedToItsController) {
  Boot(WithNamespaces({FormattedNamespace(1, 0)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  const EFI_HANDLE child = ns->ChildHandle;

  // An agent without a driver binding: the firmware cannot disconnect it,
  // so the uninstall of Block I/O is refused.
  EFI_HANDLE agent = nullptr;
  int marker = 0;
  ASSERT_EQ(bs()->InstallProtocolInterface(&agent, &kTestProtocol, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  VOID *held = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(child, &EFI_BLOCK_IO_PROTOCOL_GUID, &held, agent, child, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  service_faults().Clear();

  EXPECT_TRUE(EFI_ERROR(Disconnect(0, child)));
  EXPECT_EQ(Namespace(1), ns);
  EXPECT_EQ(ns->Published, 1);
  EXPECT_TRUE(handles().HasProtocol(child, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_TRUE(handles().HasProtocol(child, EFI_DISK_INFO_PROTOCOL_GUID));
  EXPECT_TRUE(OpenedByChild(child));
  EXPECT_EQ(Stop(controller_handle(), {}), EFI_DEVICE_ERROR);

  ASSERT_EQ(bs()->CloseProtocol(child, &EFI_BLOCK_IO_PROTOCOL_GUID, agent, child), EFI_SUCCESS);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(child));
  EXPECT_EQ(Record(), nullptr);
  ASSERT_EQ(bs()->UninstallProtocolInterface(agent, &kTestProtocol, &marker), EFI_SUCCESS);
  service_faults().Clear();
}

// The TCG security hook hears about a namespace release only when its
// marker is on the child.
struct HookCalls {
  static inline std::vector<std::pair<NVME_CONTROLLER_INFO *, UINTN>> slot1;
  static EFI_STATUS EFIAPI Slot0(NVME_CONTROLLER_INFO *, UINTN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Slot1(NVME_CONTROLLER_INFO *controller, UINTN mode) {
    slot1.emplace_back(controller, mode);
    return EFI_SUCCESS;
  }
};

TEST_F(NamespaceTest, TcgSecurityHookIsToldOnlyWhenItsMarkerIsOnTheChild) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  TCG_SECURITY_HOOK_PROTOCOL hook = {HookCalls::Slot0, HookCalls::Slot1};
  gTcgSecurityHook = &hook;
  HookCalls::slot1.clear();
  NVME_CONTROLLER_INFO *record = Record();
  const EFI_HANDLE marked = Namespace(1)->ChildHandle;
  ASSERT_EQ(bs()->InstallProtocolInterface(const_cast<EFI_HANDLE *>(&marked), &TCG_SECURITY_MARKER_GUID,
                                           EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);

  ASSERT_EQ(Disconnect(0, Namespace(2)->ChildHandle), EFI_SUCCESS);
  EXPECT_TRUE(HookCalls::slot1.empty());
  ASSERT_EQ(Disconnect(0, marked), EFI_SUCCESS);
  ASSERT_EQ(HookCalls::slot1.size(), 1u);
  EXPECT_EQ(HookCalls::slot1[0].first, record);
  EXPECT_EQ(HookCalls::slot1[0].second, 2u);
  // The marker is not the driver's: it stays, and with it the handle.
  EXPECT_TRUE(handles().HasProtocol(marked, TCG_SECURITY_MARKER_GUID));
  ASSERT_EQ(bs()->UninstallProtocolInterface(marked, &TCG_SECURITY_MARKER_GUID, nullptr), EFI_SUCCESS);
  gTcgSecurityHook = nullptr;
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

}  // namespace
}  // namespace nstest
