// On-disk layout of the MBR and the GPT header and entries, shared by the
// disk generator and the partition reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvmebus {

// A GUID in its on-disk byte order (the first three fields little-endian).
struct GuidBytes {
  uint8_t bytes[16] = {};
};
// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" -> on-disk bytes; throws
// std::invalid_argument for anything else.
GuidBytes GuidFromText(const std::string &text);
// On-disk bytes -> "C12A7328-F81F-11D2-BA4B-00A0C93EC93B".
std::string GuidBytesText(const uint8_t bytes[16]);

inline constexpr char kEfiSystemPartitionTypeText[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr char kLinuxFilesystemTypeText[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// MBR.
inline constexpr size_t kMbrEntriesOffset = 446;
inline constexpr size_t kMbrEntrySize = 16;
inline constexpr size_t kMbrSignatureOffset = 510;
inline constexpr size_t kMbrDiskSignatureOffset = 440;
inline constexpr uint8_t kMbrProtectiveType = 0xEE;

// GPT header.
inline constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
inline constexpr uint32_t kGptRevision = 0x00010000;
inline constexpr uint32_t kGptHeaderSize = 92;
inline constexpr size_t kGptSignatureOffset = 0;
inline constexpr size_t kGptRevisionOffset = 8;
inline constexpr size_t kGptHeaderSizeOffset = 12;
inline constexpr size_t kGptHeaderCrcOffset = 16;
inline constexpr size_t kGptMyLbaOffset = 24;
inline constexpr size_t kGptAlternateLbaOffset = 32;
inline constexpr size_t kGptFirstUsableOffset = 40;
inline constexpr size_t kGptLastUsableOffset = 48;
inline constexpr size_t kGptDiskGuidOffset = 56;
inline constexpr size_t kGptEntriesLbaOffset = 72;
inline constexpr size_t kGptEntryCountOffset = 80;
inline constexpr size_t kGptEntrySizeOffset = 84;
inline constexpr size_t kGptEntriesCrcOffset = 88;

// GPT entries.
inline constexpr uint32_t kGptEntryCount = 128;
inline constexpr uint32_t kGptEntrySize = 128;
inline constexpr size_t kGptEntryTypeGuid = 0;
inline constexpr size_t kGptEntryUniqueGuid = 16;
inline constexpr size_t kGptEntryFirstLba = 32;
inline constexpr size_t kGptEntryLastLba = 40;
inline constexpr size_t kGptEntryAttributes = 48;
inline constexpr size_t kGptEntryName = 56;
inline constexpr size_t kGptEntryNameChars = 36;

}  // namespace nvmebus
