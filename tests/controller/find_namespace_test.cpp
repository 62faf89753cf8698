// Namespace lookup by NSID on a controller record's namespace list.
#include <gtest/gtest.h>

#include "controller/controller.h"
#include "nvmebus/list.h"

namespace {

// Checks NvmeFindNamespace against a controller record whose namespace list is built by hand. The
// fixture initializes the list head before each test, and Add links fixture members into it, so no
// entry is allocated or freed.
class NamespaceList : public ::testing::Test {
 protected:
  void SetUp() override { NvmeListInitialize(&record_.NamespaceList); }
  void Add(NVME_NAMESPACE_INFO &ns, UINT32 nsid) {
    ns.NamespaceId = nsid;
    NvmeListInsertTail(&record_.NamespaceList, &ns.Link);
  }
  NVME_CONTROLLER_INFO record_{};
  NVME_NAMESPACE_INFO two_{};
  NVME_NAMESPACE_INFO five_{};
};

TEST_F(NamespaceList, EmptyListAndNullRecordFindNothing) {
  EXPECT_EQ(NvmeFindNamespace(&record_, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(NvmeFindNamespace(&record_, 1), nullptr);
  EXPECT_EQ(NvmeFindNamespace(nullptr, 0xFFFFFFFF), nullptr);
}

TEST_F(NamespaceList, FindsByNsidAndAllOnesGivesTheFront) {
  Add(two_, 2);
  Add(five_, 5);
  // Insertion order is 2, then 5, so the all-ones NSID must give two_; 7 and 0 match no entry.
  const struct {
    UINT32 nsid;
    NVME_NAMESPACE_INFO *expected;
  } cases[] = {{5, &five_}, {2, &two_}, {7, nullptr}, {0, nullptr}, {0xFFFFFFFF, &two_}};
  for (const auto &c : cases) EXPECT_EQ(NvmeFindNamespace(&record_, c.nsid), c.expected) << c.nsid;
}

}  // namespace
