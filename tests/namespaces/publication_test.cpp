// Publication through ConnectController: the child handle of each namespace
// with its device path, Disk Info and Block I/O, the metadata buffer each
// format needs, namespaces without blocks, and a later Start that adds a
// namespace.
#include <algorithm>

#include "driver/driver.h"
#include "namespace/namespace.h"
#include "namespace_fixture.h"

namespace nstest {
namespace {

enum class Metadata { kNone, kExtended, kSeparate };

struct FormatCase {
  const char *name;
  uint8_t format_index;
  bool extended;
  uint8_t pi_type;
  uint64_t blocks;
  uint32_t block_size;
  Metadata metadata;     // which record field points at the shared buffer
  bool keeps_buffer;     // the controller's 2 MiB metadata buffer stays
};

class PublishedFormat : public NamespaceTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PublishedFormat, ChildCarriesPathDiskInfoAndMedia) {
  const FormatCase &c = GetParam();
  const uint64_t eui64 = 0x0011223344556677ull;
  Boot(WithNamespaces({FormattedNamespace(7, c.format_index, c.extended, c.pi_type, c.blocks, eui64)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);

  const std::vector<EFI_HANDLE> children = Children();
  ASSERT_EQ(children.size(), 1u);
  const EFI_HANDLE child = children[0];
  NVME_NAMESPACE_INFO *ns = Namespace(7);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->ChildHandle, child);
  EXPECT_EQ(ns->Published, 1);
  EXPECT_TRUE(OpenedByChild(child));

  // Device path: the controller's path and the namespace node, whose
  // identifier bytes are Identify Namespace bytes 120 to 127 as stored.
  const Bytes identify = ModelIdentify(7);
  const Bytes eui_bytes(identify.begin() + 120, identify.begin() + 128);
  EXPECT_EQ(eui_bytes, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(handles().Interface(child, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path, ns->DevicePath);
  EXPECT_EQ(PathBytes(path), Appended(ControllerPath(), NamespaceNode(7, eui_bytes)));

  // Disk Info.
  auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(handles().Interface(child, EFI_DISK_INFO_PROTOCOL_GUID));
  ASSERT_EQ(info, &ns->DiskInfo);
  EXPECT_EQ(std::memcmp(&info->Interface, &EFI_DISK_INFO_NVME_INTERFACE_GUID, sizeof(EFI_GUID)), 0);
  Bytes out(4096, 0xEE);
  UINT32 size = 4096;
  EXPECT_EQ(info->Identify(info, out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(out, identify);

  // Block I/O media.
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles().Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID));
  ASSERT_EQ(bio, &ns->BlockIo);
  EXPECT_EQ(bio->Revision, 0x2001Fu);
  const EFI_BLOCK_IO_MEDIA *m = bio->Media;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MediaId, 0u);
  EXPECT_EQ(m->RemovableMedia, FALSE);
  EXPECT_EQ(m->MediaPresent, TRUE);
  EXPECT_EQ(m->LogicalPartition, FALSE);
  EXPECT_EQ(m->ReadOnly, FALSE);
  EXPECT_EQ(m->WriteCaching, FALSE);
  EXPECT_EQ(m->BlockSize, c.block_size);
  EXPECT_EQ(m->IoAlign, 4u);
  EXPECT_EQ(m->LastBlock, c.blocks - 1);
  EXPECT_EQ(m->LowestAlignedLba, 0u);
  EXPECT_EQ(m->LogicalBlocksPerPhysicalBlock, 1u);
  EXPECT_EQ(m->OptimalTransferLengthGranularity, c.block_size);
  EXPECT_EQ(bio->Reset(bio, TRUE), EFI_SUCCESS);

  // The metadata decision.
  NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->MetadataPages != nullptr, c.keeps_buffer);
  EXPECT_EQ(ns->ExtendedLbaBuffer, c.metadata == Metadata::kExtended ? set->MetadataPages : nullptr);
  EXPECT_EQ(ns->ExtendedLbaBufferSize, c.metadata == Metadata::kExtended ? 0x200000u : 0u);
  EXPECT_EQ(ns->MetadataBuffer, c.metadata == Metadata::kSeparate ? set->MetadataPages : nullptr);
  EXPECT_EQ(ns->MetadataBufferSize, c.metadata == Metadata::kSeparate ? 0x200000u : 0u);
  EXPECT_EQ(function().function().live_buffers() > 0, true);

  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(Record(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PublishedFormat,
    ::testing::Values(
        FormatCase{"Data512", 0, false, 0, 2048, 512, Metadata::kNone, false},
        FormatCase{"Data4096", 4, false, 0, 300, 4096, Metadata::kNone, false},
        FormatCase{"Meta8Extended", 1, true, 0, 2048, 512, Metadata::kExtended, true},
        FormatCase{"Meta8Separate", 1, false, 0, 2048, 512, Metadata::kSeparate, true},
        FormatCase{"Meta8ProtectedNeedsBufferButSetsNeither", 1, false, 1, 2048, 512, Metadata::kNone, true},
        FormatCase{"Meta8ProtectedExtendedSetsNeither", 5, true, 3, 300, 4096, Metadata::kNone, true},
        FormatCase{"Meta16ProtectedExtended", 2, true, 2, 2048, 512, Metadata::kExtended, true},
        FormatCase{"Meta64ProtectedSeparate", 7, false, 1, 300, 4096, Metadata::kSeparate, true},
        FormatCase{"Meta64Separate", 3, false, 0, 2048, 512, Metadata::kSeparate, true}),
    nvmetest::CaseName());

TEST_F(NamespaceTest, DiskInfoMembersRefuseWithoutWriting) {
  Boot(WithNamespaces({FormattedNamespace(1, 0)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  EFI_DISK_INFO_PROTOCOL *info = &ns->DiskInfo;

  // One byte short: too small, the size needed, nothing copied.
  Bytes out(4096, 0xEE);
  UINT32 size = 4095;
  EXPECT_EQ(info->Identify(info, out.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(out, Bytes(4096, 0xEE));
  // Missing size or buffer.
  EXPECT_EQ(info->Identify(info, out.data(), nullptr), EFI_INVALID_PARAMETER);
  size = 4096;
  EXPECT_EQ(info->Identify(info, nullptr, &size), EFI_INVALID_PARAMETER);

  UINT32 data_size = 96;
  UINT8 sense_number = 0x5A;
  EXPECT_EQ(info->Inquiry(info, out.data(), &data_size), EFI_NOT_FOUND);
  EXPECT_EQ(info->SenseData(info, out.data(), &data_size, &sense_number), EFI_NOT_FOUND);
  EXPECT_EQ(data_size, 96u);
  EXPECT_EQ(sense_number, 0x5A);
  EXPECT_EQ(out, Bytes(4096, 0xEE));
  UINT32 channel = 7, device = 9;
  EXPECT_EQ(info->WhichIde(info, &channel, &device), EFI_UNSUPPORTED);
  EXPECT_EQ(channel, 7u);
  EXPECT_EQ(device, 9u);
}

// Records in discovery order, one child per active namespace, and the
// 2 MiB buffer kept while any namespace with metadata remains.
TEST_F(NamespaceTest, SeveralNamespacesShareTheMetadataBuffer) {
  Boot(WithNamespaces({FormattedNamespace(3, 0), FormattedNamespace(1, 1), FormattedNamespace(2, 4, false, 0, 64)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  std::vector<uint32_t> order;
  for (NVME_NAMESPACE_INFO *ns : Namespaces()) order.push_back(ns->NamespaceId);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Children().size(), 3u);
  NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set->MetadataPages, nullptr);
  EXPECT_EQ(Namespace(1)->MetadataBuffer, set->MetadataPages);
  EXPECT_EQ(Namespace(3)->MetadataBuffer, nullptr);
  EXPECT_EQ(Namespace(2)->MetadataBuffer, nullptr);
  // Each namespace maps the PRP-list page on its own.
  for (NVME_NAMESPACE_INFO *ns : Namespaces()) {
    EXPECT_EQ(ns->PrpListHostAddress, set->PrpListPage);
    EXPECT_NE(ns->PrpListMapping, nullptr);
  }
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

// An inactive namespace (Identify data all zero, so NSZE 0) named by the
// remaining device path: a child with device path and Disk Info, opened by
// child controller and published, but no Block I/O.
TEST_F(NamespaceTest, NamespaceWithoutBlocksGetsNoBlockIo) {
  NamespaceConfig inactive = FormattedNamespace(2, 0);
  inactive.attached = false;
  Boot(WithNamespaces({FormattedNamespace(1, 0), inactive}));
  const Bytes remaining = Appended(kEndNode, NamespaceNode(2, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &remaining), EFI_SUCCESS);

  ASSERT_EQ(Namespaces().size(), 1u);
  NVME_NAMESPACE_INFO *ns = Namespace(2);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->Published, 1);
  ASSERT_NE(ns->ChildHandle, nullptr);
  EXPECT_TRUE(OpenedByChild(ns->ChildHandle));
  EXPECT_TRUE(handles().HasProtocol(ns->ChildHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_TRUE(handles().HasProtocol(ns->ChildHandle, EFI_DISK_INFO_PROTOCOL_GUID));
  EXPECT_FALSE(handles().HasProtocol(ns->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(PathBytes(ns->DevicePath), Appended(ControllerPath(), NamespaceNode(2, Bytes(8, 0))));
  // No namespace needs the metadata buffer.
  EXPECT_EQ(Record()->DmaBufferSet->MetadataPages, nullptr);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// Formats the driver cannot describe, as a misbehaving controller might
// report them: the child is published with device path and Disk Info but
// without Block I/O, and nothing is shifted or divided by a bad size.
TEST_F(NamespaceTest, IndescribableFormatsGetNoBlockIo) {
  struct Case {
    const char *name;
    uint8_t lbads;   // written into the selected entry
    uint8_t flbas;
    uint8_t nlbaf;
  };
  const Case cases[] = {
      {"data size 0", 0, 0x00, 7},     {"block below 512", 8, 0x00, 7}, {"block of 2^32", 32, 0x00, 7},
      {"block of 2^64", 64, 0x00, 7},  {"index above NLBAF", 9, 0x05, 3}, {"extended index above NLBAF", 9, 0x1F, 7},
  };
  Boot(WithNamespaces({FormattedNamespace(1, 1), FormattedNamespace(2, 0), FormattedNamespace(3, 0)}));
  const Bytes remaining = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &remaining), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *controller = Record();
  ASSERT_NE(controller, nullptr);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(NvmeDiscoverNamespace(controller, 2), EFI_SUCCESS);
    NVME_NAMESPACE_INFO *ns = Namespace(2);
    ASSERT_NE(ns, nullptr);
    UINT8 *id = ns->IdentifyNamespace;
    NvmeWrite8(id, NVME_IDNS_NLBAF, c.nlbaf);
    NvmeWrite8(id, NVME_IDNS_FLBAS, c.flbas);
    NvmeWrite8(id, NvmeLbafOffset(NvmeFlbasFormatIndex(c.flbas)) + NVME_LBAF_LBADS, c.lbads);
    NvmeWrite16(id, NvmeLbafOffset(NvmeFlbasFormatIndex(c.flbas)) + NVME_LBAF_MS, 8);

    EXPECT_EQ(NvmePublishNamespaces(&gNvmeDriverBinding, controller), EFI_SUCCESS);
    EXPECT_EQ(ns->Published, 1);
    EXPECT_TRUE(handles().HasProtocol(ns->ChildHandle, EFI_DISK_INFO_PROTOCOL_GUID));
    EXPECT_FALSE(handles().HasProtocol(ns->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
    EXPECT_EQ(ns->MetadataBuffer, nullptr);
    EXPECT_EQ(ns->ExtendedLbaBuffer, nullptr);

    EFI_HANDLE child = ns->ChildHandle;
    ASSERT_EQ(Disconnect(0, child), EFI_SUCCESS);
    EXPECT_EQ(Namespace(2), nullptr);
    EXPECT_FALSE(handles().IsHandle(child));
  }
  // Namespace 1 (8 metadata bytes, separate) kept the buffer throughout.
  EXPECT_NE(controller->DmaBufferSet->MetadataPages, nullptr);
  EXPECT_EQ(Namespace(1)->MetadataBuffer, controller->DmaBufferSet->MetadataPages);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// A later Start names one more namespace: only it is discovered and
// published; the earlier child is untouched and the buffer an earlier
// namespace uses is not released.
TEST_F(NamespaceTest, LaterStartAddsOneNamespace) {
  Boot(WithNamespaces({FormattedNamespace(1, 1), FormattedNamespace(2, 0), FormattedNamespace(3, 4)}));
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  ASSERT_EQ(Namespaces().size(), 1u);
  NVME_NAMESPACE_INFO *ns1 = Namespace(1);
  const EFI_HANDLE child1 = ns1->ChildHandle;
  VOID *buffer = Record()->DmaBufferSet->MetadataPages;
  ASSERT_NE(buffer, nullptr);
  const size_t mappings = function().function().live_mappings();

  const Bytes third = Appended(kEndNode, NamespaceNode(3, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &third), EFI_SUCCESS);
  ASSERT_EQ(Namespaces().size(), 2u);
  EXPECT_EQ(Namespaces()[0], ns1);
  EXPECT_EQ(ns1->ChildHandle, child1);
  EXPECT_EQ(Namespace(2), nullptr);
  NVME_NAMESPACE_INFO *ns3 = Namespace(3);
  ASSERT_NE(ns3, nullptr);
  EXPECT_EQ(ns3->Published, 1);
  EXPECT_TRUE(handles().HasProtocol(ns3->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(Children().size(), 2u);
  // No new mapping: namespace 3 shares namespace 1's mapping of the
  // controller's PRP-list page. Namespace 1 still holds the metadata buffer.
  EXPECT_EQ(function().function().live_mappings(), mappings);
  EXPECT_EQ(ns3->PrpListMapping, ns1->PrpListMapping);
  EXPECT_EQ(ns3->PrpListDeviceAddress, ns1->PrpListDeviceAddress);
  EXPECT_EQ(Record()->DmaBufferSet->MetadataPages, buffer);
  EXPECT_EQ(ns1->MetadataBuffer, buffer);

  // The same namespace again is already started: nothing new.
  EXPECT_NE(Connect(0, &third), EFI_SUCCESS);
  EXPECT_EQ(Namespaces().size(), 2u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

// The metadata buffer belongs to the DMA buffer set and outlives a
// disconnect. A later Start whose namespaces need none of it gives it back.
TEST_F(NamespaceTest, BufferKeptFromAnEarlierStartIsFreedWhenNoNamespaceNeedsIt) {
  Boot(WithNamespaces({FormattedNamespace(1, 1), FormattedNamespace(2, 0)}));
  const Bytes with_metadata = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &with_metadata), EFI_SUCCESS);
  NVME_DMA_BUFFER_SET *set = Record()->DmaBufferSet;
  ASSERT_NE(set->MetadataPages, nullptr);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  ASSERT_NE(set->MetadataPages, nullptr);
  const size_t buffers = function().function().live_buffers();

  const Bytes without_metadata = Appended(kEndNode, NamespaceNode(2, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &without_metadata), EFI_SUCCESS);
  ASSERT_EQ(Record()->DmaBufferSet, set);
  ASSERT_NE(Namespace(2), nullptr);
  EXPECT_EQ(Namespace(2)->Published, 1);
  EXPECT_EQ(set->MetadataPages, nullptr);
  EXPECT_EQ(function().function().live_buffers(), buffers - 1);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

TEST_F(NamespaceTest, DiscoveryAppendsInCallOrderAndRefusesDuplicates) {
  ControllerConfig config =
      WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0), FormattedNamespace(3, 0)});
  // Without the security commands no child handle exists before publication.
  config.oacs = static_cast<uint16_t>(config.oacs & ~NVME_OACS_SECURITY);
  Boot(config);
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  ASSERT_EQ(NvmeDiscoverNamespace(Record(), 3), EFI_SUCCESS);
  ASSERT_EQ(NvmeDiscoverNamespace(Record(), 2), EFI_SUCCESS);
  const uint64_t allocations = Allocations();
  EXPECT_EQ(NvmeDiscoverNamespace(Record(), 2), EFI_ALREADY_STARTED);
  EXPECT_EQ(Allocations(), allocations);

  std::vector<uint32_t> order;
  for (NVME_NAMESPACE_INFO *ns : Namespaces()) order.push_back(ns->NamespaceId);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 2}));
  // Fresh records: unpublished, no child handle yet (no storage security),
  // their own Identify data, media id 0.
  NVME_NAMESPACE_INFO *ns3 = Namespace(3);
  EXPECT_EQ(ns3->Signature, NVME_NAMESPACE_INFO_SIGNATURE);
  EXPECT_EQ(ns3->Published, 0);
  EXPECT_EQ(ns3->ChildHandle, nullptr);
  EXPECT_EQ(ns3->Controller, Record());
  ASSERT_NE(ns3->BlockIo.Media, nullptr);
  EXPECT_EQ(ns3->BlockIo.Media->MediaId, 0u);
  EXPECT_EQ(Bytes(ns3->IdentifyNamespace, ns3->IdentifyNamespace + 4096), ModelIdentify(3));

  EXPECT_EQ(NvmePublishNamespaces(&gNvmeDriverBinding, Record()), EFI_SUCCESS);
  EXPECT_EQ(Children().size(), 3u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// A failed Identify Namespace gives the command's error status and leaves
// nothing behind.
TEST_F(NamespaceTest, FailedIdentifyLeavesNoRecord) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)}));
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  const auto live = LiveByType();
  model()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, 0x06, 0, 0x02));
  EXPECT_EQ(NvmeDiscoverNamespace(Record(), 2), EFI_DEVICE_ERROR);
  EXPECT_EQ(Namespace(2), nullptr);
  EXPECT_EQ(Namespaces().size(), 1u);
  EXPECT_EQ(LiveByType(), live);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

}  // namespace
}  // namespace nstest
