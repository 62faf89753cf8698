// What publication and discovery refuse: a PRP-list page that Map maps
// only in part, and the identifiers 0 and FFFFFFFFh, which name no single
// namespace, whether the controller's active list or a RemainingDevicePath
// brings them.
#include "driver/driver.h"
#include "namespace/namespace.h"
#include "driver_cases.h"
#include "nvme/opcodes.h"
#include "tests/spine/service_patch.h"

namespace nstest {
namespace {

// ---- A short mapping of the PRP-list page -----------------------------------

struct ShortMap {
  EFI_PCI_IO_PROTOCOL_MAP original = nullptr;
  VOID *page = nullptr;  // the host address whose mapping is cut
  UINTN cut_to = 0;
  int cuts = 0;
};
ShortMap g_short;

EFI_STATUS EFIAPI CuttingMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                             UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) noexcept {
  EFI_STATUS status = g_short.original(This, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
  if (!EFI_ERROR(status) && HostAddress == g_short.page && *NumberOfBytes > g_short.cut_to) {
    *NumberOfBytes = g_short.cut_to;
    ++g_short.cuts;
  }
  return status;
}

struct CutCase {
  const char *name;
  UINTN cut_to;  // bytes Map reports for the page
};
using ShortPrpListMapping = DriverCaseTest<CutCase>;

// A namespace whose PRP-list page maps short is not published: its mapping
// is undone, its record released, Start reports the failure, and the
// namespace published before is untouched. The namespaces share one mapping
// of the page, so the namespace that maps it is one published while no
// other holds it: the first Start names a namespace the controller does
// not have, so the controller is started with none.
TEST_P(ShortPrpListMapping, FailsThatNamespaceOnly) {
  const UINTN cut_to = param().cut_to;
  Boot(WithNamespaces({FormattedNamespace(1, 1), FormattedNamespace(2, 0)}), kind());
  const Bytes none = Appended(kEndNode, NamespaceNode(7, Bytes(8, 0)));
  (void)Connect(0, &none);
  ASSERT_NE(Record(), nullptr);
  ASSERT_TRUE(Namespaces().empty());
  const size_t mappings = function().function().live_mappings();
  const auto live = LiveByType();

  {
    EFI_PCI_IO_PROTOCOL *pci_io = function().pci_io();
    spinetest::MemberPatch<EFI_PCI_IO_PROTOCOL_MAP> patch(&pci_io->Map, CuttingMap);
    g_short = ShortMap{patch.original(), Record()->DmaBufferSet->PrpListPage, cut_to, 0};
    const Bytes second = Appended(kEndNode, NamespaceNode(2, Bytes(8, 0)));
    EXPECT_TRUE(EFI_ERROR(Connect(0, &second)));
    EXPECT_EQ(g_short.cuts, 1);
    EXPECT_EQ(Namespace(2), nullptr);
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(function().function().live_mappings(), mappings);
    EXPECT_EQ(LiveByType(), live);
  }

  // The page maps whole for the next namespace, which is published.
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *ns1 = Namespace(1);
  ASSERT_NE(ns1, nullptr);
  EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{ns1->ChildHandle});
  EXPECT_EQ(function().function().live_mappings(), mappings + 1);
  EXPECT_EQ(ns1->Published, 1);
  EXPECT_TRUE(handles().HasProtocol(ns1->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(ns1->MetadataBuffer, Record()->DmaBufferSet->MetadataPages);

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(function().function().live_mappings(), 0u);
}

const CutCase kCutCases[] = {{"To0", 0}, {"To8", 8}, {"ToHalfAPage", 2048}, {"OneByteShort", 4095}};

INSTANTIATE_TEST_SUITE_P(CutLengths, ShortPrpListMapping, spinetest::BothDriversWith(kCutCases), nvmetest::CaseName());

// ---- NSID 0 and FFFFFFFFh -----------------------------------------------------

using ReservedNamespaceIds = DriverKindTest;

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

// Identify Namespace commands the model was sent for an NSID.
size_t IdentifiesFor(const sim::nvme::Controller &model, uint32_t nsid) {
  size_t n = 0;
  for (const sim::nvme::TraceEntry &e : model.trace().entries()) {
    if (e.admin && e.opcode == NVME_ADMIN_IDENTIFY && (e.dwords[10] & 0xFF) == NVME_CNS_NAMESPACE && e.nsid == nsid) {
      ++n;
    }
  }
  return n;
}

// A controller with namespace management answers Identify Namespace for
// FFFFFFFFh with the capabilities common to its namespaces, which look like
// a namespace without blocks. An active list naming it gets no record and
// no child for it, and the namespaces around it are published.
TEST_P(ReservedNamespaceIds, BroadcastNsidInTheActiveListIsNoNamespace) {
  ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)});
  config.oacs |= NVME_OACS_NS_MANAGEMENT;
  config.reported_active_namespaces = {1, kBroadcast, 2};
  Boot(config, GetParam());
  ASSERT_EQ(Connect(), EFI_SUCCESS);

  std::vector<uint32_t> nsids;
  for (NVME_NAMESPACE_INFO *ns : Namespaces()) nsids.push_back(ns->NamespaceId);
  EXPECT_EQ(nsids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Children().size(), 2u);
  EXPECT_EQ(IdentifiesFor(*model(), kBroadcast), 0u);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
}

// A RemainingDevicePath naming NSID 0 or FFFFFFFFh adds nothing, on a
// controller that is being started and on one already running: no command
// is sent for it and nothing is allocated.
TEST_P(ReservedNamespaceIds, NodeNamingNsidZeroOrBroadcastAddsNothing) {
  ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)});
  config.oacs |= NVME_OACS_NS_MANAGEMENT;
  Boot(config, GetParam());
  for (uint32_t nsid : {0u, kBroadcast}) {
    SCOPED_TRACE(nsid);
    const Bytes node = Appended(kEndNode, NamespaceNode(nsid, Bytes(8, 0)));
    model()->trace().Clear();
    ASSERT_EQ(Connect(0, &node), EFI_SUCCESS);
    ASSERT_NE(Record(), nullptr);
    EXPECT_TRUE(Namespaces().empty());
    EXPECT_TRUE(Children().empty());

    const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
    ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
    ASSERT_EQ(Namespaces().size(), 1u);
    const auto live = LiveByType();
    EXPECT_EQ(Connect(0, &node), EFI_SUCCESS);
    EXPECT_EQ(Namespaces().size(), 1u);
    EXPECT_EQ(Children().size(), 1u);
    EXPECT_EQ(LiveByType(), live);
    EXPECT_EQ(IdentifiesFor(*model(), nsid), 0u);
    EXPECT_EQ(IdentifiesFor(*model(), 1), 1u);
    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReservedNamespaceIds, spinetest::BothDrivers(), nvmetest::CaseName());

// Discovery itself refuses both identifiers before it allocates or sends
// anything.
TEST_F(NamespaceTest, DiscoveryRefusesNsidZeroAndBroadcast) {
  ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0)});
  config.oacs |= NVME_OACS_NS_MANAGEMENT;
  Boot(config);
  const Bytes first = Appended(kEndNode, NamespaceNode(1, Bytes(8, 0)));
  ASSERT_EQ(Connect(0, &first), EFI_SUCCESS);
  model()->trace().Clear();
  const uint64_t allocations = Allocations();
  EXPECT_EQ(NvmeDiscoverNamespace(Record(), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvmeDiscoverNamespace(Record(), kBroadcast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Allocations(), allocations);
  EXPECT_TRUE(model()->trace().entries().empty());
  EXPECT_EQ(Namespaces().size(), 1u);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
}

}  // namespace
}  // namespace nstest
