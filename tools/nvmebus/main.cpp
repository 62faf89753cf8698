// nvmebus: boots the driver on a virtual platform and prints what the
// firmware sees (see `nvmebus boot --help`), or runs an integrity workload
// through it (see `nvmebus verify --help`), or sends one NVMe command
// through its Pass Thru protocol (see `nvmebus id-ctrl --help`).
#include <unistd.h>

#include <iostream>

#include "tools/nvmebus/boot/boot_run.h"
#include "tools/nvmebus/command_line.h"
#include "tools/nvmebus/commands/nvme_command_run.h"
#include "tools/nvmebus/boot/report_writers.h"
#include "tools/nvmebus/verify/verify_run.h"

namespace {

// --trace without --json: each command and stage as it happens.
class LiveTrace : public nvmebus::BootObserver {
 public:
  void OnStage(const std::string &stage) override { std::cout << "-- " << stage << "\n"; }
  void OnCommand(const nvmebus::CommandRecord &command, bool completion) override {
    std::cout << nvmebus::CommandLine(command, completion) << "\n";
  }
};

int Boot(const nvmebus::ParsedCommand &parsed) {
  LiveTrace live;
  const bool live_trace = parsed.options.trace && !parsed.json;
  const nvmebus::Report report = nvmebus::RunBoot(parsed.options, live_trace ? &live : nullptr);
  if (live_trace) std::cout << "\n";
  if (parsed.json) {
    std::cout << nvmebus::ReportToJson(report).dump(2) << "\n";
  } else {
    std::cout << nvmebus::ReportToText(report);
  }
  return report.ok && report.problems.empty() ? 0 : 1;
}

// Progress of a long workload, on a terminal only.
class VerifyProgress : public nvmebus::VerifyObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override {
    std::cerr << "\r" << done << " of " << total << " operations" << (done == total ? "\n" : "") << std::flush;
  }
};

int Verify(const nvmebus::ParsedCommand &parsed) {
  VerifyProgress progress;
  const nvmebus::VerifyReport report = nvmebus::RunVerify(parsed.verify, ::isatty(2) ? &progress : nullptr);
  std::cout << nvmebus::VerifyReportText(report);
  return report.ok() ? 0 : 1;
}

int NvmeCommand(const nvmebus::ParsedCommand &parsed) {
  const nvmebus::NvmeCommandReport report = nvmebus::RunNvmeCommand(parsed.nvme);
  std::cout << (parsed.json ? nvmebus::NvmeCommandReportJson(report) + "\n" : nvmebus::NvmeCommandReportText(report));
  return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  int exit_code = 0;
  auto parsed = nvmebus::ParseCommandLine(args, std::cout, std::cerr, &exit_code);
  if (!parsed) return exit_code;
  try {
    switch (parsed->command) {
      case nvmebus::Subcommand::kVerify: return Verify(*parsed);
      case nvmebus::Subcommand::kNvmeCommand: return NvmeCommand(*parsed);
      case nvmebus::Subcommand::kBoot: break;
    }
    return Boot(*parsed);
  } catch (const nvmebus::BootError &e) {
    std::cerr << "nvmebus: error: " << e.what() << "\n";
    return 1;
  }
}
