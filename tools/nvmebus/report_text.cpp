/*
 * Prints a Report for people to read. ReportToText owns a single string stream and passes it down
 * through Controller, Namespace, Partitions and Capabilities, which append their lines in order,
 * so the order of calls is the layout. Stage traces are not printed here, and SMM messages, legacy
 * disks, status codes and hook calls appear only as counts outside the stage events. CommandLine
 * stands apart from the stream and formats one command event as a string.
 */
#include <cstdio>
#include <sstream>

#include "sim/hex_text.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/report_writers.h"

namespace nvmebus {
namespace {

// The separator goes in only once out has text, so {"a", "b"} gives "a, b" and an empty list gives
// "". Callers that need a word for the empty case choose it themselves.
std::string Join(const std::vector<std::string> &items, const char *separator = ", ") {
  std::string out;
  for (const std::string &i : items) out += (out.empty() ? "" : separator) + i;
  return out;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

void Capabilities(std::ostringstream &o, const CapabilityReport &k) {
  o << "    capabilities: " << k.max_queue_entries << " queue entries, contiguous queues "
    << YesNo(k.contiguous_queues) << ", ready timeout " << k.ready_timeout_ms << " ms, doorbell stride "
    << k.doorbell_stride << " bytes, subsystem reset " << YesNo(k.subsystem_reset) << ", command sets "
    << sim::HexText(k.command_sets, 2) << "\n";
  // Zero stands for "no limit" and "none" in these two fields, so they are tested before
  // formatting; otherwise a controller without a transfer limit would seem to allow 0 bytes.
  o << "                  pages " << SizeText(k.min_page_size) << " to " << SizeText(k.max_page_size) << " (using "
    << SizeText(k.page_size) << "), max transfer " << (k.max_transfer == 0 ? "no limit" : SizeText(k.max_transfer))
    << ", " << k.namespaces << " namespace(s), OACS " << sim::HexText(k.oacs, 4) << ", ONCS " << sim::HexText(k.oncs, 4)
    << ", security commands " << YesNo(k.security_commands) << ", host memory buffer "
    << (k.hmb_preferred_pages == 0 ? std::string("none") : std::to_string(k.hmb_preferred_pages) + " pages")
    << "\n";
}

void Partitions(std::ostringstream &o, const PartitionTable &t) {
  // With no table, the error is the only detail worth giving and goes in brackets. For a
  // recognised scheme it follows the count instead, and the partitions are still listed.
  if (t.scheme == "none") {
    o << "      partitions: no partition table" << (t.error.empty() ? "" : " (" + t.error + ")") << "\n";
    return;
  }
  o << "      partitions: " << t.scheme << (t.disk_id.empty() ? "" : ", disk " + t.disk_id) << ", "
    << t.partitions.size() << " partition(s)" << (t.error.empty() ? "" : "; " + t.error) << "\n";
  for (const Partition &p : t.partitions) {
    char line[256];
    // The widths are minimums, so a long type pushes the later columns right instead of being cut.
    // The name and file system are streamed after the buffer, which keeps them clear of its
    // 256-byte limit.
    std::snprintf(line, sizeof(line), "        %u  %-18s start %-10llu %8llu blocks  %-9s", p.index, p.type.c_str(),
                  static_cast<unsigned long long>(p.start_lba), static_cast<unsigned long long>(p.blocks),
                  SizeText(p.size_bytes).c_str());
    o << line;
    if (!p.name.empty()) o << "  \"" << p.name << "\"";
    if (!p.filesystem.empty()) o << "  " << p.filesystem;
    o << "\n";
  }
}

void Namespace(std::ostringstream &o, const NamespaceReport &n) {
  o << "    namespace " << n.nsid << "  " << n.handle.device_path << "\n";
  o << "      protocols: " << Join(n.handle.protocols) << "\n";
  if (!n.eui64.empty()) o << "      EUI64 " << n.eui64 << "\n";
  if (n.block_io) {
    // last_block is the address of the final block, so the count is one more: 999 prints as 1000
    // blocks.
    o << "      media: " << SizeText(n.size_bytes) << ", " << (n.last_block + 1) << " blocks of " << n.block_size
      << " bytes, media id " << n.media_id << ", I/O alignment " << n.io_align << ", present "
      << YesNo(n.media_present) << ", read-only " << YesNo(n.read_only) << ", removable " << YesNo(n.removable)
      << ", write caching " << YesNo(n.write_caching) << "\n";
  } else {
    o << "      media: no Block I/O on this handle\n";
  }
  if (n.identify) {
    // The index is one byte, which a stream would print as a character, hence unsigned{}. Layout
    // and protection are added only when they apply: 4096 data bytes, 8 metadata bytes, not
    // extended, type 1 and not first gives "4096 data bytes, 8 metadata bytes, separate,
    // protection type 1 last".
    o << "      format: " << n.format << " (LBA format " << unsigned{n.format_index} << ": " << n.data_bytes
      << " data bytes, " << n.metadata_bytes << " metadata bytes"
      << (n.metadata_bytes != 0 ? (n.extended ? ", extended" : ", separate") : "")
      << (n.pi_type != 0 ? ", protection type " + std::to_string(n.pi_type) + (n.pi_first ? " first" : " last")
                         : std::string())
      << "), " << n.nsze << " blocks\n";
  } else if (!n.identify_status.empty()) {
    o << "      Disk Info Identify: " << n.identify_status << "\n";
  }
  if (n.partitions) Partitions(o, *n.partitions);
}

void Controller(std::ostringstream &o, size_t index, const ControllerReport &c) {
  // The index is the position in Report::controllers, the same number CommandLine prints, so nvme1
  // is the same controller in the trace and in the report.
  o << "nvme" << index << "  " << c.handle.device_path << "  (" << c.backend << ", vendor " << sim::HexText(c.vendor_id, 4)
    << " device " << sim::HexText(c.device_id, 4) << ")\n";
  for (const std::string &line : c.configured) o << "    asked for: " << line << "\n";
  o << "    connect: " << (c.connect_status.empty() ? "not run" : c.connect_status);
  o << "; managed by: " << (c.managed_by.empty() ? "no driver" : Join(c.managed_by)) << "\n";
  o << "    protocols: " << Join(c.handle.protocols) << "\n";
  // Only the identity and capability lines depend on started; the namespaces below are printed
  // either way.
  if (!c.started) {
    o << "    the driver published no controller record\n";
  } else {
    o << "    model \"" << c.model << "\", serial \"" << c.serial << "\", firmware \"" << c.firmware << "\", version "
      << c.version << ", state " << c.state << "\n";
    if (!c.name.empty()) o << "    name \"" << c.name << "\"\n";
    if (c.capabilities) Capabilities(o, *c.capabilities);
  }
  if (c.namespaces.empty()) o << "    no namespace child handles\n";
  for (const NamespaceReport &n : c.namespaces) Namespace(o, n);
}

}  // namespace

// Formats a submission with ">" and its parameters, a completion with "<" and its status, both
// with the same leading columns so the pairs line up. There is no newline at the end, and text
// past 255 characters is cut.
std::string CommandLine(const CommandRecord &c, bool completion) {
  char line[256];
  if (!completion) {
    std::snprintf(line, sizeof(line), "  nvme%zu q%u cid %-4u > %-20s nsid %u cdw10 %08x", c.controller, c.sqid, c.cid,
                  c.opcode_name.c_str(), c.nsid, c.cdw10);
  } else {
    std::snprintf(line, sizeof(line), "  nvme%zu q%u cid %-4u < %-20s %s dw0 %08x", c.controller, c.sqid, c.cid,
                  c.opcode_name.c_str(), c.status_name.c_str(), c.dw0);
  }
  return line;
}

std::string ReportToText(const Report &r) {
  std::ostringstream o;
  o << "nvmebus boot: " << r.controllers.size() << " " << r.backend << " controller(s), driver "
    << (r.driver == "image" ? r.image_path : std::string("linked into the tool")) << "\n";
  // An empty status means that the entry point was not reached; the loader's reason, if there is
  // one, follows in brackets.
  o << "driver: entry point " << (r.load_status.empty() ? "not run" : r.load_status);
  if (!r.load_error.empty()) o << " (" << r.load_error << ")";
  if (!r.driver_name.empty()) o << ", name \"" << r.driver_name << "\"";
  o << "\n";
  if (!r.driver_handle.protocols.empty()) o << "    driver handle protocols: " << Join(r.driver_handle.protocols) << "\n";
  o << "\n";
  for (size_t i = 0; i < r.controllers.size(); ++i) {
    Controller(o, i, r.controllers[i]);
    o << "\n";
  }
  o << "boot walk:\n";
  for (const StageReport &s : r.stages) {
    char head[128];
    // Name and status are padded to 19 and 22 characters so the command counts line up; "-" holds
    // the column for a stage without a status of its own.
    std::snprintf(head, sizeof(head), "  %-19s %-22s", s.name.c_str(), s.status.empty() ? "-" : s.status.c_str());
    o << head;
    if (s.commands != 0) o << s.commands << " command(s): " << Join(s.command_summary);
    o << "\n";
    for (const std::string &h : s.handles_added) o << "      + handle " << h << "\n";
    for (const std::string &h : s.handles_removed) o << "      - handle " << h << "\n";
    for (const std::string &e : s.events) o << "      " << e << "\n";
  }
  o << "\nSMM messages: " << r.smm_messages.size() << ", legacy disks: " << r.legacy_disks.size()
    << ", status codes: " << r.status_codes.size() << ", PCI device hook calls: " << r.pci_hook_calls.size()
    << "\n";
  // Says so explicitly when the list is empty, so silence is not mistaken for a check that was
  // left out.
  if (r.problems.empty()) {
    o << "problems: none (no DMA fault, no controller protocol violation)\n";
  } else {
    o << "problems:\n";
    for (const std::string &p : r.problems) o << "  " << p << "\n";
  }
  return o.str();
}

}  // namespace nvmebus
