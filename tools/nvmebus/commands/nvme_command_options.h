// What an NVMe command subcommand of `nvmebus` (id-ctrl, smart-log,
// admin-passthru, ...) is asked to send through the driver's NVM Express
// Pass Thru protocol, and on which platform. Filled in by the command line
// (or by a test) and consumed by RunNvmeCommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nvmebus/platform/boot_options.h"

namespace nvmebus {

enum class NvmeCommandKind : uint8_t {
  kIdCtrl,
  kIdNs,
  kListNs,
  kSmartLog,
  kErrorLog,
  kGetFeature,
  kSecurityRecv,
  kAdminPassthru,
  kIoPassthru,
};

// Which way the data of a raw command goes.
enum class DataDirection : uint8_t { kNone, kFromController, kToController };

struct NvmeCommandOptions {
  NvmeCommandKind kind = NvmeCommandKind::kIdCtrl;
  DriverSource driver = DriverSource::kImage;
  std::string image_path;  // empty: the image of this build
  BackendKind backend = BackendKind::kModel;
  std::string qemu_executable = "qemu-system-x86_64";
  ControllerOptions controller = DefaultController();

  uint32_t nsid = 0;          // id-ns, smart-log, get-feature, raw commands
  uint32_t error_entries = 4;  // error-log
  uint8_t feature_id = 0;      // get-feature
  uint8_t select = 0;          // get-feature SEL: 0 current, 1 default, 2 saved, 3 capabilities
  uint8_t security_protocol = 1;      // security-recv SECP
  uint16_t security_specific = 1;     // security-recv SPSP
  uint8_t opcode = 0;                 // raw commands
  uint32_t cdw[6] = {};               // raw commands: CDW10 to CDW15
  uint32_t data_length = 0;           // raw commands, get-feature, security-recv
  DataDirection direction = DataDirection::kNone;  // raw commands
  std::vector<uint8_t> write_data;    // raw commands sending data: the first bytes (the rest zero)
  uint32_t timeout_ms = 10000;        // 0 waits without limit
};

}  // namespace nvmebus
