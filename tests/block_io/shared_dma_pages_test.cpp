// The controller has one PRP-list page, and the bus's IOMMU grants access
// per page: the Unmap of any mapping of the page ends the device's access
// through every other mapping of it. So the page must have one mapping for
// as long as a namespace may use it: neither an admin command that needs a
// list (a long Security Receive) nor the release of one of several
// namespaces may leave the others' list unreachable. Each case does one of
// those, then reads and writes through every namespace left with requests
// long enough to need a list. For the linked driver and the image.
#include "disk_fixture.h"
#include "tests/support/case_name.h"

namespace blockio {
namespace {

using spinetest::DriverKind;

enum class Before : uint8_t {
  kLongSecurityReceive,   // an admin command whose data needs a PRP list
  kOtherNamespaceStops,   // Stop of one child while another stays
  kFirstNamespaceStops,   // the same, for the child published first
};

struct SharedPageCase {
  const char *name;
  Before before;
};

constexpr SharedPageCase kSharedPageCases[] = {
    {"AfterALongSecurityReceive", Before::kLongSecurityReceive},
    {"AfterAnotherNamespaceStops", Before::kOtherNamespaceStops},
    {"AfterTheFirstNamespaceStops", Before::kFirstNamespaceStops},
};

class SharedListPage : public BlockIoTest,
                       public ::testing::WithParamInterface<std::tuple<DriverKind, SharedPageCase>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }

  EFI_HANDLE ChildOf(uint32_t nsid) const {
    host::HandleDatabase &handles = env().handles();
    for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
      if (bio != nullptr && Record(bio)->NamespaceId == nsid) return h;
    }
    return nullptr;
  }

  // 16 KiB written and read back at an offset inside a page: the data spans
  // five pages, so each command's PRP2 names the list page.
  void RoundTrip(uint32_t nsid) {
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(nsid);
    ASSERT_NE(bio, nullptr) << "nsid " << nsid;
    constexpr size_t kBytes = 16384;
    HostBuffer out(kBytes, 512);
    HostBuffer in(kBytes, 512);
    const std::vector<uint8_t> data = Pattern(kBytes, nsid * 31);
    std::memcpy(out.data(), data.data(), kBytes);
    std::memset(in.data(), 0, kBytes);
    const UINT32 media = bio->Media->MediaId;
    ASSERT_EQ(bio->WriteBlocks(bio, media, 8, kBytes, out.data()), EFI_SUCCESS) << "nsid " << nsid;
    ASSERT_EQ(bio->ReadBlocks(bio, media, 8, kBytes, in.data()), EFI_SUCCESS) << "nsid " << nsid;
    EXPECT_EQ(0, std::memcmp(in.data(), out.data(), kBytes)) << "nsid " << nsid;
  }
};

TEST_P(SharedListPage, StaysReachableForEveryNamespace) {
  const auto &[kind, c] = GetParam();
  ControllerConfig config;
  config.mdts = 5;
  config.namespaces = {FormattedNamespace(1, 0), FormattedNamespace(2, 0), FormattedNamespace(3, 0)};
  Boot(config, false, kind);
  if (HasFatalFailure()) return;
  RoundTrip(1);

  std::vector<uint32_t> left = {1, 2, 3};
  switch (c.before) {
    case Before::kLongSecurityReceive: {
      EFI_HANDLE child = ChildOf(2);
      ASSERT_NE(child, nullptr);
      auto *security = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(
          env().handles().Interface(child, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID));
      ASSERT_NE(security, nullptr);
      // Three pages and more at an offset: PRP1, then a list.
      HostBuffer reply(12288 + 512, 512);
      UINTN transferred = 0;
      EXPECT_EQ(security->ReceiveData(security, BlockIo(2)->Media->MediaId, 0, 0x00, 0x0000, 12288 + 512,
                                      reply.data(), &transferred),
                EFI_SUCCESS);
      break;
    }
    case Before::kOtherNamespaceStops:
    case Before::kFirstNamespaceStops: {
      const uint32_t gone = c.before == Before::kFirstNamespaceStops ? 1 : 2;
      EFI_HANDLE child = ChildOf(gone);
      ASSERT_NE(child, nullptr);
      EFI_BOOT_SERVICES *bs = env().BootServices();
      EXPECT_EQ(bs->DisconnectController(controller()->ControllerHandle, nullptr, child), EFI_SUCCESS);
      EXPECT_EQ(BlockIo(gone), nullptr);
      left.erase(std::find(left.begin(), left.end(), gone));
      break;
    }
  }
  for (uint32_t nsid : left) RoundTrip(nsid);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SharedListPage, spinetest::BothDriversWith(kSharedPageCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace blockio
