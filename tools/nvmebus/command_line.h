// The command line of `nvmebus` (CLI11): the `boot` subcommand and its
// options, turned into BootOptions, the `verify` subcommand, and the NVMe
// command subcommands (id-ctrl, smart-log, admin-passthru, ...). Help texts explain every option with
// an example.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/nvmebus/platform/boot_options.h"
#include "tools/nvmebus/commands/nvme_command_options.h"
#include "tools/nvmebus/verify/verify_options.h"

namespace nvmebus {

enum class Subcommand { kBoot, kVerify, kNvmeCommand };

struct ParsedCommand {
  Subcommand command = Subcommand::kBoot;
  BootOptions options;    // boot
  bool json = false;      // boot and the NVMe commands
  VerifyOptions verify;   // verify
  NvmeCommandOptions nvme;  // id-ctrl, smart-log, admin-passthru, ...
};

// Parses `args` (args[0] is the program name). On --help, or on an error,
// prints to `out` (help) or `err` (the error and a hint) and returns
// nothing, with *exit_code set (0 for help, 2 for a usage error).
std::optional<ParsedCommand> ParseCommandLine(const std::vector<std::string> &args, std::ostream &out,
                                              std::ostream &err, int *exit_code);

}  // namespace nvmebus
