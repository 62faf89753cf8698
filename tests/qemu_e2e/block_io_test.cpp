// Block I/O against QEMU's controller: a write larger than QEMU's largest
// transfer (on every format where QEMU can take one, see the table) lands
// at its LBAs in QEMU's disk image, reads back whole, and what is put into
// the image behind the driver's back is what a read returns.
#include "nvme/identify.h"
#include "qemu_driver_rig.h"

namespace qemue2e {
namespace {

class QemuBlockIo : public QemuDriverTest {};

TEST_P(QemuBlockIo, WritesCrossingTheLargestTransferReadBackAndLandInTheImage) {
  ASSERT_NO_FATAL_FAILURE(Boot(Namespaces()));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  ASSERT_EQ(Record()->IdentifyController[NVME_IDCTRL_MDTS], 7u) << "the transfer sizes below assume QEMU's default";
  const size_t mappings_after_connect = function_->function().live_mappings();
  EFI_BOOT_SERVICES *bs = rig_->env.BootServices();

  for (const NamespaceCase &c : Namespaces()) {
    SCOPED_TRACE(c.name);
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(c.nsid);
    ASSERT_NE(bio, nullptr);
    const uint32_t bs_bytes = c.block_size;
    // Starting off any boundary.
    const uint64_t lba = 5;
    const uint64_t blocks = c.transfer_blocks;
    const size_t bytes = blocks * bs_bytes;
    const Bytes pattern = Pattern(bytes, c.nsid);

    // From memory the device cannot reach, not page-aligned: bounced.
    HostBuffer source(bytes, 0x208);
    source.Fill(pattern);
    ASSERT_EQ(bio->WriteBlocks(bio, 0, lba, bytes, source.data()), EFI_SUCCESS);
    EXPECT_EQ(ImageBytes(c.nsid, lba * bs_bytes, bytes), pattern);
    EXPECT_EQ(ImageBytes(c.nsid, (lba - 1) * bs_bytes, bs_bytes), Bytes(bs_bytes, 0)) << "block before";
    EXPECT_EQ(ImageBytes(c.nsid, (lba + blocks) * bs_bytes, bs_bytes), Bytes(bs_bytes, 0)) << "block after";

    // Into pool memory the device reaches where it is.
    void *pool = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, bytes, &pool), EFI_SUCCESS);
    std::memset(pool, 0xA5, bytes);
    EXPECT_EQ(bio->ReadBlocks(bio, 0, lba, bytes, pool), EFI_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(pool), static_cast<uint8_t *>(pool) + bytes), pattern);
    EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);

    // The last two blocks, put into the image directly.
    const uint64_t last = bio->Media->LastBlock;
    ASSERT_EQ(last, ExpectedBlocks(c) - 1);
    const Bytes seeded = Pattern(2 * bs_bytes, 100 + c.nsid);
    WriteImage(c.nsid, (last - 1) * bs_bytes, seeded);
    HostBuffer tail(2 * bs_bytes, 0x10C);
    EXPECT_EQ(bio->ReadBlocks(bio, 0, last - 1, 2 * bs_bytes, tail.data()), EFI_SUCCESS);
    EXPECT_EQ(tail.bytes(), seeded);

    EXPECT_EQ(bio->FlushBlocks(bio), EFI_SUCCESS);
  }

  EXPECT_EQ(function_->function().live_mappings(), mappings_after_connect);
  EXPECT_EQ(backend_->live_bounces(), 0u);
  EXPECT_GT(backend_->bounced_maps(), 0u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuBlockIo, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace qemue2e
