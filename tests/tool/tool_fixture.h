// Shared helpers of the tool tests: boot options for a small platform and
// lookups into a report that fail the test clearly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tools/nvmebus/platform/boot_options.h"
#include "tools/nvmebus/boot/boot_run.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebustest {

// One model controller with the given formats on generated 4 MiB disks,
// run with the statically linked driver.
inline nvmebus::BootOptions SmallPlatform(std::vector<nvmebus::NamespaceFormat> formats = {
                                              nvmebus::NamespaceFormat{512, 0}, nvmebus::NamespaceFormat{4096, 8}}) {
  nvmebus::BootOptions o;
  o.driver = nvmebus::DriverSource::kLinked;
  nvmebus::ControllerOptions c;
  c.generated_bytes = 4ull << 20;
  for (const auto &f : formats) c.namespaces.push_back(nvmebus::NamespaceOptions{f, ""});
  o.controllers.push_back(c);
  return o;
}

inline const nvmebus::StageReport *FindStage(const nvmebus::Report &r, const std::string &name) {
  for (const auto &s : r.stages)
    if (s.name == name) return &s;
  return nullptr;
}

inline bool Has(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace nvmebustest
