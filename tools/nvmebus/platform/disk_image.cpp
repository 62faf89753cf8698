/*
 * Generates partitioned disk images in memory and writes them to temporary files. A DiskImage is
 * sparse: a total size plus extents for the blocks that carry data, with everything between them
 * reading as zero. GenerateDisk lays out a GPT disk with two partitions, and GenerateMbrDisk
 * borrows its checks and rounded size for a single-partition MBR disk. The content depends only on
 * the size, block size and disk number, so equal arguments give equal bytes. TemporaryFile owns
 * the file on disk and deletes it when destroyed.
 */
#include "tools/nvmebus/platform/disk_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/crc32.h"
#include "tools/nvmebus/platform/gpt_layout.h"

namespace nvmebus {
namespace {

// Copying bytes allows unaligned offsets such as 11 in the boot sector. The value is stored in
// host byte order, so the little-endian disk formats rely on a little-endian host. Nothing checks
// the range: the value must fit inside the buffer.
template <typename T>
void Put(std::vector<uint8_t> &b, size_t offset, T value) {
  std::memcpy(b.data() + offset, &value, sizeof(T));
}

// Pads with spaces and writes no terminator, as FAT text fields expect; longer text is cut at the
// width. "NVMEBUS" in a width of 8 gets one trailing space.
void PutText(std::vector<uint8_t> &b, size_t offset, const char *text, size_t width) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < width; ++i) b[offset + i] = i < n ? static_cast<uint8_t>(text[i]) : ' ';
}

// A deterministic GUID for the generated disk: a fixed pattern with the disk
// number and a role number mixed in (version 4, variant 1 bits set).
GuidBytes MakeGuid(uint32_t disk_number, uint8_t role) {
  GuidBytes g{};
  const uint8_t pattern[16] = {0x6e, 0x76, 0x6d, 0x65, 0x62, 0x75, 0x73, 0x00,
                               0x80, 0x00, 0x67, 0x65, 0x6e, 0x64, 0x69, 0x73};
  std::memcpy(g.bytes, pattern, 16);
  // The low 16 bits of the disk number and the role are mixed in by XOR, so GUIDs differ between
  // disks numbered below 65536 and between the roles of one disk: 0 for the disk, 1 and 2 for its
  // partitions.
  g.bytes[3] ^= static_cast<uint8_t>(disk_number);
  g.bytes[2] ^= static_cast<uint8_t>(disk_number >> 8);
  g.bytes[15] ^= role;
  // The version sits in byte 7, not 6, because a GUID's third field is stored low byte first.
  g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

// `last` is inclusive, so callers holding an exclusive end pass it minus one. The name is widened
// to 16-bit characters, and its unused rest stays zero from the buffer's initial fill.
void PutEntry(std::vector<uint8_t> &entries, size_t index, const GuidBytes &type, const GuidBytes &id,
              uint64_t first, uint64_t last, const char *name) {
  const size_t at = index * kGptEntrySize;
  std::memcpy(entries.data() + at + kGptEntryTypeGuid, type.bytes, 16);
  std::memcpy(entries.data() + at + kGptEntryUniqueGuid, id.bytes, 16);
  Put<uint64_t>(entries, at + kGptEntryFirstLba, first);
  Put<uint64_t>(entries, at + kGptEntryLastLba, last);
  for (size_t i = 0; name[i] != 0 && i < kGptEntryNameChars; ++i)
    Put<uint16_t>(entries, at + kGptEntryName + 2 * i, static_cast<uint16_t>(name[i]));
}

// Builds either copy of the header: the backup swaps my_lba and alternate_lba and points to its
// own entry array, while the remaining arguments are the same.
std::vector<uint8_t> GptHeader(uint32_t block_size, uint64_t my_lba, uint64_t alternate_lba, uint64_t first_usable,
                               uint64_t last_usable, const GuidBytes &disk_guid, uint64_t entries_lba,
                               uint32_t entries_crc) {
  std::vector<uint8_t> h(block_size, 0);
  std::memcpy(h.data() + kGptSignatureOffset, kGptSignature, 8);
  Put<uint32_t>(h, kGptRevisionOffset, kGptRevision);
  Put<uint32_t>(h, kGptHeaderSizeOffset, kGptHeaderSize);
  Put<uint64_t>(h, kGptMyLbaOffset, my_lba);
  Put<uint64_t>(h, kGptAlternateLbaOffset, alternate_lba);
  Put<uint64_t>(h, kGptFirstUsableOffset, first_usable);
  Put<uint64_t>(h, kGptLastUsableOffset, last_usable);
  std::memcpy(h.data() + kGptDiskGuidOffset, disk_guid.bytes, 16);
  Put<uint64_t>(h, kGptEntriesLbaOffset, entries_lba);
  Put<uint32_t>(h, kGptEntryCountOffset, kGptEntryCount);
  Put<uint32_t>(h, kGptEntrySizeOffset, kGptEntrySize);
  Put<uint32_t>(h, kGptEntriesCrcOffset, entries_crc);
  // Must be the last field written: the checksum covers the header with its own CRC field still
  // zero, and only kGptHeaderSize bytes rather than the whole block.
  Put<uint32_t>(h, kGptHeaderCrcOffset, host::Crc32(h.data(), kGptHeaderSize));
  return h;
}

// A FAT16 boot sector and the first entries of both FATs for a partition
// of `blocks` blocks starting at `start`.
std::vector<uint8_t> FatBootRegion(uint32_t block_size, uint64_t start, uint64_t blocks, uint32_t serial,
                                   std::vector<uint8_t> *first_fat_sector, uint32_t *fat_offset_blocks,
                                   uint32_t *fat_blocks) {
  std::vector<uint8_t> b(block_size, 0);
  const uint8_t sectors_per_cluster = 4;
  const uint16_t reserved = 1;
  const uint16_t root_entries = 512;
  const uint64_t clusters = blocks / sectors_per_cluster;
  // A FAT16 entry takes two bytes, rounded up to whole blocks: 2048 blocks of 512 bytes are 512
  // clusters, so 1024 bytes or 2 blocks per FAT.
  const uint16_t per_fat = static_cast<uint16_t>((clusters * 2 + block_size - 1) / block_size);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  PutText(b, 3, "NVMEBUS", 8);
  Put<uint16_t>(b, 11, static_cast<uint16_t>(block_size));
  b[13] = sectors_per_cluster;
  Put<uint16_t>(b, 14, reserved);
  b[16] = 2;  // FATs
  Put<uint16_t>(b, 17, root_entries);
  // The sector count goes here if it fits in 16 bits; otherwise this field is zero and the 32-bit
  // one at offset 32 carries it.
  Put<uint16_t>(b, 19, blocks < 0x10000 ? static_cast<uint16_t>(blocks) : 0);
  b[21] = 0xF8;  // fixed disk
  Put<uint16_t>(b, 22, per_fat);
  Put<uint16_t>(b, 24, 32);  // sectors per track
  Put<uint16_t>(b, 26, 64);  // heads
  Put<uint32_t>(b, 28, static_cast<uint32_t>(start));
  Put<uint32_t>(b, 32, blocks < 0x10000 ? 0 : static_cast<uint32_t>(blocks));
  b[36] = 0x80;  // drive number
  b[38] = 0x29;  // extended boot signature
  Put<uint32_t>(b, 39, serial);
  PutText(b, 43, kFatVolumeLabel, 11);
  PutText(b, 54, "FAT16", 8);
  // The signature stays at bytes 510 and 511 even when blocks are larger, so the block must be at
  // least 512 bytes; GenerateDisk checks that.
  b[510] = 0x55;
  b[511] = 0xAA;
  first_fat_sector->assign(block_size, 0);
  // These are the two reserved FAT entries; the first byte repeats the media byte at offset 21 of
  // the boot sector.
  const uint8_t media[4] = {0xF8, 0xFF, 0xFF, 0xFF};
  std::memcpy(first_fat_sector->data(), media, 4);
  *fat_offset_blocks = reserved;
  *fat_blocks = per_fat;
  return b;
}

}  // namespace

// Takes just the rounded size from the GPT disk and drops its extents. The one partition runs from
// 1 MiB to the end of the disk.
DiskImage GenerateMbrDisk(uint64_t bytes, uint32_t block_size, uint32_t disk_number) {
  // The same checks and FAT region as the GPT disk.
  DiskImage gpt = GenerateDisk(bytes, block_size, disk_number);
  const uint64_t total_blocks = gpt.bytes / block_size;
  const uint64_t start = (1ull << 20) / block_size;
  const uint64_t blocks = total_blocks - start;
  std::vector<uint8_t> mbr(block_size, 0);
  const size_t e = kMbrEntriesOffset;
  mbr[e] = 0x80;      // active
  mbr[e + 4] = 0x06;  // FAT16
  Put<uint32_t>(mbr, e + 8, static_cast<uint32_t>(start));
  // MBR sizes are 32 bits wide, so a larger count is capped instead of wrapping.
  Put<uint32_t>(mbr, e + 12, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks));
  mbr[kMbrSignatureOffset] = 0x55;
  mbr[kMbrSignatureOffset + 1] = 0xAA;

  DiskImage disk;
  disk.bytes = gpt.bytes;
  disk.extents.push_back({0, std::move(mbr)});
  std::vector<uint8_t> fat;
  uint32_t fat_offset = 0;
  uint32_t fat_blocks = 0;
  auto add = [&](uint64_t lba, std::vector<uint8_t> data) { disk.extents.push_back({lba * block_size, std::move(data)}); };
  // This call fills in fat, fat_offset and fat_blocks, so it must come before the next two. On a 4
  // MiB disk of 512-byte blocks the partition has 6144 blocks and 6-block FATs, placed at blocks
  // 2049 and 2055.
  add(start, FatBootRegion(block_size, start, blocks, 0x4E560000u | disk_number, &fat, &fat_offset, &fat_blocks));
  add(start + fat_offset, fat);
  add(start + fat_offset + fat_blocks, fat);
  return disk;
}

// Allocates the full disk size, and each extent must lie within it.
std::vector<uint8_t> DiskImage::Flatten() const {
  std::vector<uint8_t> all(bytes, 0);
  for (const Extent &e : extents) std::memcpy(all.data() + e.offset, e.bytes.data(), e.bytes.size());
  return all;
}

DiskImage GenerateDisk(uint64_t bytes, uint32_t block_size, uint32_t disk_number) {
  if (block_size < 512 || (block_size & (block_size - 1)) != 0)
    throw std::invalid_argument("generated disk: block size " + std::to_string(block_size) +
                                " is not a power of two of at least 512");
  if (bytes < kMinimumGeneratedBytes)
    throw std::invalid_argument("generated disk: " + std::to_string(bytes) + " bytes is below the minimum of " +
                                std::to_string(kMinimumGeneratedBytes) + " (4M)");
  const uint64_t total_blocks = bytes / block_size;
  const uint64_t last = total_blocks - 1;
  // With 128 entries of 128 bytes and 512-byte blocks the array takes 32 blocks. The first usable
  // block is then 34, after the MBR, header and array; on an 8192-block disk the last is 8158,
  // leaving room for the backup array and header.
  const uint64_t entry_blocks = (uint64_t{kGptEntryCount} * kGptEntrySize + block_size - 1) / block_size;
  const uint64_t first_usable = 2 + entry_blocks;
  const uint64_t last_usable = last - 1 - entry_blocks;
  const uint64_t align = (1ull << 20) / block_size;
  // Partition bounds are rounded down to 1 MiB steps. For 4 MiB in 512-byte blocks the step is
  // 2048, so the first partition covers blocks 2048 to 4095 and the second 4096 to 6143.
  const uint64_t half = (total_blocks / 2) / align * align;
  const uint64_t p1_start = align;
  const uint64_t p1_end = std::max(2 * align, half);  // exclusive
  const uint64_t p2_start = p1_end;
  const uint64_t p2_end = (last_usable + 1) / align * align;  // exclusive
  const GuidBytes disk_guid = MakeGuid(disk_number, 0);

  std::vector<uint8_t> entries(entry_blocks * block_size, 0);
  PutEntry(entries, 0, GuidFromText(kEfiSystemPartitionTypeText), MakeGuid(disk_number, 1), p1_start, p1_end - 1,
           kSystemPartitionName);
  PutEntry(entries, 1, GuidFromText(kLinuxFilesystemTypeText), MakeGuid(disk_number, 2), p2_start, p2_end - 1, kDataPartitionName);
  // Covers exactly the entries, not the padding that fills up the last block. Both headers carry
  // this value, as both arrays are identical.
  const uint32_t entries_crc = host::Crc32(entries.data(), size_t{kGptEntryCount} * kGptEntrySize);

  // Protective MBR: one entry of type EEh covering the disk after LBA 0.
  std::vector<uint8_t> mbr(block_size, 0);
  const size_t e = kMbrEntriesOffset;
  mbr[e + 1] = 0x00;
  mbr[e + 2] = 0x02;
  mbr[e + 4] = kMbrProtectiveType;
  mbr[e + 5] = 0xFF;
  mbr[e + 6] = 0xFF;
  mbr[e + 7] = 0xFF;
  Put<uint32_t>(mbr, e + 8, 1);
  Put<uint32_t>(mbr, e + 12, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
  mbr[kMbrSignatureOffset] = 0x55;
  mbr[kMbrSignatureOffset + 1] = 0xAA;

  DiskImage disk;
  disk.bytes = total_blocks * block_size;
  auto add = [&](uint64_t lba, std::vector<uint8_t> data) {
    disk.extents.push_back({lba * block_size, std::move(data)});
  };
  add(0, std::move(mbr));
  add(1, GptHeader(block_size, 1, last, first_usable, last_usable, disk_guid, 2, entries_crc));
  add(2, entries);
  // The backup mirrors the front of the disk, with the array before its header: on 8192 blocks the
  // array starts at 8159 and the header is block 8191.
  add(last - entry_blocks, entries);
  add(last, GptHeader(block_size, last, 1, first_usable, last_usable, disk_guid, last - entry_blocks, entries_crc));

  std::vector<uint8_t> fat;
  uint32_t fat_offset = 0;
  uint32_t fat_blocks = 0;
  // Only the first partition gets file system structures; the second has no extents and reads as
  // zeros.
  add(p1_start, FatBootRegion(block_size, p1_start, p1_end - p1_start, 0x4E560000u | disk_number, &fat, &fat_offset,
                              &fat_blocks));
  add(p1_start + fat_offset, fat);
  add(p1_start + fat_offset + fat_blocks, fat);
  return disk;
}

// An empty TMPDIR counts as unset. mkstemp replaces the X characters in place, hence the writable,
// zero-terminated copy; it also creates the file, so only the name needs keeping.
TemporaryFile::TemporaryFile(const std::string &stem) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file " + pattern + ": " + std::strerror(errno));
  ::close(fd);
  path_ = name.data();
}

// A process that still has the file open can go on using it, since unlink removes only the name.
TemporaryFile::~TemporaryFile() { ::unlink(path_.c_str()); }

void TemporaryFile::Write(const DiskImage &disk, uint64_t total_bytes) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  // Growing the emptied file makes every byte outside the extents read as zero without writing it.
  // The larger size wins, so total_bytes can add room after the data but not cut it.
  bool ok = ::ftruncate(fd, static_cast<off_t>(std::max(disk.bytes, total_bytes))) == 0;
  for (const DiskImage::Extent &e : disk.extents) {
    // After the first failure no further extent is written, and a short write counts as a failure.
    ok = ok && ::pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.offset)) ==
                   static_cast<ssize_t>(e.bytes.size());
  }
  // Saved because close may change errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(saved));
}

}  // namespace nvmebus
