/*
 * Turns a finished boot report into one JSON tree without changing the report. ReportToJson builds
 * the top level and calls the small helpers for the nested parts: Controller calls Namespace,
 * which calls Partitions, while Handle serves both of these levels and the driver. Lists are
 * written even when empty, but some objects, such as the media of a namespace or the application,
 * appear only when the report has them. The key names are what readers of the output depend on,
 * and several differ from the field names.
 */
#include "tools/nvmebus/report_writers.h"

namespace nvmebus {
namespace {

using nlohmann::json;

// A handle without a device path keeps the key with an empty string, and an empty protocol vector
// converts to [], so both keys can be read without a test.
json Handle(const HandleReport &h) { return json{{"device_path", h.device_path}, {"protocols", h.protocols}}; }

// Numbers stay plain JSON numbers, so opcode 0x06 is written as 6. A command that never completed
// has the default status 0, which looks like success: readers must check "completed" first.
json Command(const CommandRecord &c) {
  return json{{"controller", c.controller}, {"stage", c.stage},          {"sqid", c.sqid},
              {"cid", c.cid},               {"opcode", c.opcode},        {"opcode_name", c.opcode_name},
              {"nsid", c.nsid},             {"cdw10", c.cdw10},          {"data_length", c.data_length},
              {"completed", c.completed},   {"status", c.status},        {"status_name", c.status_name},
              {"dw0", c.dw0}};
}

json Partitions(const PartitionTable &t) {
  // Starts as an array because a default json value is null: a table without partitions gives []
  // here, with "scheme" and "error" left to tell why.
  json parts = json::array();
  for (const Partition &p : t.partitions) {
    parts.push_back(json{{"scheme", p.scheme},
                         {"index", p.index},
                         {"type", p.type},
                         {"type_id", p.type_id},
                         {"unique_id", p.unique_id},
                         {"start_lba", p.start_lba},
                         {"blocks", p.blocks},
                         {"size_bytes", p.size_bytes},
                         {"name", p.name},
                         {"filesystem", p.filesystem}});
  }
  return json{{"scheme", t.scheme}, {"disk_id", t.disk_id}, {"error", t.error}, {"partitions", parts}};
}

json Namespace(const NamespaceReport &n) {
  json j{{"nsid", n.nsid}, {"eui64", n.eui64}, {"handle", Handle(n.handle)}, {"block_io", n.block_io}};
  // Without Block I/O the media fields hold only their defaults, so the whole object is left out
  // rather than showing a disk with block size 0.
  if (n.block_io) {
    j["media"] = json{{"media_id", n.media_id},         {"block_size", n.block_size},
                      {"last_block", n.last_block},     {"size_bytes", n.size_bytes},
                      {"io_align", n.io_align},         {"read_only", n.read_only},
                      {"removable", n.removable},       {"media_present", n.media_present},
                      {"write_caching", n.write_caching}};
  }
  // Stands outside the condition below, so that the status text is there even when no Identify
  // data came back to fill "format".
  j["identify_status"] = n.identify_status;
  if (n.identify) {
    // "name" is the command line's spelling of the same format: "4096+8:separate" goes with 4096
    // data bytes and 8 metadata bytes.
    j["format"] = json{{"name", n.format},           {"index", n.format_index},
                       {"data_bytes", n.data_bytes}, {"metadata_bytes", n.metadata_bytes},
                       {"extended", n.extended},     {"pi_type", n.pi_type},
                       {"pi_first", n.pi_first},     {"nsze", n.nsze}};
  }
  // A missing key means no partition table was recorded for this namespace; a table that could not
  // be read is present and carries its error text.
  if (n.partitions) j["partitions"] = Partitions(*n.partitions);
  return j;
}

json Controller(const ControllerReport &c) {
  json j{{"backend", c.backend},
         {"pci", c.pci},
         {"handle", Handle(c.handle)},
         {"vendor_id", c.vendor_id},
         {"device_id", c.device_id},
         {"connect_status", c.connect_status},
         {"managed_by", c.managed_by},
         {"name", c.name},
         {"started", c.started},
         {"configured", c.configured}};
  // These strings come from the driver's controller information, so they are written only for a
  // started controller. "started" itself is always written, and tells readers whether to expect
  // them.
  if (c.started) {
    j["state"] = c.state;
    j["model"] = c.model;
    j["serial"] = c.serial;
    j["firmware"] = c.firmware;
    j["version"] = c.version;
  }
  // Tested apart from "started", since the optional can be empty on its own.
  if (c.capabilities) {
    const CapabilityReport &k = *c.capabilities;
    // Values are passed on as the report holds them: max_queue_entries already includes the one
    // added to CAP.MQES, doorbell_stride is in bytes, and a max_transfer of 0 means no limit.
    // "namespaces" in this object is the number NN, not the array of the same name one level up.
    j["capabilities"] = json{{"max_queue_entries", k.max_queue_entries},
                             {"contiguous_queues", k.contiguous_queues},
                             {"ready_timeout_ms", k.ready_timeout_ms},
                             {"doorbell_stride", k.doorbell_stride},
                             {"subsystem_reset", k.subsystem_reset},
                             {"command_sets", k.command_sets},
                             {"min_page_size", k.min_page_size},
                             {"max_page_size", k.max_page_size},
                             {"page_size", k.page_size},
                             {"max_transfer", k.max_transfer},
                             {"namespaces", k.namespaces},
                             {"oacs", k.oacs},
                             {"oncs", k.oncs},
                             {"security_commands", k.security_commands},
                             {"hmb_preferred_pages", k.hmb_preferred_pages}};
  }
  json namespaces = json::array();
  for (const NamespaceReport &n : c.namespaces) namespaces.push_back(Namespace(n));
  j["namespaces"] = namespaces;
  return j;
}

}  // namespace

// Strings are copied as they are and must be valid UTF-8, because nlohmann's dump() throws on
// other bytes by default. The default json type sorts object keys, so the order of the assignments
// here does not set the order in the output.
json ReportToJson(const Report &r) {
  json j;
  j["tool"] = r.tool;
  j["ok"] = r.ok;
  // The report's flat driver fields are grouped here under shorter keys: r.driver, "image" or
  // "linked", becomes "source", and r.driver_name becomes "name".
  j["driver"] = json{{"source", r.driver},
                     {"image_path", r.image_path},
                     {"load_status", r.load_status},
                     {"load_error", r.load_error},
                     {"name", r.driver_name},
                     {"handle", Handle(r.driver_handle)}};
  j["backend"] = r.backend;
  json controllers = json::array();
  // Keeps the report's order, because the "controller" number of a traced command is an index into
  // this array: 1 means the second element.
  for (const ControllerReport &c : r.controllers) controllers.push_back(Controller(c));
  j["controllers"] = controllers;
  json stages = json::array();
  for (const StageReport &s : r.stages) {
    // Stays [] when no trace was kept, while "commands" and "command_summary" are still written
    // from their own fields.
    json trace = json::array();
    for (const CommandRecord &c : s.trace) trace.push_back(Command(c));
    stages.push_back(json{{"name", s.name},
                          {"status", s.status},
                          {"commands", s.commands},
                          {"command_summary", s.command_summary},
                          {"events", s.events},
                          {"handles_added", s.handles_added},
                          {"handles_removed", s.handles_removed},
                          {"trace", trace}});
  }
  j["stages"] = stages;
  json smm = json::array();
  for (const SmmMessageReport &m : r.smm_messages) {
    // "copy" holds what was found behind the message's pointers. If they were not followed,
    // pointer_memory_type says so and the other values are defaults, so a "data_equal" of false is
    // then no mismatch. Its "namespace_id" comes from the copied data, the outer "nsid" from the
    // message report.
    smm.push_back(json{{"stage", m.stage},
                       {"kind", m.kind},
                       {"controller_index", m.controller_index},
                       {"nsid", m.nsid},
                       {"last_namespace", m.last_namespace},
                       {"message_length", m.message_length},
                       {"memory_type", m.memory_type},
                       {"status", m.status},
                       {"copy", json{{"pointer_memory_type", m.followed.pointer_type},
                                     {"data_equal", m.followed.data_equal},
                                     {"model", m.followed.model},
                                     {"bar", m.followed.bar},
                                     {"namespace_id", m.followed.nsid},
                                     {"block_size", m.followed.block_size},
                                     {"last_block", m.followed.last_block}}}});
  }
  j["smm_messages"] = smm;
  json legacy = json::array();
  // These entries are not nested below their stage, so each one carries the stage name, as the SMM
  // messages and hook calls do.
  for (const LegacyDiskReport &d : r.legacy_disks) {
    legacy.push_back(json{{"stage", d.stage},
                          {"device_number", d.device_number},
                          {"pci_location", d.pci_location},
                          {"name", d.name},
                          {"bytes_per_sector", d.bytes_per_sector},
                          {"total_sectors", d.total_sectors},
                          {"cylinders", d.cylinders},
                          {"heads", d.heads},
                          {"sectors", d.sectors},
                          {"partition_start", d.partition_start}});
  }
  j["legacy_disks"] = legacy;
  json hooks = json::array();
  // "value" can use all 64 bits and is written exactly, but a reader that keeps numbers as doubles
  // loses precision above 2^53.
  for (const PciHookCallReport &h : r.pci_hook_calls)
    hooks.push_back(json{{"stage", h.stage}, {"function", h.function}, {"member", h.member}, {"value", h.value}});
  j["pci_hook_calls"] = hooks;
  j["status_codes"] = r.status_codes;
  // The key is absent when no application report exists, which differs from an application that
  // failed to load: that one is present with its load_status and load_error.
  if (r.application) {
    const ApplicationReport &a = *r.application;
    json sizes = json::array();
    // Converted by hand because a vector of pairs would become bare two-element arrays; 8 requests
    // of 4096 bytes give {"bytes": 4096, "requests": 8}.
    for (const auto &[size, count] : a.read_sizes) sizes.push_back(json{{"bytes", size}, {"requests", count}});
    // The firmware_ns inside "block_io" covers the requests alone, while run_firmware_ns beside it
    // covers the whole run. Texts that do not fit how the application ended, such as reset_type
    // after a plain return, are still written as the report holds them.
    j["application"] = json{{"path", a.path},
                            {"boot_device", a.boot_device},
                            {"load_status", a.load_status},
                            {"load_error", a.load_error},
                            {"ended", a.ended},
                            {"status", a.status},
                            {"status_value", a.status_value},
                            {"exit_data", a.exit_data},
                            {"reset_type", a.reset_type},
                            {"stop_reason", a.stop_reason},
                            {"exited_boot_services", a.exited_boot_services},
                            {"console", a.console},
                            {"keys_read", a.keys_read},
                            {"port_accesses", a.port_accesses},
                            {"block_io", json{{"reads", a.reads},
                                              {"writes", a.writes},
                                              {"flushes", a.flushes},
                                              {"resets", a.resets},
                                              {"failed", a.failed},
                                              {"bytes_read", a.bytes_read},
                                              {"bytes_written", a.bytes_written},
                                              {"firmware_ns", a.firmware_ns},
                                              {"wall_ns", a.wall_ns},
                                              {"read_sizes", sizes}}},
                            {"run_firmware_ns", a.run_firmware_ns},
                            {"refused_services", a.refused_services}};
  }
  j["problems"] = r.problems;
  return j;
}

}  // namespace nvmebus
