// Namespace tests run against both forms of the driver, alone or crossed
// with a table of cases, on the namespace fixture: the image cases are
// skipped when the build has none, and the test names read
// "<Linked|Image><case name>" (nvmetest::CaseName()).
#pragma once

#include <tuple>

#include "namespace_fixture.h"
#include "tests/support/case_name.h"

namespace nstest {

class DriverKindTest : public NamespaceTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
  DriverKind kind() const { return GetParam(); }
};

// Case is a table row with a `const char *name`; its suites are
// instantiated with spinetest::BothDriversWith(cases).
template <typename Case>
class DriverCaseTest : public NamespaceTest, public ::testing::WithParamInterface<std::tuple<DriverKind, Case>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(kind()); }
  DriverKind kind() const { return std::get<0>(this->GetParam()); }
  const Case &param() const { return std::get<1>(this->GetParam()); }
};

}  // namespace nstest
