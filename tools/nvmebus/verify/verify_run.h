// `nvmebus verify` as a library function: a seeded random integrity
// workload through the Block I/O protocols the driver installs and, for a
// share of the reads and writes, NVMe Read and Write commands through the
// controller's Pass Thru protocol, with a shadow copy of every namespace. Every read is compared with the shadow
// (and the bytes around the caller's buffer with what was there), every
// stored block (and its metadata, on the model) with the shadow at the end.
// The command-line tool and the tests call it alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nvmebus/verify/verify_options.h"

namespace nvmebus {

// The figures of one namespace (one format).
struct VerifyFormatReport {
  std::string format;  // FormatName, e.g. "512+8:separate:pi1"
  uint32_t nsid = 0;
  uint32_t block_size = 0;
  uint64_t blocks = 0;
  uint64_t reads = 0, writes = 0, flushes = 0;   // Block I/O requests
  uint64_t pass_thru_reads = 0, pass_thru_writes = 0;  // NVMe Read and Write through Pass Thru
  uint64_t bytes_read = 0, bytes_written = 0;    // both ways together
  uint64_t read_mismatches = 0;    // blocks a successful read delivered wrong
  uint64_t stored_mismatches = 0;  // blocks (data or metadata) stored wrong at the end
};

struct VerifyReport {
  std::string backend;  // "model" or "qemu"
  std::string driver;   // "image" or "linked"
  uint64_t seed = 0;
  std::vector<VerifyFormatReport> formats;

  uint64_t operations = 0;  // reads, writes and flushes done, both ways
  uint64_t bytes = 0;       // bytes read and written through Block I/O
  uint64_t pass_thru_reads = 0, pass_thru_writes = 0;  // Pass Thru commands sent
  uint64_t pass_thru_bytes = 0;  // bytes read and written through Pass Thru
  uint32_t pass_thru_limit = 0;  // longest Pass Thru transfer (the controller's MDTS; 0: none)
  uint64_t reconnects = 0;  // disconnect and reconnect cycles
  uint64_t map_cuts = 0;    // requests run with their mappings cut
  uint64_t read_commands = 0, write_commands = 0, flush_commands = 0;  // NVMe commands seen
  uint64_t stored_blocks_checked = 0;

  uint64_t mismatches = 0;        // read and stored mismatches of every format
  uint64_t overruns = 0;          // requests that changed bytes around the caller's buffer (or its metadata buffer)
  uint64_t errors = 0;            // requests (or connects) that failed
  uint64_t leaked_mappings = 0;   // requests or disconnects that left mappings behind
  uint64_t protocol_violations = 0;  // seen by the model's checker (QEMU: none seen)
  uint64_t dma_faults = 0;        // accesses the I/O virtual address space refused

  double workload_seconds = 0;   // wall time of the operations (reconnects included)
  double seconds = 0;            // wall time of the whole run
  double operations_per_second = 0;

  std::vector<std::string> problems;  // the first problems, described

  // No mismatch, overrun, error, leak, protocol violation or DMA fault.
  bool ok() const {
    return mismatches == 0 && overruns == 0 && errors == 0 && leaked_mappings == 0 && protocol_violations == 0 &&
           dma_faults == 0;
  }
};

// Observes a running workload (for progress output): told after every
// hundredth of the operations and after the last.
class VerifyObserver {
 public:
  virtual ~VerifyObserver() = default;
  virtual void OnProgress(uint64_t operations_done, uint64_t operations_total) {
    (void)operations_done;
    (void)operations_total;
  }
};

// Throws BootError when the platform cannot be built or the driver does not
// load (QemuMissing when QEMU is not installed). Everything that goes wrong
// afterwards is in the report.
VerifyReport RunVerify(const VerifyOptions &options, VerifyObserver *observer = nullptr);

// The report as text: the totals, one line per format, the problems.
std::string VerifyReportText(const VerifyReport &report);

}  // namespace nvmebus
