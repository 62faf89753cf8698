// Publication opens the controller's PCI I/O by child controller for each
// new child without asking the firmware for the protocol's open list. That
// list gains an entry with every child, so looking through it once per
// child made a connect's cost grow with the square of the namespace count.
// A child made at discovery (the controller supports the security commands)
// is new too; only a child that a failed release left behind can hold an
// open already (tests/namespaces/republication_test.cpp).
#include "driver_cases.h"
#include "tests/spine/service_patch.h"

namespace nstest {
namespace {

struct OpenListLookups {
  EFI_OPEN_PROTOCOL_INFORMATION original = nullptr;
  EFI_HANDLE controller = nullptr;
  size_t calls = 0;
};
OpenListLookups g_lookups;

EFI_STATUS EFIAPI CountingOpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries,
                                                  UINTN *count) noexcept {
  if (handle == g_lookups.controller && protocol != nullptr && *protocol == EFI_PCI_IO_PROTOCOL_GUID) {
    ++g_lookups.calls;
  }
  return g_lookups.original(handle, protocol, entries, count);
}

struct CountCase {
  const char *name;
  uint32_t namespaces;
};
const CountCase kCountCases[] = {{"One", 1}, {"ThirtyTwo", 32}};

using PublicationOpenList = DriverCaseTest<CountCase>;

TEST_P(PublicationOpenList, NewChildrenAreOpenedWithoutLookingThroughTheOpenList) {
  std::vector<NamespaceConfig> namespaces;
  for (uint32_t nsid = 1; nsid <= param().namespaces; ++nsid) namespaces.push_back(FormattedNamespace(nsid, 0));
  ControllerConfig config = WithNamespaces(namespaces);
  ASSERT_NE(config.oacs & NVME_OACS_SECURITY, 0) << "children are made at discovery only with the security commands";
  Boot(config, kind());

  g_lookups = {bs()->OpenProtocolInformation, controller_handle(), 0};
  {
    spinetest::MemberPatch<EFI_OPEN_PROTOCOL_INFORMATION> patch(&bs()->OpenProtocolInformation,
                                                               CountingOpenProtocolInformation);
    ASSERT_EQ(Connect(), EFI_SUCCESS);
  }
  EXPECT_EQ(g_lookups.calls, 0u);

  // Each child holds exactly one by-child open, once.
  const std::vector<EFI_HANDLE> children = Children();
  ASSERT_EQ(children.size(), param().namespaces);
  for (EFI_HANDLE child : children) {
    EXPECT_EQ(ByChildOpens(child), (std::pair<size_t, uint32_t>{1, 1}));
  }
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Counts, PublicationOpenList, spinetest::BothDriversWith(kCountCases), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
