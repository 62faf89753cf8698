// A GPT laid out by the tests themselves, for any block size: protective
// MBR, primary header and 128-entry array, backup array and header, the
// CRC32s filled in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/crc32.h"

namespace nvmetest {

struct GptPartition {
  uint64_t first_lba = 0, last_lba = 0;
  bool system = false;  // EFI system partition, else a Linux file system
};

// The blocks a GPT occupies, as (LBA, bytes) pieces, for a disk of `blocks`
// blocks of `block` bytes.
struct GptPiece {
  uint64_t lba;
  std::vector<uint8_t> bytes;
};

inline void PutLe(std::vector<uint8_t> &b, size_t at, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutGuid(std::vector<uint8_t> &b, size_t at, uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  PutLe(b, at, d1, 4);
  PutLe(b, at + 4, d2, 2);
  PutLe(b, at + 6, d3, 2);
  for (int i = 0; i < 8; ++i) b[at + 8 + i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
}

inline std::vector<GptPiece> GptPieces(uint32_t block, uint64_t blocks, const std::vector<GptPartition> &parts,
                                       uint32_t disk_number) {
  const size_t entry_bytes = 128 * 128;
  const uint64_t entry_blocks = (entry_bytes + block - 1) / block;
  std::vector<uint8_t> entries(entry_blocks * block);
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t at = i * 128;
    if (parts[i].system)
      PutGuid(entries, at, 0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93Bull);
    else
      PutGuid(entries, at, 0x0FC63DAF, 0x8483, 0x4772, 0x8E793D69D8477DE4ull);
    PutGuid(entries, at + 16, 0x5A5A0000 + disk_number, 0x1000, static_cast<uint16_t>(0x2000 + i),
            0x8000000000000001ull);
    PutLe(entries, at + 32, parts[i].first_lba, 8);
    PutLe(entries, at + 40, parts[i].last_lba, 8);
  }
  const uint32_t entries_crc = host::Crc32(entries.data(), entry_bytes);
  auto header = [&](uint64_t my_lba, uint64_t alternate, uint64_t entries_lba) {
    std::vector<uint8_t> h(block);
    std::memcpy(h.data(), "EFI PART", 8);
    PutLe(h, 8, 0x00010000, 4);
    PutLe(h, 12, 92, 4);
    PutLe(h, 24, my_lba, 8);
    PutLe(h, 32, alternate, 8);
    PutLe(h, 40, 2 + entry_blocks, 8);
    PutLe(h, 48, blocks - 2 - entry_blocks, 8);
    PutGuid(h, 56, 0xD15C0000 + disk_number, 0x3000, 0x4000, 0x9000000000000002ull);
    PutLe(h, 72, entries_lba, 8);
    PutLe(h, 80, 128, 4);
    PutLe(h, 84, 128, 4);
    PutLe(h, 88, entries_crc, 4);
    PutLe(h, 16, host::Crc32(h.data(), 92), 4);
    return h;
  };
  std::vector<uint8_t> mbr(block);
  mbr[446 + 4] = 0xEE;
  PutLe(mbr, 446 + 8, 1, 4);
  PutLe(mbr, 446 + 12, std::min<uint64_t>(blocks - 1, 0xFFFFFFFF), 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return {{0, mbr},
          {1, header(1, blocks - 1, 2)},
          {2, entries},
          {blocks - 1 - entry_blocks, entries},
          {blocks - 1, header(blocks - 1, 1, blocks - 1 - entry_blocks)}};
}

}  // namespace nvmetest
