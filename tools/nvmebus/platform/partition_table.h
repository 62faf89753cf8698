// Partitions of a disk, found by reading its first blocks (and the GPT
// entry array) through a block reader: a GPT behind its protective MBR, or
// the primary entries of an MBR. Every field read from the disk is checked
// before it is used: a damaged table gives an error text, never a read
// beyond what the disk holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nvmebus {

struct Partition {
  std::string scheme;     // "GPT" or "MBR"
  uint32_t index = 0;     // 1-based entry number
  std::string type;       // "EFI system", "Linux filesystem", "FAT16 (0x06)", ...
  std::string type_id;    // type GUID (GPT) or "0x06" (MBR)
  std::string unique_id;  // partition GUID (GPT only)
  uint64_t start_lba = 0;
  uint64_t blocks = 0;
  uint64_t size_bytes = 0;
  std::string name;        // GPT partition name
  std::string filesystem;  // "FAT16 \"NVMEBUS EFI\"" when a FAT boot sector starts the partition
};

struct PartitionTable {
  std::string scheme;  // "GPT", "MBR" or "none"
  std::string disk_id;  // GPT disk GUID or MBR disk signature
  std::vector<Partition> partitions;
  std::string error;  // why the table could not be read (empty when fine)
};

// Reads `count` blocks from `lba` into `buffer` (count * block_size bytes).
using BlockReader = std::function<bool(uint64_t lba, uint32_t count, uint8_t *buffer)>;

// `last_block` is the highest LBA of the disk.
PartitionTable ReadPartitionTable(uint32_t block_size, uint64_t last_block, const BlockReader &read);

}  // namespace nvmebus
