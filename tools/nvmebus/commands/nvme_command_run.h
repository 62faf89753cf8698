// The NVMe command subcommands of `nvmebus` as a library function: builds
// the platform of `nvmebus boot` (one controller, the model's or QEMU's),
// loads and connects the driver, and sends one command through the NVM
// Express Pass Thru protocol the driver installed on the controller's
// handle (list-ns walks GetNextNamespace instead). The command-line tool
// and the tests call it alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nvmebus/commands/nvme_command_options.h"
#include "tools/nvmebus/commands/nvme_data_decoding.h"

namespace nvmebus {

// A namespace GetNextNamespace gave, with the node BuildDevicePath made.
struct ListedNamespace {
  uint32_t nsid = 0;
  std::string device_path;
};

struct NvmeCommandReport {
  std::string command;  // "id-ctrl", "admin-passthru", ...
  std::string backend;  // "model" or "qemu"
  std::string driver;   // "image" or "linked"
  std::string controller_path;  // device path of the controller's handle

  // The command sent (not for list-ns).
  bool admin = true;
  uint8_t opcode = 0;
  std::string opcode_name;
  uint32_t nsid = 0;
  uint32_t cdw[6] = {};  // CDW10 to CDW15
  uint32_t data_length = 0;  // TransferLength asked for
  DataDirection direction = DataDirection::kNone;

  // What came back.
  std::string pass_thru_status;      // EFI status of PassThru, e.g. "EFI_SUCCESS"
  uint32_t transfer_length = 0;      // TransferLength after the call
  bool completed = false;            // the completion was written
  uint32_t completion[4] = {};       // its four dwords
  uint16_t status = 0;               // NVMe status (phase bit cleared), 0 for success
  std::string status_name;           // e.g. "SUCCESS", "INVALID_OPCODE"
  std::vector<uint8_t> data;         // data received (TransferLength bytes)
  DecodedData decoded;               // the data decoded, when the tool knows its structure
  std::vector<DecodedField> feature_value;  // get-feature: dword 0 decoded

  std::vector<ListedNamespace> namespaces;  // list-ns
  std::string error;  // the driver did not load or connect, no Pass Thru, ...

  // PassThru (or GetNextNamespace) succeeded and the controller reported success.
  bool ok() const { return error.empty() && pass_thru_status == "EFI_SUCCESS" && status == 0; }
};

// Throws BootError when the platform cannot be built (QemuMissing without
// QEMU). A driver that does not load or connect, and a failing command, are
// in the report.
NvmeCommandReport RunNvmeCommand(const NvmeCommandOptions &options);

// The subcommand's name, e.g. "smart-log".
std::string NvmeCommandName(NvmeCommandKind kind);

// The report as text, and as JSON (text of nlohmann::json::dump(2)).
std::string NvmeCommandReportText(const NvmeCommandReport &report);
std::string NvmeCommandReportJson(const NvmeCommandReport &report);

}  // namespace nvmebus
