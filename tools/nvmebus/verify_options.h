// What `nvmebus verify` is asked to run: the driver form, the controller
// (model or QEMU), the namespace formats under test, and the shape of the
// seeded random workload. Filled in by the command line (or by a test) and
// consumed by RunVerify.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvmebus/boot_options.h"

namespace nvmebus {

// The formats a run covers when none is named: 512, 4096, 512+8 with
// separate and with extended metadata, 4096+64 extended, and protection
// information types 1 to 3 on 512+8.
std::vector<NamespaceFormat> AllVerifyFormats();

struct VerifyOptions {
  DriverSource driver = DriverSource::kImage;
  std::string image_path;  // empty: the image of this build
  BackendKind backend = BackendKind::kModel;
  std::string qemu_executable = "qemu-system-x86_64";

  std::vector<NamespaceFormat> formats;  // one namespace each; empty: AllVerifyFormats()
  uint64_t seed = 1;
  uint64_t operations = 10000;        // reads, writes and flushes over all namespaces
  std::optional<uint8_t> mdts;        // the controller's MDTS; default: the controller's own
  // The model as a device that works on this many I/O commands at once
  // (80 us from fetch, one link of 3200 bytes per us); unset: no timing.
  std::optional<uint32_t> parallel_commands;
  unsigned map_cut_percent = 0;       // share of requests whose mappings are cut, 0 to 100
  // Share of the reads and writes sent as NVMe Read and Write commands
  // through the controller's Pass Thru protocol rather than Block I/O, 0 to
  // 100.
  unsigned pass_thru_percent = 20;
  uint64_t disk_bytes = 16ull << 20;  // each namespace's generated disk (at least 4 MiB)
  uint64_t max_transfer_bytes = 4ull << 20;  // longest request
  // Disconnect and reconnect the controller after this many operations on
  // average (besides the one at the middle of the run); 0: only that one.
  uint64_t reconnect_every = 2000;
  std::vector<ControllerFault> faults;  // model only, e.g. kCorruptRead
};

}  // namespace nvmebus
