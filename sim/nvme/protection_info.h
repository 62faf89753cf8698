// End-to-end protection information: the 8-byte tuple (guard, application
// tag, reference tag, all big-endian) kept in a block's metadata, its CRC-16
// guard, and the insert and check steps of the NVM commands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::nvme {

// CRC-16 with polynomial 0x8BB7, initial value 0, no reflection, no final
// XOR. `crc` continues an earlier computation.
uint16_t Crc16T10Dif(const uint8_t *data, size_t size, uint16_t crc = 0);

struct PiFormat {
  uint8_t type = 0;           // 1, 2 or 3; 0 means no protection information
  bool first = false;         // tuple in the first 8 metadata bytes, else the last 8
  uint32_t data_bytes = 512;
  uint16_t metadata_bytes = 8;

  size_t TupleOffset() const { return first ? 0 : metadata_bytes - 8u; }
};

// Command fields steering protection information (from CDW12, CDW14, CDW15).
struct PiCommand {
  bool pract = false;
  uint8_t prchk = 0;          // bit 2 guard, bit 1 application tag, bit 0 reference tag
  uint32_t initial_ref = 0;   // EILBRT
  uint16_t app_tag = 0;       // LBAT
  uint16_t app_mask = 0;      // LBATM
};

inline constexpr uint8_t kPrchkGuard = 4;
inline constexpr uint8_t kPrchkAppTag = 2;
inline constexpr uint8_t kPrchkRefTag = 1;

enum class PiResult : uint8_t { kOk, kGuard, kAppTag, kRefTag };

// The guard of one block: over its data and, when the tuple is in the last
// 8 bytes of a larger metadata area, the metadata bytes before it.
uint16_t PiGuard(const PiFormat &format, const uint8_t *data, const uint8_t *metadata);

// Writes the tuple of block i (0-based within the command) into its metadata.
void PiInsert(const PiFormat &format, const PiCommand &command, uint32_t i, const uint8_t *data,
              uint8_t *metadata);

// Checks the tuple of block i against the command's PRCHK bits.
PiResult PiCheck(const PiFormat &format, const PiCommand &command, uint32_t i, const uint8_t *data,
                 const uint8_t *metadata);

}  // namespace sim::nvme
