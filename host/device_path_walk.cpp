#include "host/device_path_walk.h"

#include <cstdint>

namespace host {

size_t DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
}

bool IsDevicePathEndNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

namespace {

// Walks nodes until an end node; stop_at_instance_end also stops at the end
// of an instance. Returns the offset of that end node.
std::optional<size_t> OffsetOfEnd(const EFI_DEVICE_PATH_PROTOCOL *path, bool stop_at_instance_end) {
  if (path == nullptr) return std::nullopt;
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathBytes) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    if (node->Type == END_DEVICE_PATH_TYPE &&
        (node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE ||
         (stop_at_instance_end && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)))
      return offset;
    const size_t length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    offset += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return OffsetOfEnd(path, true);
}

std::optional<size_t> DevicePathTotalBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // The end node counts as its header alone, whatever length it claims.
  std::optional<size_t> end = OffsetOfEnd(path, false);
  if (!end) return std::nullopt;
  return *end + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

}  // namespace host
