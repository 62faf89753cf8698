// What every job of the tool throws when the platform it asks for cannot
// be built.
#pragma once

#include <stdexcept>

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

}  // namespace nvmebus
