// The `verify` subcommand of the command line: its options (CLI11) and
// their translation into VerifyOptions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/nvmebus/driver_choice.h"
#include "tools/nvmebus/verify_options.h"

namespace CLI {
class App;
}

namespace nvmebus {

struct RawVerifyOptions {
  RawDriverChoice choice;
  uint64_t seed = 1;
  uint64_t ops = 10000;
  std::optional<unsigned> mdts;
  std::optional<unsigned> parallel;
  unsigned map_cuts = 0;
  unsigned pass_thru = 20;
  std::vector<std::string> formats;
  std::string generate = "16M";
  std::string max_length = "4M";
  uint64_t reconnect_every = 2000;
  std::vector<std::string> faults;
};

// Adds the subcommand to `app`, its options stored into *raw.
CLI::App *AddVerifyCommand(CLI::App &app, RawVerifyOptions *raw);

// Throws std::invalid_argument for a bad format, size or fault.
VerifyOptions ToVerifyOptions(const RawVerifyOptions &raw);

}  // namespace nvmebus
