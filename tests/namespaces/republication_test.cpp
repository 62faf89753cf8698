// A Stop that fails part-way leaves a child with some of its protocols; the
// next Start must give it back exactly what it lost: the full set of
// protocols, each once, on the same handle, one by-child open, and the
// PRP-list page still mapped once.
#include <algorithm>

#include "driver_cases.h"
#include "tests/spine/service_patch.h"

namespace nstest {
namespace {

constexpr EFI_GUID kHolderProtocol = {0x6A1E7C2B, 0x0F3D, 0x4B8E, {0x91, 0x2C, 0x5D, 0x44, 0xA0, 0x17, 0xE3, 0x6F}};

enum class Failure {
  kBlockIoHeld,     // the first uninstall is refused: nothing is removed
  kSecurityHeld,    // Block I/O is removed, then storage security is refused
  kDiskInfoHeld,    // Block I/O and storage security are removed, then Disk Info is refused
  kDevicePathHeld,  // all but the path are removed, then the path is refused
  kCloseRefused,    // the child's by-child open cannot be closed: the child is skipped
};

struct RepublishCase {
  const char *name;
  Failure failure;
};

struct CloseRefusal {
  EFI_CLOSE_PROTOCOL original = nullptr;
  EFI_HANDLE child = nullptr;
  int refused = 0;
};
CloseRefusal g_close;

EFI_STATUS EFIAPI RefusingClose(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller) noexcept {
  if (controller == g_close.child && protocol != nullptr && *protocol == EFI_PCI_IO_PROTOCOL_GUID) {
    ++g_close.refused;
    return EFI_DEVICE_ERROR;
  }
  return g_close.original(handle, protocol, agent, controller);
}

using Republication = DriverCaseTest<RepublishCase>;

TEST_P(Republication, SecondStartRestoresExactlyWhatAFailedStopRemoved) {
  const RepublishCase &c = param();
  Boot(WithNamespaces({FormattedNamespace(1, 1)}), kind());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  const EFI_HANDLE child = ns->ChildHandle;
  const std::vector<EFI_GUID> full = handles().Protocols(child);
  ASSERT_EQ(full.size(), 4u);
  const size_t mappings = function().function().live_mappings();

  // An agent without a driver binding that holds one protocol of the child
  // BY_DRIVER: the firmware cannot make it let go, so that uninstall fails.
  EFI_HANDLE holder = nullptr;
  int marker = 0;
  ASSERT_EQ(bs()->InstallProtocolInterface(&holder, &kHolderProtocol, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  const EFI_GUID *held = c.failure == Failure::kBlockIoHeld    ? &EFI_BLOCK_IO_PROTOCOL_GUID
                         : c.failure == Failure::kSecurityHeld ? &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID
                         : c.failure == Failure::kDiskInfoHeld ? &EFI_DISK_INFO_PROTOCOL_GUID
                         : c.failure == Failure::kDevicePathHeld ? &EFI_DEVICE_PATH_PROTOCOL_GUID
                                                                 : nullptr;
  if (held != nullptr) {
    VOID *interface = nullptr;
    ASSERT_EQ(bs()->OpenProtocol(child, held, &interface, holder, child, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  }
  {
    spinetest::MemberPatch<EFI_CLOSE_PROTOCOL> close(&bs()->CloseProtocol, RefusingClose);
    g_close = CloseRefusal{close.original(), c.failure == Failure::kCloseRefused ? child : nullptr, 0};
    EXPECT_TRUE(EFI_ERROR(Disconnect()));
    EXPECT_EQ(g_close.refused > 0, c.failure == Failure::kCloseRefused);
  }
  if (held != nullptr) {
    ASSERT_EQ(bs()->CloseProtocol(child, held, holder, child), EFI_SUCCESS);
  }
  ASSERT_EQ(bs()->UninstallProtocolInterface(holder, &kHolderProtocol, &marker), EFI_SUCCESS);
  ASSERT_EQ(Namespace(1), ns);
  ASSERT_TRUE(handles().IsHandle(child));

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Namespace(1), ns);
  EXPECT_EQ(ns->ChildHandle, child);
  EXPECT_EQ(ns->Published, 1);
  EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{child});
  std::vector<EFI_GUID> now = handles().Protocols(child);
  auto by_name = [](const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; };
  std::vector<EFI_GUID> want = full;
  std::sort(now.begin(), now.end(), by_name);
  std::sort(want.begin(), want.end(), by_name);
  EXPECT_TRUE(now == want) << "the child carries " << now.size() << " protocols";
  EXPECT_EQ(handles().Interface(child, EFI_DEVICE_PATH_PROTOCOL_GUID), ns->DevicePath);
  EXPECT_EQ(handles().Interface(child, EFI_DISK_INFO_PROTOCOL_GUID), &ns->DiskInfo);
  EXPECT_EQ(handles().Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID), &ns->BlockIo);
  EXPECT_EQ(handles().Interface(child, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID), &ns->StorageSecurity);
  EXPECT_EQ(ByChildOpens(child), (std::pair<size_t, uint32_t>{1, 1}));
  EXPECT_EQ(function().function().live_mappings(), mappings);

  // And the child works.
  Bytes block(512, 0xEE);
  EXPECT_EQ(ns->BlockIo.ReadBlocks(&ns->BlockIo, 0, 3, block.size(), block.data()), EFI_SUCCESS);
  UINTN transferred = 0;
  EXPECT_EQ(ns->StorageSecurity.ReceiveData(&ns->StorageSecurity, 0, 0, 0x01, 0x0100, block.size(), block.data(),
                                            &transferred),
            EFI_SUCCESS);
  EXPECT_EQ(transferred, block.size());

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(child));
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

const RepublishCase kRepublishCases[] = {
    {"BlockIoHeld", Failure::kBlockIoHeld},
    {"SecurityHeld", Failure::kSecurityHeld},
    {"DiskInfoHeld", Failure::kDiskInfoHeld},
    {"DevicePathHeld", Failure::kDevicePathHeld},
    {"CloseRefused", Failure::kCloseRefused},
};

INSTANTIATE_TEST_SUITE_P(Failures, Republication, spinetest::BothDriversWith(kRepublishCases), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
