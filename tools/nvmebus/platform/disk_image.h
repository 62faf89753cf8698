// The generated default disk: a GPT with its protective MBR, a backup
// header and entry array at the end, an "EFI system" partition beginning
// with a FAT16 boot sector, and a "Linux filesystem" data partition. It is
// written into a temporary file that the model controller or QEMU serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nvmebus {

// Names and layout of the generated partitions, shared with the tests.
inline constexpr char kSystemPartitionName[] = "EFI system";
inline constexpr char kDataPartitionName[] = "nvmebus data";
inline constexpr char kFatVolumeLabel[] = "NVMEBUS EFI";
// The smallest disk the generator lays out (two 1 MiB-aligned partitions).
inline constexpr uint64_t kMinimumGeneratedBytes = 4ull << 20;

// A generated disk: its size and the few regions that are not zero (the
// rest of the disk reads as zeros, so a large disk costs no memory).
struct DiskImage {
  struct Extent {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  uint64_t bytes = 0;
  std::vector<Extent> extents;
  // The whole disk in memory (for small disks and tests).
  std::vector<uint8_t> Flatten() const;
};

// A disk of `block_size`-byte blocks: `bytes` rounded down to whole blocks.
// `disk_number` varies the disk and partition GUIDs and the volume serial.
// Throws std::invalid_argument when the disk is below kMinimumGeneratedBytes
// or the block size is not a power of two of at least 512.
DiskImage GenerateDisk(uint64_t bytes, uint32_t block_size, uint32_t disk_number);
// The same disk with a master boot record instead of the GPT: one active
// FAT16 partition from 1 MiB to the end, its boot sector carrying the BIOS
// geometry (64 heads, 32 sectors per track) that legacy loaders use.
// Throws like GenerateDisk.
DiskImage GenerateMbrDisk(uint64_t bytes, uint32_t block_size, uint32_t disk_number);

// A file that is removed when the object goes.
class TemporaryFile {
 public:
  // Creates an empty file in $TMPDIR (or /tmp); throws std::runtime_error.
  explicit TemporaryFile(const std::string &stem);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  const std::string &path() const { return path_; }
  // Replaces the contents with the disk; `total_bytes` (when larger than
  // the disk) extends the file with zeros, for a metadata area that follows
  // the data. Throws std::runtime_error.
  void Write(const DiskImage &disk, uint64_t total_bytes = 0);

 private:
  std::string path_;
};

}  // namespace nvmebus
