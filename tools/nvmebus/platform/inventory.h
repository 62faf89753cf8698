// What the firmware sees on the bus once the driver is connected: every
// controller with the driver's controller record and Identify data, its
// namespace child handles with device paths, protocols, Block I/O media,
// Disk Info Identify data and the partitions read through Block I/O, and
// the driver's own handle with its names. Reading goes through the
// protocols the driver installed (and boot services, so it must run before
// ExitBootServices).
#pragma once

#include <vector>

#include "efi/protocol/device_path.h"
#include "efi/types.h"
#include "tools/nvmebus/platform/platform.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

// The handle's device path text and protocol names.
HandleReport DescribeHandle(host::FirmwareEnvironment &env, EFI_HANDLE handle);

// Child handles of the controller: handles opened BY_CHILD_CONTROLLER on it,
// and any handle whose device path extends the controller's with an NVMe
// namespace node; in NSID order.
std::vector<EFI_HANDLE> NamespaceHandles(host::FirmwareEnvironment &env, EFI_HANDLE controller,
                                         const EFI_DEVICE_PATH_PROTOCOL *controller_path);

// Fills report.driver_name, report.driver_handle and report.controllers
// (one per platform controller, in bus order).
void TakeInventory(Platform &platform, EFI_HANDLE image_handle, Report &report);

}  // namespace nvmebus
