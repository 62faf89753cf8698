// Device paths in the UEFI text form: "PciRoot(0x0)/Pci(0x1,0x0)/NVMe(0x1,
// 00-11-22-33-44-55-66-77)". The walk is bounded: a malformed path gives
// "<malformed device path>" instead of reading past its end.
#pragma once

#include <cstdint>
#include <string>

#include "efi/protocol/device_path.h"

namespace nvmebus {

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path);
// One node, as it appears in a whole path.
std::string DevicePathNodeText(const EFI_DEVICE_PATH_PROTOCOL *node);

// The EUI-64 as dash-separated bytes in the order the controller reports
// them (byte 0 of the value in memory first).
std::string Eui64Text(const uint8_t bytes[8]);

// The NVMe namespace node of a path, when there is one.
struct NvmeNodeFields {
  uint32_t nsid = 0;
  uint8_t eui64[8] = {};
};
bool FindNvmeNode(const EFI_DEVICE_PATH_PROTOCOL *path, NvmeNodeFields *out);

// True when `path` starts with every node of `prefix` (before its end node).
bool DevicePathStartsWith(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *prefix);

}  // namespace nvmebus
