// `nvmebus boot` as a library function: builds the platform the options
// describe, loads and connects the driver, walks the boot and returns the
// report of everything the firmware saw. The command-line tool and the
// tests call it alike.
#pragma once

#include <stdexcept>
#include <string>

#include "tools/nvmebus/platform/boot_options.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

// The platform could not be built: an unreadable disk or driver image, an
// unusable controller configuration, QEMU missing or failing to start.
class BootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// QEMU is not installed (a BootError, so callers may treat it apart).
class QemuMissing : public BootError {
 public:
  using BootError::BootError;
};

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

// The image this build made (NvmeBusDxe.efi), or empty when unknown.
std::string BuiltImagePath();

// Throws BootError when the platform cannot be built. A driver that fails
// to load or start is not an error here: the report says so (Report::ok).
Report RunBoot(const BootOptions &options, BootObserver *observer = nullptr);

}  // namespace nvmebus
