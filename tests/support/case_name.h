// Names of parameterised test cases, for INSTANTIATE_TEST_SUITE_P:
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(kCases), nvmetest::CaseName());
//
// A parameter is named by its `name` member; a tuple by the names of its
// elements, one after the other. Other parameter types get a name through
// an overload of CaseNameOf found next to their type (the driver rig names
// its two driver forms "Linked" and "Image" that way), so a suite that runs
// a table on both forms is named "Linked<case>" and "Image<case>".
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

namespace nvmetest {

template <typename Param>
auto CaseNameOf(const Param &param) -> decltype(std::string(param.name)) {
  return std::string(param.name);
}

template <typename... Elements>
std::string CaseNameOf(const std::tuple<Elements...> &param);

namespace case_name_detail {

template <typename Tuple, std::size_t... Index>
std::string Join(const Tuple &param, std::index_sequence<Index...>) {
  std::string out;
  ((out += CaseNameOf(std::get<Index>(param))), ...);
  return out;
}

}  // namespace case_name_detail

template <typename... Elements>
std::string CaseNameOf(const std::tuple<Elements...> &param) {
  return case_name_detail::Join(param, std::index_sequence_for<Elements...>{});
}

struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param> &info) const {
    return CaseNameOf(info.param);
  }
};

}  // namespace nvmetest
