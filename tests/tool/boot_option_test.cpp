// `boot --app` with what is not a runnable boot option: a driver image, a
// file that cannot be read, a key script with an unknown escape. Each is
// reported on the application stage and the walk goes on to its exit.
#include <gtest/gtest.h>

#include "tests/tool/tool_fixture.h"

namespace nvmebustest {
namespace {

struct Case {
  const char *name;
  std::string app;
  std::string keys;
  const char *status;
  const char *error_part;
};

TEST(BootOption, WhatCannotRunAsABootOptionIsReportedAndTheWalkGoesOn) {
  std::vector<Case> cases = {
      {"missing file", "/nonexistent/BOOTX64.EFI", "", "EFI_LOAD_ERROR", "cannot read"},
  };
#ifdef NVME_IMAGE_PATH
  cases.push_back({"driver image", NVME_IMAGE_PATH, "", "EFI_UNSUPPORTED", "not an EFI application (subsystem 11)"});
  cases.push_back({"bad key script", NVME_IMAGE_PATH, "ls\\q", "EFI_INVALID_PARAMETER", "unknown key escape \\q"});
#endif
  for (const Case &c : cases) {
    nvmebus::BootOptions o = SmallPlatform({nvmebus::NamespaceFormat{512, 0}});
    o.app_path = c.app;
    o.app_keys = c.keys;
    const nvmebus::Report r = nvmebus::RunBoot(o);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_TRUE(r.problems.empty()) << c.name;
    ASSERT_TRUE(r.application.has_value()) << c.name;
    EXPECT_EQ(r.application->load_status, c.status) << c.name;
    EXPECT_NE(r.application->load_error.find(c.error_part), std::string::npos) << c.name << ": " << r.application->load_error;
    EXPECT_TRUE(r.application->ended.empty()) << c.name;
    const nvmebus::StageReport *stage = FindStage(r, "application");
    ASSERT_NE(stage, nullptr) << c.name;
    EXPECT_EQ(stage->status, c.status) << c.name;
    EXPECT_NE(FindStage(r, "exit boot services"), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace nvmebustest
