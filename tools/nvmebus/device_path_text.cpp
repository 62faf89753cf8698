#include "tools/nvmebus/device_path_text.h"

#include <cstdio>
#include <cstring>

#include "host/device_path_walk.h"
#include "sim/hex_text.h"

namespace nvmebus {
namespace {

// Copies with memcpy because nodes are packed and a field may not be aligned for its type. The
// caller must already have checked that the node is long enough to hold the field.
template <typename T>
T Read(const EFI_DEVICE_PATH_PROTOCOL *node, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t *>(node) + offset, sizeof(T));
  return value;
}

// Calls f(node) for every node before the end of the entire path; false
// when the path is malformed.
template <typename F>
bool ForEachNode(const EFI_DEVICE_PATH_PROTOCOL *path, F &&f) {
  // Checking the full path first means f never sees part of a malformed one. A callback that stops
  // early still gives true, so the result says the path is well formed, not that something was
  // found.
  if (path == nullptr || !host::DevicePathTotalBytes(path).has_value()) return false;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !host::IsDevicePathEndNode(node);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                                  host::DevicePathNodeLength(node)))
    if (!f(node)) break;
  return true;
}

}  // namespace

// Prints the bytes in stored order. The text takes 8 * 2 digits plus 7 dashes, 23 characters,
// which fits the buffer with its terminator.
std::string Eui64Text(const uint8_t bytes[8]) {
  char text[32];
  std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

std::string DevicePathNodeText(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const size_t length = host::DevicePathNodeLength(node);
  const uint8_t type = node->Type;
  const uint8_t subtype = node->SubType;
  if (type == ACPI_DEVICE_PATH && subtype == ACPI_DP && length >= sizeof(ACPI_HID_DEVICE_PATH)) {
    const uint32_t hid = Read<uint32_t>(node, offsetof(ACPI_HID_DEVICE_PATH, HID));
    const uint32_t uid = Read<uint32_t>(node, offsetof(ACPI_HID_DEVICE_PATH, UID));
    if (hid == EFI_PCI_ROOT_BRIDGE_HID) return "PciRoot(" + sim::HexText(uid) + ")";
    if (hid == EFI_PCIE_ROOT_BRIDGE_HID) return "PcieRoot(" + sim::HexText(uid) + ")";
    return "Acpi(" + sim::HexText(hid) + "," + sim::HexText(uid) + ")";
  }
  if (type == HARDWARE_DEVICE_PATH && subtype == HW_PCI_DP && length >= sizeof(PCI_DEVICE_PATH)) {
    return "Pci(" + sim::HexText(Read<uint8_t>(node, offsetof(PCI_DEVICE_PATH, Device))) + "," +
           sim::HexText(Read<uint8_t>(node, offsetof(PCI_DEVICE_PATH, Function))) + ")";
  }
  if (type == MESSAGING_DEVICE_PATH && subtype == MSG_NVME_NAMESPACE_DP &&
      length >= sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
    uint8_t eui[8];
    std::memcpy(eui, reinterpret_cast<const uint8_t *>(node) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid),
                8);
    return "NVMe(" + sim::HexText(Read<uint32_t>(node, offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId))) + "," +
           Eui64Text(eui) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP && length >= SIZE_OF_FILEPATH_DEVICE_PATH) {
    std::string name;
    for (size_t off = SIZE_OF_FILEPATH_DEVICE_PATH; off + 2 <= length; off += 2) {
      const uint16_t c = Read<uint16_t>(node, off);
      if (c == 0) break;
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return name;
  }
  if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_HARDDRIVE_DP && length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
    const auto *p = reinterpret_cast<const uint8_t *>(node);
    const uint8_t *sig = p + offsetof(HARDDRIVE_DEVICE_PATH, Signature);
    const uint8_t signature_type = p[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)];
    std::string text = "HD(" + std::to_string(Read<uint32_t>(node, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)));
    char buffer[48];
    if (signature_type == SIGNATURE_TYPE_GUID) {
      std::snprintf(buffer, sizeof buffer, ",GPT,%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                    sig[3], sig[2], sig[1], sig[0], sig[5], sig[4], sig[7], sig[6], sig[8], sig[9], sig[10], sig[11],
                    sig[12], sig[13], sig[14], sig[15]);
    } else if (signature_type == SIGNATURE_TYPE_MBR) {
      std::snprintf(buffer, sizeof buffer, ",MBR,0x%08X", static_cast<unsigned>(Read<uint32_t>(node, 24)));
    } else {
      std::snprintf(buffer, sizeof buffer, ",%u,0", signature_type);
    }
    return text + buffer + "," + sim::HexText(Read<uint64_t>(node, offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart))) +
           "," + sim::HexText(Read<uint64_t>(node, offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize))) + ")";
  }
  if (type == END_DEVICE_PATH_TYPE && subtype == END_INSTANCE_DEVICE_PATH_SUBTYPE) return ",";
  // Any other node: its type, subtype and data in hexadecimal.
  std::string text = "Path(" + std::to_string(type) + "," + std::to_string(subtype);
  if (length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    text += ",";
    char byte[4];
    for (size_t i = sizeof(EFI_DEVICE_PATH_PROTOCOL); i < length; ++i) {
      std::snprintf(byte, sizeof(byte), "%02X", reinterpret_cast<const uint8_t *>(node)[i]);
      text += byte;
    }
  }
  return text + ")";
}

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::string text;
  const bool ok = ForEachNode(path, [&](const EFI_DEVICE_PATH_PROTOCOL *node) {
    const std::string node_text = DevicePathNodeText(node);
    if (node_text == ",") {
      text += ",";
    } else {
      // A slash goes only between nodes of the same instance, giving the shape "A/B,C/D".
      if (!text.empty() && text.back() != ',') text += "/";
      text += node_text;
    }
    return true;
  });
  // Null and malformed paths share the false result and are told apart here. A path holding only
  // its end node is valid and gives an empty string.
  if (!ok) return path == nullptr ? "<no device path>" : "<malformed device path>";
  return text;
}

// Takes the first matching node. *out is written only on a match, so after false it still holds
// what the caller put there; null and malformed paths also give false.
bool FindNvmeNode(const EFI_DEVICE_PATH_PROTOCOL *path, NvmeNodeFields *out) {
  bool found = false;
  ForEachNode(path, [&](const EFI_DEVICE_PATH_PROTOCOL *node) {
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_NVME_NAMESPACE_DP &&
        host::DevicePathNodeLength(node) >= sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
      out->nsid = Read<uint32_t>(node, offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId));
      std::memcpy(out->eui64,
                  reinterpret_cast<const uint8_t *>(node) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid), 8);
      found = true;
      return false;
    }
    return true;
  });
  // The walk's own result cannot be used here, since it is true for a well-formed path with no
  // such node.
  return found;
}

bool DevicePathStartsWith(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *prefix) {
  const auto prefix_bytes = host::DevicePathInstanceBytes(prefix);
  const auto path_bytes = host::DevicePathTotalBytes(path);
  // The size comparison must come before memcmp, which would otherwise read past the end of a path
  // shorter than the prefix. The match is byte for byte.
  if (!prefix_bytes || !path_bytes || *prefix_bytes > *path_bytes) return false;
  return std::memcmp(path, prefix, *prefix_bytes) == 0;
}

}  // namespace nvmebus
