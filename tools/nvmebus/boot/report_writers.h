// The boot report printed for people (text) and for scripts (JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

nlohmann::json ReportToJson(const Report &report);
std::string ReportToText(const Report &report);
// One line for a command as --trace prints it.
std::string CommandLine(const CommandRecord &command, bool completion);

}  // namespace nvmebus
