// Publication against QEMU's controller: after a recursive connect every
// namespace QEMU reports has its child handle, tied to the controller, with
// the namespace's device path, Disk Info carrying QEMU's Identify Namespace
// data, and Block I/O media that match the namespace's format and size.
#include <string>

#include "nvme/identify.h"
#include "qemu_driver_rig.h"

namespace qemue2e {
namespace {

class QemuPublication : public QemuDriverTest {};

// The eight EUI64 bytes of the path node: QEMU stores the configured value
// most significant byte first.
Bytes Eui64Bytes(const std::optional<uint64_t> &eui64) {
  Bytes out(8, 0);
  for (int i = 0; eui64 && i < 8; ++i) out[i] = static_cast<uint8_t>(*eui64 >> (56 - 8 * i));
  return out;
}

Bytes NamespacePath(const Bytes &parent, uint32_t nsid, const Bytes &eui64) {
  Bytes out(parent.begin(), parent.end() - 4);
  const uint8_t header[4] = {0x03, 0x17, 0x10, 0x00};
  out.insert(out.end(), header, header + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(nsid >> (8 * i)));
  out.insert(out.end(), eui64.begin(), eui64.end());
  const uint8_t end[4] = {0x7F, 0xFF, 0x04, 0x00};
  out.insert(out.end(), end, end + 4);
  return out;
}

TEST_P(QemuPublication, EveryNamespaceHasItsChildWithPathDiskInfoAndMedia) {
  ASSERT_NO_FATAL_FAILURE(Boot(Namespaces()));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  ASSERT_EQ(Children().size(), Namespaces().size());
  ASSERT_EQ(rig_->Namespaces(controller_handle()).size(), Namespaces().size());
  const Bytes parent = PathBytes(function_->device_path());

  for (const NamespaceCase &c : Namespaces()) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE child = ChildWithNsid(c.nsid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(PathBytes(Protocol<EFI_DEVICE_PATH_PROTOCOL>(child, EFI_DEVICE_PATH_PROTOCOL_GUID)),
              NamespacePath(parent, c.nsid, Eui64Bytes(c.eui64)));

    // Disk Info hands out QEMU's Identify Namespace data, which describes
    // the format asked for.
    auto *disk_info = Protocol<EFI_DISK_INFO_PROTOCOL>(child, EFI_DISK_INFO_PROTOCOL_GUID);
    ASSERT_NE(disk_info, nullptr);
    EXPECT_EQ(std::memcmp(&disk_info->Interface, &EFI_DISK_INFO_NVME_INTERFACE_GUID, sizeof(EFI_GUID)), 0);
    Bytes id(4096, 0);
    UINT32 size = 4096;
    ASSERT_EQ(disk_info->Identify(disk_info, id.data(), &size), EFI_SUCCESS);
    uint64_t nsze = 0;
    std::memcpy(&nsze, id.data() + NVME_IDNS_NSZE, 8);
    EXPECT_EQ(nsze, ExpectedBlocks(c));
    const uint8_t flbas = id[NVME_IDNS_FLBAS];
    const size_t lbaf = NVME_IDNS_LBAF + NvmeFlbasFormatIndex(flbas) * NVME_IDNS_LBAF_ENTRY_SIZE;
    EXPECT_EQ(1u << id[lbaf + NVME_LBAF_LBADS], c.block_size);
    EXPECT_EQ(id[lbaf + NVME_LBAF_MS] | (id[lbaf + NVME_LBAF_MS + 1] << 8), c.metadata_bytes);
    EXPECT_EQ((flbas & NVME_FLBAS_EXTENDED) != 0, c.extended);
    EXPECT_EQ(Bytes(id.begin() + NVME_IDNS_EUI64, id.begin() + NVME_IDNS_EUI64 + 8), Eui64Bytes(c.eui64));

    auto *bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(child, EFI_BLOCK_IO_PROTOCOL_GUID);
    ASSERT_NE(bio, nullptr);
    ASSERT_NE(bio->Media, nullptr);
    EXPECT_EQ(bio->Revision, 0x2001Fu);
    EXPECT_EQ(bio->Media->BlockSize, c.block_size);
    EXPECT_EQ(bio->Media->LastBlock, ExpectedBlocks(c) - 1);
    EXPECT_EQ(bio->Media->IoAlign, 4u);
    EXPECT_TRUE(bio->Media->MediaPresent);
    EXPECT_FALSE(bio->Media->ReadOnly);
    EXPECT_EQ(bio->Media->MediaId, 0u);

    // Which shared buffer the block path will use for the metadata.
    NVME_NAMESPACE_INFO *ns = NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo);
    const bool separate = c.metadata_bytes != 0 && !c.extended && !(c.pi != 0 && c.metadata_bytes == 8);
    const bool extended = c.metadata_bytes != 0 && c.extended && !(c.pi != 0 && c.metadata_bytes == 8);
    EXPECT_EQ(ns->MetadataBuffer != nullptr, separate);
    EXPECT_EQ(ns->ExtendedLbaBuffer != nullptr, extended);

    // A child is named after QEMU's model number, without its padding.
    CHAR16 *name = nullptr;
    ASSERT_EQ(rig_->names()->GetControllerName(rig_->names(), controller_handle(), child, const_cast<CHAR8 *>("en-US"),
                                               &name),
              EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"QEMU NVMe Ctrl");
  }

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID).empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuPublication, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace qemue2e
