// The NVMe command subcommands of the command line (id-ctrl, id-ns,
// list-ns, smart-log, error-log, get-feature, security-recv,
// admin-passthru, io-passthru): their options (CLI11) and their
// translation into NvmeCommandOptions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/nvmebus/platform/driver_choice.h"
#include "tools/nvmebus/commands/nvme_command_options.h"

namespace CLI {
class App;
}

namespace nvmebus {

struct RawNvmeCommandOptions {
  RawDriverChoice choice;
  bool json = false;
  std::vector<std::string> formats;
  std::string security;
  std::string generate = "4M";
  std::string nsid, entries = "4", feature_id, select = "0", protocol = "1", spsp = "1", opcode, data_length;
  std::string cdw[6];
  bool read = false, write = false;
  std::string input_file;
  std::string timeout_ms = "10000";
};

// Adds every NVMe command subcommand to `app`, their options stored into
// *raw; returns them by kind.
std::map<NvmeCommandKind, CLI::App *> AddNvmeCommands(CLI::App &app, RawNvmeCommandOptions *raw);

// Throws std::invalid_argument for a bad number, format, personality or
// input file, or options that do not go together.
NvmeCommandOptions ToNvmeCommandOptions(NvmeCommandKind kind, const RawNvmeCommandOptions &raw);

}  // namespace nvmebus
