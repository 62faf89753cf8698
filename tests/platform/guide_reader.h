// Reading docs/integration.md: its lines, the cells of its table rows and
// the table of pointers in the SMM copies, for the tests that hold the
// guide against the driver.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platformtest {

// The guide's lines; empty when it cannot be read.
std::vector<std::string> GuideLines();

// The cells of a table row "| a | b | c |", trimmed; empty for other lines.
std::vector<std::string> Cells(const std::string &line);

bool IsNumber(const std::string &text);

// One row of the table under "### Pointers in the copies after boot
// services": "| record | offset | `field` | yes/call/no |".
struct CopyPointer {
  std::string record;  // "controller" or "namespace"
  size_t offset;
  std::string field;
  std::string after;   // "yes", "call" or "no"
};
std::vector<CopyPointer> GuideCopyPointers(const std::vector<std::string> &lines);

}  // namespace platformtest
