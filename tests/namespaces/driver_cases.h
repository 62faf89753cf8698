// Namespace tests run against both forms of the driver, alone or crossed
// with a table of cases: the fixture skips the image when the build has
// none, and the test names read "<Linked|Image><case name>".
#pragma once

#include <string>
#include <tuple>

#include "namespace_fixture.h"

namespace nstest {

class DriverKindTest : public NamespaceTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void SetUp() override {
    std::string why;
    if (GetParam() == DriverKind::kImage && !spinetest::ImageAvailable(&why)) GTEST_SKIP() << why;
  }
  DriverKind kind() const { return GetParam(); }
};

// Case is a table row with a `const char *name`.
template <typename Case>
class DriverCaseTest : public NamespaceTest, public ::testing::WithParamInterface<std::tuple<DriverKind, Case>> {
 protected:
  void SetUp() override {
    std::string why;
    if (kind() == DriverKind::kImage && !spinetest::ImageAvailable(&why)) GTEST_SKIP() << why;
  }
  DriverKind kind() const { return std::get<0>(this->GetParam()); }
  const Case &param() const { return std::get<1>(this->GetParam()); }
};

// Both forms crossed with every row of a table.
template <typename Case, size_t N>
auto DriverCases(const Case (&cases)[N]) {
  return ::testing::Combine(spinetest::BothDrivers(), ::testing::ValuesIn(cases));
}

struct DriverCaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<DriverKind, Case>> &info) const {
    return spinetest::DriverKindName({std::get<0>(info.param), info.index}) + std::get<1>(info.param).name;
  }
};

}  // namespace nstest
