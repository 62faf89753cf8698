/*
 * Reads a disk's partitions through a caller's block-reading function and reports problems in the
 * returned table instead of throwing. ReadPartitionTable starts at LBA 0: without a boot signature
 * there is no table, a protective entry leads to the GPT, and anything else is read as a plain
 * MBR. ReadGpt validates a header and its entry array before it touches the table, so a failed
 * primary leaves nothing behind when the backup is tried. Block access goes through Reader, which
 * checks the range first. The GUID conversions at the end also serve other code that handles
 * on-disk GUIDs.
 */
#include "tools/nvmebus/platform/partition_table.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/crc32.h"
#include "tools/nvmebus/platform/gpt_layout.h"

namespace nvmebus {
namespace {

// Largest entry array the reader accepts (the usual is 16 KiB).
constexpr uint64_t kMaxEntryArrayBytes = 1 << 20;

// Copies with memcpy because on-disk fields need not be aligned for T. A field that would run past
// the buffer reads as zero. Bytes are taken in host order, which fits the little-endian disk
// formats on a little-endian host.
template <typename T>
T Get(const std::vector<uint8_t> &b, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= b.size()) std::memcpy(&value, b.data() + offset, sizeof(T));
  return value;
}

struct TypeName {
  const char *guid;
  const char *name;
};
// Compared as text with GuidBytesText output, so entries must be written in upper case to match.
constexpr TypeName kGptTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "basic data"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "extended boot loader"},
};

struct MbrTypeName {
  uint8_t type;
  const char *name;
};
constexpr MbrTypeName kMbrTypes[] = {
    {0x01, "FAT12"},        {0x04, "FAT16 (small)"}, {0x05, "extended"},    {0x06, "FAT16"},
    {0x07, "IFS"},          {0x0B, "FAT32"},         {0x0C, "FAT32 (LBA)"}, {0x0E, "FAT16 (LBA)"},
    {0x0F, "extended (LBA)"}, {0x82, "Linux swap"},  {0x83, "Linux"},       {0xEE, "GPT protective"},
    {0xEF, "EFI system"},
};

std::string Hex8(uint8_t v) {
  char t[8];
  std::snprintf(t, sizeof(t), "0x%02X", v);
  return t;
}

// Fixed-width disk fields are padded, so "FAT16   " becomes "FAT16". Unprintable bytes turn into
// '?' to keep reports readable.
std::string Trim(const char *p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  for (char &c : s)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return s;
}

// "FAT16 "LABEL"" when the block is a FAT boot sector.
std::string Filesystem(const std::vector<uint8_t> &b) {
  if (b.size() < 512 || b[510] != 0x55 || b[511] != 0xAA) return "";
  const char *p = reinterpret_cast<const char *>(b.data());
  // "FAT1" covers both FAT12 and FAT16, which keep the type at 54 and the label at 43. FAT32 has a
  // longer parameter block, so its fields sit at 82 and 71.
  if (std::memcmp(p + 54, "FAT1", 4) == 0) return Trim(p + 54, 8) + " \"" + Trim(p + 43, 11) + "\"";
  if (std::memcmp(p + 82, "FAT32", 5) == 0) return Trim(p + 82, 8) + " \"" + Trim(p + 71, 11) + "\"";
  return "";
}

// Holds the read function by reference, so that function must outlive the reader.
class Reader {
 public:
  Reader(uint32_t block_size, uint64_t last_block, const BlockReader &read)
      : block_size_(block_size), last_block_(last_block), read_(read) {}

  bool Blocks(uint64_t lba, uint64_t count, std::vector<uint8_t> *out) {
    // Written without lba + count, which could wrap for values taken from a damaged disk. With
    // last block 99 and LBA 98, a count of 2 passes (1 > 1 is false) and a count of 3 fails.
    if (count == 0 || lba > last_block_ || count - 1 > last_block_ - lba) return false;
    out->assign(count * block_size_, 0);
    return read_(lba, static_cast<uint32_t>(count), out->data());
  }
  uint32_t block_size() const { return block_size_; }
  uint64_t last_block() const { return last_block_; }

 private:
  uint32_t block_size_;
  uint64_t last_block_;
  const BlockReader &read_;
};

// An unreadable first block just leaves the filesystem text unset; it is not a table error.
void AddFilesystem(Reader &reader, Partition *p) {
  std::vector<uint8_t> first;
  if (p->blocks != 0 && reader.Blocks(p->start_lba, 1, &first)) p->filesystem = Filesystem(first);
}

// Reads and checks the GPT header at `lba` and its entry array.
bool ReadGpt(Reader &reader, uint64_t lba, PartitionTable *table, std::string *why) {
  std::vector<uint8_t> h;
  if (!reader.Blocks(lba, 1, &h)) {
    *why = "cannot read the GPT header at LBA " + std::to_string(lba);
    return false;
  }
  if (std::memcmp(h.data(), kGptSignature, 8) != 0) {
    *why = "no GPT signature at LBA " + std::to_string(lba);
    return false;
  }
  const uint32_t header_size = Get<uint32_t>(h, kGptHeaderSizeOffset);
  // The upper limit keeps the copy below within the single block that was read.
  if (header_size < kGptHeaderSize || header_size > reader.block_size()) {
    *why = "GPT header size " + std::to_string(header_size) + " is out of range";
    return false;
  }
  std::vector<uint8_t> copy(h.begin(), h.begin() + header_size);
  // The header's CRC is computed with its own field zeroed. Working on a copy keeps the stored
  // value in `h` for the comparison.
  std::memset(copy.data() + kGptHeaderCrcOffset, 0, 4);
  if (host::Crc32(copy.data(), copy.size()) != Get<uint32_t>(h, kGptHeaderCrcOffset)) {
    *why = "GPT header at LBA " + std::to_string(lba) + " fails its CRC";
    return false;
  }
  const uint64_t entries_lba = Get<uint64_t>(h, kGptEntriesLbaOffset);
  const uint32_t count = Get<uint32_t>(h, kGptEntryCountOffset);
  const uint32_t entry_size = Get<uint32_t>(h, kGptEntrySizeOffset);
  // The minimum size guarantees that all fields read below, up to the end of the name at byte 128,
  // lie within the entry. The product is computed in 64 bits, as two 32-bit disk values could
  // overflow.
  if (entry_size < kGptEntrySize || entry_size % 8 != 0 || uint64_t{count} * entry_size > kMaxEntryArrayBytes) {
    *why = "GPT entry array of " + std::to_string(count) + " entries of " + std::to_string(entry_size) +
           " bytes is out of range";
    return false;
  }
  const uint64_t array_bytes = uint64_t{count} * entry_size;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, so 32 blocks of 512 or 4
  // of 4096.
  const uint64_t array_blocks = (array_bytes + reader.block_size() - 1) / reader.block_size();
  std::vector<uint8_t> entries;
  // Reader refuses a count of zero, so an empty array is skipped and gives a valid table without
  // partitions.
  if (count != 0 && !reader.Blocks(entries_lba, array_blocks, &entries)) {
    *why = "cannot read the GPT entry array at LBA " + std::to_string(entries_lba);
    return false;
  }
  if (count != 0 && host::Crc32(entries.data(), array_bytes) != Get<uint32_t>(h, kGptEntriesCrcOffset)) {
    *why = "GPT entry array fails its CRC";
    return false;
  }
  table->scheme = "GPT";
  table->disk_id = GuidBytesText(h.data() + kGptDiskGuidOffset);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{i} * entry_size;
    static const uint8_t kZero[16] = {};
    // A zero type GUID marks an unused slot. Skipping it does not renumber later entries, since
    // the index comes from the slot.
    if (std::memcmp(entries.data() + at + kGptEntryTypeGuid, kZero, 16) == 0) continue;
    Partition p;
    p.scheme = "GPT";
    p.index = i + 1;
    p.type_id = GuidBytesText(entries.data() + at + kGptEntryTypeGuid);
    p.type = "unknown";
    for (const TypeName &t : kGptTypes)
      if (p.type_id == t.guid) p.type = t.name;
    p.unique_id = GuidBytesText(entries.data() + at + kGptEntryUniqueGuid);
    const uint64_t first = Get<uint64_t>(entries, at + kGptEntryFirstLba);
    const uint64_t last = Get<uint64_t>(entries, at + kGptEntryLastLba);
    p.start_lba = first;
    // The last LBA is inclusive: 2048 to 4095 is 2048 blocks. A reversed range counts as zero
    // instead of wrapping.
    p.blocks = last >= first ? last - first + 1 : 0;
    p.size_bytes = p.blocks * reader.block_size();
    for (size_t c = 0; c < kGptEntryNameChars; ++c) {
      // Names are UTF-16 units, ended by a zero or by the full 36; units outside printable ASCII
      // become '?'.
      const uint16_t ch = Get<uint16_t>(entries, at + kGptEntryName + 2 * c);
      if (ch == 0) break;
      p.name += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    // An entry with a bad range is still listed, but its first block is not read.
    if (last < first || last > reader.last_block()) {
      table->error = "GPT entry " + std::to_string(p.index) + " lies outside the disk";
    } else {
      AddFilesystem(reader, &p);
    }
    table->partitions.push_back(p);
  }
  return true;
}

}  // namespace

GuidBytes GuidFromText(const std::string &text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw std::invalid_argument("not a GUID: " + text);
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) {
    const std::string byte = hex.substr(static_cast<size_t>(2 * i), 2);
    // Extra dashes pass the check above but leave fewer than 32 digits. The missing digit then
    // reads as a NUL character and is refused here.
    if (!std::isxdigit(static_cast<unsigned char>(byte[0])) || !std::isxdigit(static_cast<unsigned char>(byte[1])))
      throw std::invalid_argument("not a GUID: " + text);
    raw[i] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
  }
  GuidBytes g;
  // Reverses the first three fields, which are little-endian on disk: the text C12A7328 is stored
  // as 28 73 2A C1. GuidBytesText applies the same swap in reverse.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[i] = raw[order[i]];
  return g;
}

std::string GuidBytesText(const uint8_t b[16]) {
  char text[40];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

PartitionTable ReadPartitionTable(uint32_t block_size, uint64_t last_block, const BlockReader &read) {
  PartitionTable table;
  table.scheme = "none";
  // Guards the fixed offsets used below, which reach byte 511 of the first block.
  if (block_size < 512) {
    table.error = "block size " + std::to_string(block_size) + " is below 512";
    return table;
  }
  Reader reader(block_size, last_block, read);
  std::vector<uint8_t> mbr;
  if (!reader.Blocks(0, 1, &mbr)) {
    table.error = "cannot read LBA 0";
    return table;
  }
  if (mbr[kMbrSignatureOffset] != 0x55 || mbr[kMbrSignatureOffset + 1] != 0xAA) return table;  // no table
  // One protective entry in any of the four slots is enough, so a disk that mixes it with ordinary
  // MBR entries is read as GPT.
  bool protective = false;
  for (size_t i = 0; i < 4; ++i)
    protective = protective || mbr[kMbrEntriesOffset + i * kMbrEntrySize + 4] == kMbrProtectiveType;
  if (protective) {
    std::string why_primary;
    if (ReadGpt(reader, 1, &table, &why_primary)) return table;
    std::string why_backup;
    // The backup header sits in the last block, so this depends on the caller's `last_block` being
    // the disk's true end.
    if (ReadGpt(reader, last_block, &table, &why_backup)) {
      table.error = "primary GPT unusable (" + why_primary + "); the backup at the last LBA was used";
      return table;
    }
    table.scheme = "GPT";
    table.error = why_primary + "; backup: " + why_backup;
    return table;
  }
  table.scheme = "MBR";
  char signature[16];
  std::snprintf(signature, sizeof(signature), "0x%08X", Get<uint32_t>(mbr, kMbrDiskSignatureOffset));
  table.disk_id = signature;
  // Only the four entries in LBA 0 are read; an extended partition is listed as one item and not
  // followed.
  for (uint32_t i = 0; i < 4; ++i) {
    const size_t at = kMbrEntriesOffset + i * kMbrEntrySize;
    const uint8_t type = mbr[at + 4];
    if (type == 0) continue;
    Partition p;
    p.scheme = "MBR";
    p.index = i + 1;
    p.type_id = Hex8(type);
    p.type = "unknown";
    for (const MbrTypeName &t : kMbrTypes)
      if (t.type == type) p.type = t.name;
    p.start_lba = Get<uint32_t>(mbr, at + 8);
    p.blocks = Get<uint32_t>(mbr, at + 12);
    p.size_bytes = p.blocks * block_size;
    // The zero test comes first so that blocks - 1 cannot wrap.
    if (p.blocks == 0 || p.start_lba > last_block || p.blocks - 1 > last_block - p.start_lba) {
      table.error = "MBR entry " + std::to_string(p.index) + " lies outside the disk";
    } else {
      AddFilesystem(reader, &p);
    }
    table.partitions.push_back(p);
  }
  return table;
}

}  // namespace nvmebus
