// The boot report: everything `nvmebus boot` saw, as plain data. RunBoot
// fills it; the text and JSON writers print it. Fields the firmware did not
// show (for example a controller the driver did not start) stay empty, and
// the writers leave them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvmebus/partition_table.h"

namespace nvmebus {

// One NVMe command as a controller saw it.
struct CommandRecord {
  size_t controller = 0;  // index in Report::controllers
  std::string stage;      // the boot stage it ran in
  uint16_t sqid = 0;
  uint16_t cid = 0;
  uint8_t opcode = 0;
  std::string opcode_name;  // short lower-case name, e.g. "identify"
  uint32_t nsid = 0;
  uint32_t cdw10 = 0;
  uint64_t data_length = 0;
  bool completed = false;
  uint16_t status = 0;
  std::string status_name;  // short upper-case name, e.g. "INVALID_FIELD"
  uint32_t dw0 = 0;
};

// A handle and the protocols on it.
struct HandleReport {
  std::string device_path;             // UEFI text form; empty when none
  std::vector<std::string> protocols;  // names, in installation order
};

struct CapabilityReport {
  uint32_t max_queue_entries = 0;  // CAP.MQES + 1
  bool contiguous_queues = false;
  uint32_t ready_timeout_ms = 0;
  uint32_t doorbell_stride = 0;  // bytes
  bool subsystem_reset = false;
  uint8_t command_sets = 0;
  uint32_t min_page_size = 0;
  uint32_t max_page_size = 0;
  uint32_t page_size = 0;        // the page size the driver chose
  uint64_t max_transfer = 0;     // bytes; 0: no limit
  uint32_t namespaces = 0;       // NN
  uint16_t oacs = 0;
  uint16_t oncs = 0;
  bool security_commands = false;
  uint32_t hmb_preferred_pages = 0;
};

struct NamespaceReport {
  uint32_t nsid = 0;
  std::string eui64;  // dash-separated bytes, empty when the path has none
  HandleReport handle;
  // Block I/O media.
  bool block_io = false;
  uint32_t media_id = 0;
  uint32_t block_size = 0;
  uint64_t last_block = 0;
  uint64_t size_bytes = 0;
  uint32_t io_align = 0;
  bool read_only = false;
  bool removable = false;
  bool media_present = false;
  bool write_caching = false;
  // From Disk Info Identify (the Identify Namespace data).
  bool identify = false;
  std::string identify_status;
  uint8_t format_index = 0;
  uint32_t data_bytes = 0;
  uint16_t metadata_bytes = 0;
  bool extended = false;
  uint8_t pi_type = 0;
  bool pi_first = false;
  uint64_t nsze = 0;
  std::string format;  // as the command line writes it: "4096+8:separate"
  // Partitions found through Block I/O.
  std::optional<PartitionTable> partitions;
};

struct ControllerReport {
  std::string backend;  // "model" or "qemu"
  std::string pci;      // "Pci(0x1,0x0)"
  HandleReport handle;
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  std::string connect_status;
  std::vector<std::string> managed_by;  // driver names of the agents that opened it BY_DRIVER
  std::string name;                     // the controller name the driver gives (component name)
  // From NVME_CONTROLLER_INFO_PROTOCOL and its Identify Controller data.
  bool started = false;
  std::string state;  // "operational", "failed", "recovering"
  std::string model, serial, firmware, version;
  std::optional<CapabilityReport> capabilities;
  std::vector<NamespaceReport> namespaces;
  std::vector<std::string> configured;  // what the options asked for, one line each
};

// What changed in one stage of the walk.
struct StageReport {
  std::string name;
  std::string status;  // of the stage's own call, when it has one
  size_t commands = 0;
  std::vector<std::string> command_summary;  // "identify x2", ...
  std::vector<std::string> events;           // one line each: SMM messages, legacy disks, shutdown, ...
  std::vector<std::string> handles_added;    // device paths (or "handle N") of new handles
  std::vector<std::string> handles_removed;
  std::vector<CommandRecord> trace;          // every command, with --trace
};

// What the SMM side finds behind a handoff message's rewritten pointers
// during its call, and the fields a companion driver would use.
struct SmmFollowed {
  std::string pointer_type = "not followed";  // memory type behind the pointer
  bool data_equal = false;  // equal to the driver's own Identify or media data
  std::string model;        // controller: model number from the Identify copy
  uint64_t bar = 0;         // controller: register window address in the copy
  uint32_t nsid = 0;        // namespace: NamespaceId of the copy
  uint32_t block_size = 0;  // namespace: from the media copy
  uint64_t last_block = 0;
  uint8_t partition_start = 0;
};

struct SmmMessageReport {
  std::string stage;
  std::string kind;  // "controller", "namespace" or "other"
  uint16_t controller_index = 0;
  uint16_t nsid = 0;
  bool last_namespace = false;
  uint64_t message_length = 0;
  std::string memory_type;
  std::string status;
  SmmFollowed followed;
};

struct LegacyDiskReport {
  std::string stage;
  uint16_t device_number = 0;
  uint16_t pci_location = 0;
  std::string name;
  uint16_t bytes_per_sector = 0;
  uint64_t total_sectors = 0;
  uint16_t cylinders = 0;
  uint8_t heads = 0;
  uint8_t sectors = 0;
  bool partition_start_known = false;
  uint8_t partition_start = 0;
};

struct PciHookCallReport {
  std::string stage;
  std::string function;  // "Pci(0x2,0x0) (NVMe controller)"
  unsigned member = 0;
  uint64_t value = 0;
};

// The boot option an application ran as (`boot --app`).
struct ApplicationReport {
  std::string path;
  std::string boot_device;     // device path of its Loaded Image's DeviceHandle
  std::string load_status;     // LoadImage
  std::string load_error;
  std::string ended;           // "returned", "Exit", "ResetSystem", "stopped"
  std::string status;          // returned, given to Exit or to ResetSystem
  uint64_t status_value = 0;
  std::string exit_data;
  std::string reset_type;      // for "ResetSystem"
  std::string stop_reason;     // for "stopped"
  bool exited_boot_services = false;
  std::string console;         // everything it wrote to ConOut and StdErr
  uint64_t keys_read = 0;
  uint64_t port_accesses = 0;  // emulated legacy timer port accesses
  std::vector<uint16_t> other_ports;
  // Its Block I/O requests.
  uint64_t reads = 0, writes = 0, flushes = 0, resets = 0, failed = 0;
  uint64_t bytes_read = 0, bytes_written = 0;
  uint64_t firmware_ns = 0;                              // firmware time inside the requests
  uint64_t wall_ns = 0;                                  // host time inside them
  uint64_t run_firmware_ns = 0;                          // firmware time of the whole run
  std::vector<std::pair<uint64_t, uint64_t>> read_sizes;  // bytes, requests
  std::vector<std::string> refused_services;             // services the environment refused it
};

struct Report {
  std::string tool = "nvmebus";
  std::string driver;       // "image" or "linked"
  std::string image_path;   // for the image
  std::string load_status;  // the entry point's status
  std::string load_error;   // the loader's reason, when it refused
  std::string driver_name;  // from EFI_COMPONENT_NAME2_PROTOCOL
  HandleReport driver_handle;
  std::string backend;      // "model" or "qemu"
  std::vector<ControllerReport> controllers;
  std::vector<StageReport> stages;
  std::vector<SmmMessageReport> smm_messages;
  std::vector<LegacyDiskReport> legacy_disks;
  std::vector<PciHookCallReport> pci_hook_calls;  // calls of the hooks of arriving functions
  std::vector<std::string> status_codes;   // reports through the status code protocol
  std::optional<ApplicationReport> application;
  std::vector<std::string> problems;       // DMA faults and controller protocol violations
  bool ok = false;                         // the driver loaded and the walk ran
};

}  // namespace nvmebus
