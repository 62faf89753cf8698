// Active namespace lists a controller should never report: repeated NSIDs,
// lists out of order, zeros inside the list and the broadcast NSID. The
// walk of the list skips the look through the records for entries that
// keep the ascending order, so these lists are where a second record (and,
// with the security commands, a second child handle made at discovery) of
// one namespace would come from. Each must give one record and one child
// per namespace the list names before its first zero, in the list's order,
// one Identify Namespace per NSID that got a record, and leave nothing
// behind once the controller is stopped.
#include <map>
#include <set>

#include "driver_cases.h"
#include "nvme/opcodes.h"

namespace nstest {
namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

struct ListCase {
  const char *name;
  std::vector<uint32_t> reported;         // the Identify CNS 02h answer
  std::vector<uint32_t> records;          // the namespace records, in list order
  std::map<uint32_t, size_t> identifies;  // Identify Namespace commands by NSID
};

// The controller has namespaces 1, 2, 3 and 5 and reports NN 5: NSID 4 is
// inactive (Identify Namespace answers zeros: a record and a child without
// Block I/O), NSID 9 is above NN (Identify Namespace fails: no record, so
// each time the list names it, it is tried again).
const ListCase kListCases[] = {
    {"Repeats", {1, 2, 2, 3, 1, 3}, {1, 2, 3}, {{1, 1}, {2, 1}, {3, 1}}},
    {"Descending", {5, 3, 2, 1}, {5, 3, 2, 1}, {{1, 1}, {2, 1}, {3, 1}, {5, 1}}},
    {"DescendingWithRepeats", {5, 3, 5, 2, 3, 1, 2}, {5, 3, 2, 1}, {{1, 1}, {2, 1}, {3, 1}, {5, 1}}},
    {"BackAndForth", {2, 1, 3, 1, 5, 2}, {2, 1, 3, 5}, {{1, 1}, {2, 1}, {3, 1}, {5, 1}}},
    {"ZeroEndsTheList", {1, 2, 0, 3, 5}, {1, 2}, {{1, 1}, {2, 1}}},
    {"ZeroFirst", {0, 1, 2}, {}, {}},
    {"BroadcastBetween", {1, kBroadcast, 2, kBroadcast, 3}, {1, 2, 3}, {{1, 1}, {2, 1}, {3, 1}}},
    {"BroadcastThenLower", {kBroadcast, 3, 1, 3}, {3, 1}, {{1, 1}, {3, 1}}},
    {"AllBroadcast", {kBroadcast, kBroadcast}, {}, {}},
    {"InactiveRepeated", {1, 4, 4, 2, 4}, {1, 4, 2}, {{1, 1}, {2, 1}, {4, 1}}},
    {"RefusedRepeated", {1, 9, 9, 2, 9}, {1, 2}, {{1, 1}, {2, 1}, {9, 3}}},
    {"RepeatOfTheHighest", {5, 5, 5}, {5}, {{5, 1}}},
};

using HostileActiveList = DriverCaseTest<ListCase>;

// Identify Namespace commands the model was sent, by NSID.
std::map<uint32_t, size_t> IdentifiesByNsid(const sim::nvme::Controller &model) {
  std::map<uint32_t, size_t> out;
  for (const sim::nvme::TraceEntry &e : model.trace().entries()) {
    if (e.admin && e.opcode == NVME_ADMIN_IDENTIFY && (e.dwords[10] & 0xFF) == NVME_CNS_NAMESPACE) ++out[e.nsid];
  }
  return out;
}

TEST_P(HostileActiveList, OneRecordAndOneChildPerNamespaceAndNothingLeft) {
  const ListCase &c = param();
  ControllerConfig config = WithNamespaces(
      {FormattedNamespace(1, 0), FormattedNamespace(2, 0), FormattedNamespace(3, 0), FormattedNamespace(5, 0)});
  ASSERT_NE(config.oacs & NVME_OACS_SECURITY, 0) << "children are made at discovery only with the security commands";
  config.reported_active_namespaces = c.reported;
  Boot(config, kind());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto live_before = LiveByType();
    model()->trace().Clear();
    ASSERT_EQ(Connect(), EFI_SUCCESS);

    std::vector<uint32_t> nsids;
    for (NVME_NAMESPACE_INFO *ns : Namespaces()) {
      nsids.push_back(ns->NamespaceId);
      EXPECT_EQ(ns->Published, 1) << ns->NamespaceId;
    }
    EXPECT_EQ(nsids, c.records);
    const std::vector<EFI_HANDLE> children = Children();
    EXPECT_EQ(children.size(), c.records.size());
    EXPECT_EQ(std::set<EFI_HANDLE>(children.begin(), children.end()).size(), children.size());
    // Every handle with a storage security protocol is one of the children:
    // no handle of a refused repeat was left behind.
    EXPECT_EQ(handles().HandlesWith(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID).size(), c.records.size());

    EXPECT_EQ(IdentifiesByNsid(*model()), c.identifies);

    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(function().function().live_mappings(), 0u);
    // The first round makes the controller's DMA buffer set, which stays
    // for the next Start; the second must leave exactly what it found.
    if (round == 2) { EXPECT_EQ(LiveByType(), live_before); }
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, HostileActiveList, spinetest::BothDriversWith(kListCases), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
