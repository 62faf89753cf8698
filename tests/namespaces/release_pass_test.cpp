// The release pass of publication: a record whose publication failed is
// taken down in the same call with whatever it had installed, the others
// are unaffected, and the status is that of the last record handled.
#include "driver/driver.h"
#include "namespace/namespace.h"
#include "namespace_fixture.h"

namespace nstest {
namespace {

constexpr size_t kMetadataBufferBytes = 512 * 4096;

// Every namespace fails: the child's device path cannot be allocated.
// Start fails with that status and leaves no child, record, mapping or
// metadata buffer; a later Start enumerates and publishes them all.
TEST_F(NamespaceTest, FailedPublicationOfEveryNamespaceIsUndoneAndRetried) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 1), FormattedNamespace(3, 6, true)}));
  const size_t child_path_bytes = ControllerPath().size() + 16;
  env_memory().FailAllocationsOfSize(child_path_bytes);
  // Start's own status (the connect logic reports only that no driver
  // started).
  EXPECT_EQ(gNvmeDriverBinding.Start(&gNvmeDriverBinding, controller_handle(), nullptr), EFI_OUT_OF_RESOURCES);
  env_memory().ClearFailAllocationsOfSize(child_path_bytes);

  ASSERT_NE(Record(), nullptr);
  EXPECT_TRUE(Namespaces().empty());
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID).empty());
  EXPECT_TRUE(handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).empty());
  EXPECT_EQ(Record()->DmaBufferSet->MetadataPages, nullptr);
  const size_t controller_mappings = function().function().live_mappings();

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(Namespaces().size(), 3u);
  EXPECT_EQ(Children().size(), 3u);
  // The three share one mapping of the controller's PRP-list page.
  EXPECT_EQ(function().function().live_mappings(), controller_mappings + 1);
  EXPECT_EQ(Namespace(2)->PrpListMapping, Namespace(1)->PrpListMapping);
  EXPECT_EQ(Namespace(3)->PrpListMapping, Namespace(1)->PrpListMapping);
  EXPECT_NE(Record()->DmaBufferSet->MetadataPages, nullptr);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

enum class Failure { kPrpListMap, kMetadataBuffer };

struct FailureCase {
  const char *name;
  Failure failure;
  bool failing_record_last;  // the failing record is the last one handled
};

class ReleasePass : public NamespaceTest, public ::testing::WithParamInterface<FailureCase> {};

// Namespace 1 (no metadata) is published by Start, so the controller holds
// no metadata buffer. Namespaces 2 (8 metadata bytes, separate) and 3 (no
// metadata) are discovered and published directly; 2 fails either at its
// first step (the PRP-list page cannot be mapped) or at its last (the
// metadata buffer cannot be allocated, after device path, Disk Info and
// Block I/O were installed). The namespaces share one mapping of the
// PRP-list page, so only a record that finds no other holding it maps the
// page: for that failure namespace 1 is not published first, and namespace
// 2 is the first record handled (handled after 3 it would share 3's
// mapping).
TEST_P(ReleasePass, RemovesOnlyTheFailedRecord) {
  const FailureCase &c = GetParam();
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 1), FormattedNamespace(3, 0)}));
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  const bool first_stands = c.failure != Failure::kPrpListMap;
  if (first_stands) {
    ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  } else {
    // Start keeps the controller when namespace 1's child path cannot be
    // allocated, and namespace 1 leaves no mapping behind.
    const size_t child_path_bytes = ControllerPath().size() + 16;
    env_memory().FailAllocationsOfSize(child_path_bytes);
    auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(first.data()));
    EXPECT_EQ(gNvmeDriverBinding.Start(&gNvmeDriverBinding, controller_handle(), path), EFI_OUT_OF_RESOURCES);
    env_memory().ClearFailAllocationsOfSize(child_path_bytes);
    ASSERT_TRUE(Namespaces().empty());
  }
  NVME_CONTROLLER_INFO *controller = Record();
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->DmaBufferSet->MetadataPages, nullptr);

  if (c.failing_record_last) {
    ASSERT_EQ(NvmeDiscoverNamespace(controller, 3), EFI_SUCCESS);
    ASSERT_EQ(NvmeDiscoverNamespace(controller, 2), EFI_SUCCESS);
  } else {
    ASSERT_EQ(NvmeDiscoverNamespace(controller, 2), EFI_SUCCESS);
    ASSERT_EQ(NvmeDiscoverNamespace(controller, 3), EFI_SUCCESS);
  }
  NVME_NAMESPACE_INFO *failing = Namespace(2);
  ASSERT_NE(failing, nullptr);
  EFI_BLOCK_IO_MEDIA *failing_media = failing->BlockIo.Media;
  const size_t mappings = function().function().live_mappings();

  // The failing record's Map of the page is the first Map of the call.
  if (c.failure == Failure::kPrpListMap) {
    function().function().map_faults().fail_call = function().function().map_calls() + 1;
  } else {
    env_memory().FailAllocationsOfSize(kMetadataBufferBytes);
  }
  const EFI_STATUS status = NvmePublishNamespaces(&gNvmeDriverBinding, controller);
  env_memory().ClearFaultInjection();
  function().function().map_faults() = {};

  // Both injected failures report EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(status, c.failing_record_last ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
  EXPECT_EQ(Namespace(2), nullptr);
  EXPECT_EQ(env_memory().FindAllocation(failing), nullptr);
  EXPECT_EQ(env_memory().FindAllocation(failing_media), nullptr);
  // Namespace 3 and (unless stopped) 1 stand; only their children exist,
  // sharing one mapping of the PRP-list page: namespace 3 maps it when
  // namespace 1 is gone and 2 failed.
  ASSERT_NE(Namespace(3), nullptr);
  EXPECT_EQ(Namespace(3)->Published, 1);
  const size_t standing = first_stands ? 2 : 1;
  EXPECT_EQ(Children().size(), standing);
  EXPECT_EQ(handles().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID).size(), standing);
  EXPECT_EQ(handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size(), standing);
  EXPECT_EQ(handles().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID).size(), standing + 1);  // and the controller's
  EXPECT_EQ(function().function().live_mappings(), first_stands ? mappings : mappings + 1);
  if (first_stands) {
    EXPECT_EQ(Namespace(3)->PrpListMapping, Namespace(1)->PrpListMapping);
  }
  EXPECT_EQ(controller->DmaBufferSet->MetadataPages, nullptr);

  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReleasePass,
    ::testing::Values(FailureCase{"PrpListMapFailsFirst", Failure::kPrpListMap, false},
                      FailureCase{"MetadataBufferFailsFirst", Failure::kMetadataBuffer, false},
                      FailureCase{"MetadataBufferFailsLast", Failure::kMetadataBuffer, true}),
    nvmetest::CaseName());

// A record left unpublished with everything installed (its by-child open
// did not happen) is completed by the next publication: no second mapping,
// no second installation, one by-child open.
TEST_F(NamespaceTest, UnpublishedRecordWithItsProtocolsIsCompletedNotRebuilt) {
  Boot(WithNamespaces({FormattedNamespace(1, 1)}));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  const EFI_HANDLE child = ns->ChildHandle;
  ASSERT_EQ(bs()->CloseProtocol(controller_handle(), &EFI_PCI_IO_PROTOCOL_GUID, driver_handle_, child), EFI_SUCCESS);
  ns->Published = 0;
  const size_t mappings = function().function().live_mappings();
  const VOID *mapping = ns->PrpListMapping;
  const EFI_DEVICE_PATH_PROTOCOL *path = ns->DevicePath;

  EXPECT_EQ(NvmePublishNamespaces(&gNvmeDriverBinding, Record()), EFI_SUCCESS);
  EXPECT_EQ(ns->Published, 1);
  EXPECT_EQ(ns->ChildHandle, child);
  EXPECT_TRUE(OpenedByChild(child));
  EXPECT_EQ(ns->PrpListMapping, mapping);
  EXPECT_EQ(ns->DevicePath, path);
  EXPECT_EQ(function().function().live_mappings(), mappings);
  EXPECT_TRUE(handles().HasProtocol(child, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

}  // namespace
}  // namespace nstest
