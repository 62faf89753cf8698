// Teardown against QEMU's controller: a disconnect removes every child,
// disables the controller with its queue memory cleared, and leaves nothing
// allocated beyond the controller's DMA buffer set, which a
// later connect takes up again, bringing QEMU's controller back from the
// state the first Stop left it in; data written before is read back after.
#include <map>
#include <set>

#include "nvme/registers.h"
#include "nvmebus/dma_buffer_set.h"
#include "qemu_driver_rig.h"

namespace qemue2e {
namespace {

class QemuTeardown : public QemuDriverTest {
 protected:
  std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> LiveByType() const {
    std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> out;
    for (const auto &[type, sum] : memory().Leaks().by_type) out[type] = {sum.count, sum.bytes};
    return out;
  }
};

TEST_P(QemuTeardown, DisconnectKeepsOnlyTheBufferSetAndReconnectReadsTheData) {
  ASSERT_NO_FATAL_FAILURE(Boot(Namespaces()));
  // What the entry point set aside stays; it is there before the connect.
  std::set<uint64_t> before;
  for (const host::Allocation &a : memory().LiveAllocations()) before.insert(a.address);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Children().size(), Namespaces().size());
  const NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set, nullptr);
  std::map<uint32_t, Bytes> written;
  for (const NamespaceCase &c : Namespaces()) {
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(c.nsid);
    ASSERT_NE(bio, nullptr) << c.name;
    written[c.nsid] = Pattern(4 * c.block_size, 200 + c.nsid);
    HostBuffer source(written[c.nsid].size(), 0);
    source.Fill(written[c.nsid]);
    ASSERT_EQ(bio->WriteBlocks(bio, 0, 1, written[c.nsid].size(), source.data()), EFI_SUCCESS) << c.name;
  }

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(Record(), nullptr);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).empty());
  EXPECT_EQ(function_->function().live_mappings(), 0u);
  EXPECT_EQ(backend_->live_bounces(), 0u);
  // QEMU's controller is disabled and no longer decodes or masters, and
  // the queue memory it used is cleared.
  const uint64_t bar0 = backend_->bar0_address();
  const unsigned device = function_->location().device;
  EXPECT_EQ(qemu_->qtest().readl(bar0 + NVME_REG_CC) & NVME_CC_EN, 0u);
  EXPECT_EQ(qemu_->qtest().readl(bar0 + NVME_REG_CSTS) & NVME_CSTS_RDY, 0u);
  EXPECT_EQ(qemu_->qtest().ConfigRead(device, 0, 0x04, 2) & 0x6u, 0u) << "memory space and bus master";
  for (const void *page : {set->AdminSqPage, set->AdminCqPage, set->IoSqPage, set->IoCqPage}) {
    EXPECT_EQ(Bytes(static_cast<const uint8_t *>(page), static_cast<const uint8_t *>(page) + 4096), Bytes(4096, 0));
  }
  const std::set<uint64_t> kept = {
      reinterpret_cast<uint64_t>(set),              reinterpret_cast<uint64_t>(set->AdminSqPage),
      reinterpret_cast<uint64_t>(set->AdminCqPage), reinterpret_cast<uint64_t>(set->IoSqPage),
      reinterpret_cast<uint64_t>(set->IoCqPage),    reinterpret_cast<uint64_t>(set->PrpListPage),
      reinterpret_cast<uint64_t>(set->QueueState),  reinterpret_cast<uint64_t>(set->MetadataPages)};
  EXPECT_NE(set->MetadataPages, nullptr) << "namespaces with metadata keep the shared buffer";
  size_t new_allocations = 0;
  for (const host::Allocation &a : memory().LiveAllocations()) {
    if (before.count(a.address) != 0) continue;
    ++new_allocations;
    EXPECT_EQ(kept.count(a.address), 1u) << "left behind: " << a.bytes << " bytes of type " << a.type;
  }
  EXPECT_EQ(new_allocations, kept.size());
  const auto after_first = LiveByType();

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->DmaBufferSet, set);
  ASSERT_EQ(Children().size(), Namespaces().size());
  for (const NamespaceCase &c : Namespaces()) {
    SCOPED_TRACE(c.name);
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(c.nsid);
    ASSERT_NE(bio, nullptr);
    HostBuffer back(written[c.nsid].size(), 0x40);
    EXPECT_EQ(bio->ReadBlocks(bio, 0, 1, written[c.nsid].size(), back.data()), EFI_SUCCESS);
    EXPECT_EQ(back.bytes(), written[c.nsid]);
  }
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(LiveByType(), after_first);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuTeardown, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace qemue2e
