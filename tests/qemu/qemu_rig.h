// One QEMU with its NVMe controllers attached the way the firmware sees
// them: the environment's memory in guest RAM, one PCI function (the
// EFI_PCI_IO_PROTOCOL implementation) per controller over the QEMU backend,
// and the test command helper on each. Members are destroyed in reverse
// order: helpers reset their controllers while QEMU is still there.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nvme_command_helper.h"
#include "sim/pci_function.h"
#include "sim/qemu/qemu_backend.h"
#include "tests/qemu/guest_ram_memory.h"

namespace nvmetest {

// QEMU runs on its own: a pause is real time, spent spinning so that the
// measured cost of a command is not the scheduler's sleep granularity.
inline void RealTimePause(uint64_t microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// QEMU shares the machine with every other test running at once: give each
// command a generous real-time limit.
inline HelperOptions QemuHelperOptions() {
  HelperOptions options;
  options.command_timeout_us = 10'000'000;
  return options;
}

struct QemuRig {
  // Throws sim::qemu::QemuUnavailable when QEMU is not installed.
  explicit QemuRig(const sim::qemu::QemuConfig &config, const HelperOptions &options = QemuHelperOptions())
      : qemu(sim::qemu::QemuProcess::Start(config)), memory(std::make_unique<GuestRamMemory>(*qemu)) {
    for (std::unique_ptr<sim::qemu::QemuPciBackend> &backend : sim::qemu::MakeNvmeBackends(*qemu, *memory)) {
      backends.push_back(backend.get());
      functions.push_back(std::make_unique<sim::PciFunction>(std::move(backend)));
      helpers.push_back(std::make_unique<NvmeCommandHelper>(functions.back()->protocol(), RealTimePause, options));
    }
  }
  ~QemuRig() {
    helpers.clear();
    functions.clear();
  }

  NvmeCommandHelper &nvme(size_t i = 0) { return *helpers.at(i); }
  sim::PciFunction &function(size_t i = 0) { return *functions.at(i); }
  sim::qemu::QemuPciBackend &backend(size_t i = 0) { return *backends.at(i); }

  std::unique_ptr<sim::qemu::QemuProcess> qemu;
  std::unique_ptr<GuestRamMemory> memory;
  std::vector<sim::qemu::QemuPciBackend *> backends;
  std::vector<std::unique_ptr<sim::PciFunction>> functions;
  std::vector<std::unique_ptr<NvmeCommandHelper>> helpers;
};

}  // namespace nvmetest
