// Starting QEMU in a test: a machine without qemu-system-x86_64 reports the
// test as skipped, with the reason; any other failure to start fails it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/qemu/qemu_process.h"

#define NVME_START_QEMU_OR_SKIP(var, config)                  \
  std::unique_ptr<::sim::qemu::QemuProcess> var;              \
  try {                                                        \
    var = ::sim::qemu::QemuProcess::Start(config);             \
  } catch (const ::sim::qemu::QemuUnavailable &unavailable) { \
    GTEST_SKIP() << unavailable.what();                        \
  }
