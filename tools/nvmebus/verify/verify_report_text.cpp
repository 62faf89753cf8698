// The text report of `nvmebus verify`.
#include <cstdio>
#include <string>

#include "tools/nvmebus/platform/option_values.h"
#include "tools/nvmebus/verify/verify_run.h"

namespace nvmebus {
namespace {

// The buffer holds 63 characters and a terminator; snprintf would cut anything longer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string Row(const std::string &label, const std::string &value) {
  std::string line = "  " + label;
  // Pads the label so that values start in column 24, but would also cut a label longer than 22
  // characters. The longest one used, "protocol violations", has 19.
  line.resize(24, ' ');
  return line + value + "\n";
}

}  // namespace

std::string VerifyReportText(const VerifyReport &r) {
  std::string out = "nvmebus verify: " + r.backend + " controller, " + r.driver + " driver, seed " +
                    std::to_string(r.seed) + "\n\n";
  out += "  nsid format                  blocks     reads    writes  flushes  PT reads PT writes   read MiB  written MiB  "
         "mismatches\n";
  for (const VerifyFormatReport &f : r.formats) {
    // The column widths add up to 122 characters and the newline, which leaves room for longer
    // values. A line beyond 255 characters would lose its end, newline included.
    char line[256];
    // The casts make the arguments match %llu whatever type uint64_t is. The strings from Fixed
    // live until the call ends, so their c_str() pointers stay valid. Bytes are shown in MiB:
    // 1572864 prints as 1.5.
    std::snprintf(line, sizeof(line), "  %4u %-20s %9llu %9llu %9llu %8llu %9llu %9llu %10s %12s %11llu\n", f.nsid,
                  f.format.c_str(), static_cast<unsigned long long>(f.blocks), static_cast<unsigned long long>(f.reads),
                  static_cast<unsigned long long>(f.writes), static_cast<unsigned long long>(f.flushes),
                  static_cast<unsigned long long>(f.pass_thru_reads), static_cast<unsigned long long>(f.pass_thru_writes),
                  Fixed(static_cast<double>(f.bytes_read) / (1 << 20), 1).c_str(),
                  Fixed(static_cast<double>(f.bytes_written) / (1 << 20), 1).c_str(),
                  static_cast<unsigned long long>(f.read_mismatches + f.stored_mismatches));
    out += line;
  }
  out += "\n";
  out += Row("operations", std::to_string(r.operations) + " (reads, writes and flushes), " +
                               std::to_string(r.reconnects) + " disconnect/reconnect, " + std::to_string(r.map_cuts) +
                               " with cut mappings");
  out += Row("bytes", std::to_string(r.bytes) + " (" + SizeText(r.bytes) + ") through Block I/O, " +
                          std::to_string(r.stored_blocks_checked) + " stored blocks checked at the end");
  // The limit is left out when it is 0, which means either no MDTS limit or that it was never
  // read, as with --pass-thru 0. With 4096-byte pages an MDTS of 2 gives 16384 bytes.
  out += Row("Pass Thru", std::to_string(r.pass_thru_reads) + " read, " + std::to_string(r.pass_thru_writes) +
                              " write, " + std::to_string(r.pass_thru_bytes) + " (" + SizeText(r.pass_thru_bytes) +
                              ") as NVMe commands through Pass Thru" +
                              (r.pass_thru_limit != 0 ? ", each at most " + SizeText(r.pass_thru_limit) + " (MDTS)" : ""));
  out += Row("NVMe commands", std::to_string(r.read_commands) + " read, " + std::to_string(r.write_commands) +
                                  " write, " + std::to_string(r.flush_commands) + " flush");
  // Equals the sum of the table's last column, since the run adds up the same two counts per
  // format.
  out += Row("mismatches", std::to_string(r.mismatches) + " block(s)");
  out += Row("overruns", std::to_string(r.overruns));
  out += Row("failed requests", std::to_string(r.errors));
  out += Row("leaked mappings", std::to_string(r.leaked_mappings));
  // With QEMU the run sets this count to 0 without checking, so the note keeps the zero from
  // reading as a result. The test relies on the exact backend text "qemu" that the run stores.
  out += Row("protocol violations",
             std::to_string(r.protocol_violations) + (r.backend == "qemu" ? " (QEMU's controller checks none)" : ""));
  out += Row("DMA faults", std::to_string(r.dma_faults) + (r.backend == "qemu" ? " (QEMU's controller reports none)" : ""));
  // The rate covers the workload time only: 10000 operations in 4 s print 2500, however long setup
  // and the final comparison took.
  out += Row("operations/s", Fixed(r.operations_per_second, 0) + " (wall, " + Fixed(r.workload_seconds, 2) +
                                 " s of workload, " + Fixed(r.seconds, 2) + " s in all)");
  // The run stops collecting at a fixed number of lines, so the counters above can be higher than
  // the problems listed.
  if (!r.problems.empty()) {
    out += "\nproblems:\n";
    for (const std::string &p : r.problems) out += "  " + p + "\n";
  }
  // The verdict comes from the counters, not from the problem list: an NVMe command completed with
  // an error status adds a line there but no count by itself.
  out += std::string("\n") + (r.ok() ? "verified: no mismatch, overrun, failed request, leak, violation or DMA fault\n"
                                     : "FAILED\n");
  return out;
}

}  // namespace nvmebus
