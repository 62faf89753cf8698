// `nvmebus boot` as a library function: builds the platform the options
// describe, loads and connects the driver, walks the boot and returns the
// report of everything the firmware saw. The command-line tool and the
// tests call it alike.
#pragma once

#include <string>

#include "tools/nvmebus/platform/boot_error.h"
#include "tools/nvmebus/platform/boot_options.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

// Told about the walk as it happens (for --trace).
class BootObserver {
 public:
  virtual ~BootObserver() = default;
  virtual void OnStage(const std::string &stage) { (void)stage; }
  // A command was submitted (completion false) or completed.
  virtual void OnCommand(const CommandRecord &command, bool completion) {
    (void)command;
    (void)completion;
  }
};

// Throws BootError when the platform cannot be built. A driver that fails
// to load or start is not an error here: the report says so (Report::ok).
Report RunBoot(const BootOptions &options, BootObserver *observer = nullptr);

}  // namespace nvmebus
