// Start against QEMU's controller, on DMA memory set aside at End of DXE,
// and left running by an earlier boot stage:
// enabled, with admin queues and an I/O queue pair of its own in memory
// that has since been given back. Start must take the controller down and
// bring it up on the queues of its own DMA buffer set, and commands then
// run there.
#include <set>

#include "nvme/opcodes.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvme/registers.h"
#include "qemu_driver_rig.h"
#include "tests/qemu/qemu_rig.h"

namespace qemue2e {
namespace {

class QemuStart : public QemuDriverTest {};

TEST_P(QemuStart, TakesOverAControllerLeftEnabledWithQueues) {
  const std::vector<NamespaceCase> cases = {Namespaces()[0], Namespaces()[1]};
  ASSERT_NO_FATAL_FAILURE(Boot(cases));
  // The earlier stage's queue memory stays allocated until the end, so the
  // driver's queues cannot land on the same pages by chance.
  nvmetest::HelperOptions options = nvmetest::QemuHelperOptions();
  options.disable_on_destroy = false;
  auto earlier = std::make_unique<nvmetest::NvmeCommandHelper>(function_->pci_io(), nvmetest::RealTimePause, options);
  ASSERT_EQ(earlier->Enable(), EFI_SUCCESS) << backend_->last_error();
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(earlier->SetNumberOfQueues(1, 1, &cqe), EFI_SUCCESS);
  ASSERT_EQ(earlier->CreateIoQueuePair(1, 16, &cqe), EFI_SUCCESS);
  const uint64_t bar0 = backend_->bar0_address();
  const uint64_t earlier_asq = qemu_->qtest().readq(bar0 + NVME_REG_ASQ);
  ASSERT_NE(qemu_->qtest().readl(bar0 + NVME_REG_CSTS) & NVME_CSTS_RDY, 0u);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  ASSERT_EQ(Children().size(), cases.size());
  const NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set, nullptr);
  EXPECT_NE(memory().BusAddressOf(set->AdminSqPage), earlier_asq);
  EXPECT_EQ(qemu_->qtest().readq(bar0 + NVME_REG_ASQ), memory().BusAddressOf(set->AdminSqPage));
  EXPECT_EQ(qemu_->qtest().readq(bar0 + NVME_REG_ACQ), memory().BusAddressOf(set->AdminCqPage));
  for (const NamespaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(c.nsid);
    ASSERT_NE(bio, nullptr);
    const Bytes pattern = Pattern(3 * c.block_size, 300 + c.nsid);
    HostBuffer buffer(pattern.size(), 0);
    buffer.Fill(pattern);
    ASSERT_EQ(bio->WriteBlocks(bio, 0, 7, pattern.size(), buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(ImageBytes(c.nsid, 7 * c.block_size, pattern.size()), pattern);
  }
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  earlier.reset();
}

// At End of DXE the driver sets DMA memory aside for QEMU's function, found
// through its PCI I/O; a Start after that runs on that memory and moves
// data with separate metadata.
TEST_P(QemuStart, RunsOnTheMemorySetAsideAtEndOfDxe) {
  const NamespaceCase &c = Namespaces()[2];
  ASSERT_NE(c.metadata_bytes, 0u);
  ASSERT_NO_FATAL_FAILURE(Boot({c}));
  const uint64_t allocations_before = memory().counters().allocations;
  rig_->env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_GT(memory().counters().allocations, allocations_before);
  std::set<uint64_t> set_aside;
  for (const host::Allocation &a : memory().LiveAllocations()) set_aside.insert(a.address);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  const NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set_aside.count(reinterpret_cast<uint64_t>(set)), 1u);
  EXPECT_EQ(set_aside.count(reinterpret_cast<uint64_t>(set->AdminSqPage)), 1u);

  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(c.nsid);
  ASSERT_NE(bio, nullptr);
  const Bytes pattern = Pattern(c.transfer_blocks * c.block_size, 400);
  HostBuffer buffer(pattern.size(), 0x80);
  buffer.Fill(pattern);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 2, pattern.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(ImageBytes(c.nsid, 2 * c.block_size, pattern.size()), pattern);
  HostBuffer back(pattern.size(), 0x100);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 2, pattern.size(), back.data()), EFI_SUCCESS);
  EXPECT_EQ(back.bytes(), pattern);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuStart, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace qemue2e
