// Bounded walks over device paths handed to the firmware services. A device
// path is a chain of nodes, each giving its own length; a node shorter than
// its header, or a chain without an end node within the limit, is malformed
// and the services refuse it instead of walking off into memory.
#pragma once

#include <cstddef>
#include <optional>

#include "efi/protocol/device_path.h"

namespace host {

// Longest device path the services accept, in bytes.
inline constexpr size_t kMaxDevicePathBytes = 64 * 1024;

// Length of one node as its header gives it.
size_t DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node);
bool IsDevicePathEndNode(const EFI_DEVICE_PATH_PROTOCOL *node);  // end of the entire path

// Bytes of the first instance: every node before the first end node (of an
// instance or of the entire path). Empty when the path is malformed.
std::optional<size_t> DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *path);

// Bytes of the whole path including its end-of-entire-path node. Empty when
// the path is malformed.
std::optional<size_t> DevicePathTotalBytes(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace host
