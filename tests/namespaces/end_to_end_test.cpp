// Namespaces through the firmware's interfaces only, against the statically
// linked driver and against NvmeBusDxe.efi loaded by the host loader.
#include <set>

#include "namespace_fixture.h"

namespace nstest {
namespace {

class EndToEnd : public NamespaceTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// Children of namespaces in several formats, read back through the handle
// database: path node bytes, Disk Info Identify sizes, media block size.
TEST_P(EndToEnd, PublishesEveryNamespace) {
  struct Expect {
    uint32_t nsid;
    uint32_t block_size;
    uint64_t blocks;
    uint64_t eui64;
  };
  const Expect expected[] = {{1, 512, 2048, 0x0102030405060708ull}, {2, 4096, 100, 0}, {5, 512, 64, 0xA1ull}};
  Boot(WithNamespaces({FormattedNamespace(1, 0, false, 0, 2048, expected[0].eui64),
                       FormattedNamespace(2, 4, false, 0, 100), FormattedNamespace(5, 1, true, 0, 64, 0xA1)}),
       GetParam());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Children().size(), 3u);

  for (const Expect &e : expected) {
    SCOPED_TRACE(e.nsid);
    const Bytes id = ModelIdentify(e.nsid);
    const Bytes want_path = Appended(ControllerPath(), NamespaceNode(e.nsid, Bytes(id.begin() + 120, id.begin() + 128)));
    EFI_HANDLE child = nullptr;
    for (EFI_HANDLE h : Children()) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(handles().Interface(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (path != nullptr && PathBytes(path) == want_path) child = h;
    }
    ASSERT_NE(child, nullptr);
    auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(handles().Interface(child, EFI_DISK_INFO_PROTOCOL_GUID));
    ASSERT_NE(info, nullptr);
    Bytes out(4096, 0xEE);
    UINT32 size = 4095;
    EXPECT_EQ(info->Identify(info, out.data(), &size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(out, Bytes(4096, 0xEE));
    EXPECT_EQ(info->Identify(info, out.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(out, id);
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles().Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->Media->BlockSize, e.block_size);
    EXPECT_EQ(bio->Media->LastBlock, e.blocks - 1);
    EXPECT_EQ(bio->Reset(bio, FALSE), EFI_SUCCESS);
  }
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID).empty());
}

// Connect and disconnect a hundred times: what stays is what the design
// keeps for the next Start (the controller's DMA buffer set) and what the
// driver's entry set aside; nothing grows from one cycle to the next.
TEST_P(EndToEnd, HundredConnectCyclesLeakNothing) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 1), FormattedNamespace(3, 6, true),
                       FormattedNamespace(4, 5, false, 1, 64)}),
       GetParam());
  std::set<uint64_t> before;
  for (const host::Allocation &a : env_memory().LiveAllocations()) before.insert(a.address);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Namespaces().size(), 4u);
  // The buffer set outlives the controller record.
  const NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  const auto after_first = LiveByType();
  // Every allocation made since load and still alive is one of the set's.
  const std::set<uint64_t> kept = {
      reinterpret_cast<uint64_t>(set),              reinterpret_cast<uint64_t>(set->AdminSqPage),
      reinterpret_cast<uint64_t>(set->AdminCqPage), reinterpret_cast<uint64_t>(set->IoSqPage),
      reinterpret_cast<uint64_t>(set->IoCqPage),    reinterpret_cast<uint64_t>(set->PrpListPage),
      reinterpret_cast<uint64_t>(set->QueueState),  reinterpret_cast<uint64_t>(set->MetadataPages)};
  EXPECT_NE(set->MetadataPages, nullptr);
  size_t new_allocations = 0;
  for (const host::Allocation &a : env_memory().LiveAllocations()) {
    if (before.count(a.address) != 0) continue;
    ++new_allocations;
    EXPECT_EQ(kept.count(a.address), 1u) << "left behind: " << a.bytes << " bytes of type " << a.type;
  }
  EXPECT_GT(new_allocations, 0u);

  for (int cycle = 2; cycle <= 100; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    ASSERT_EQ(Children().size(), 4u);
    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
    ASSERT_EQ(LiveByType(), after_first);
  }
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EndToEnd, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
