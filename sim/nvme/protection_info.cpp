/*
 * Computes, stores and verifies the protection tuple of one block per call. Inserting and checking
 * share PiGuard and ExpectedRef, so a tuple written by one passes the other when format, command,
 * block index and data are the same. Neither PRACT nor type 0 is tested here; the caller decides
 * whether a block is protected at all.
 */
#include "sim/nvme/protection_info.h"

namespace sim::nvme {
namespace {

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The reference tag block i carries: the command's initial reference tag
// plus i for types 1 and 2 (for type 1 the host passes the LBA's low 32
// bits), the initial tag unchanged for type 3 (where it is never checked).
uint32_t ExpectedRef(const PiFormat &format, const PiCommand &command, uint32_t i) {
  // The sum wraps at 32 bits: an initial tag of 0xFFFFFFFF gives 0 for block 1.
  return format.type == 3 ? command.initial_ref : command.initial_ref + i;
}

}  // namespace

uint16_t Crc16T10Dif(const uint8_t *data, size_t size, uint16_t crc) {
  for (size_t i = 0; i < size; ++i) {
    crc = static_cast<uint16_t>(crc ^ (uint16_t{data[i]} << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x8BB7) : (crc << 1));
    }
  }
  return crc;
}

uint16_t PiGuard(const PiFormat &format, const uint8_t *data, const uint8_t *metadata) {
  uint16_t crc = Crc16T10Dif(data, format.data_bytes);
  // With 16 metadata bytes and the tuple last, the CRC runs on over metadata bytes 0 to 7. The
  // tuple itself is not covered, so writing it leaves the guard valid.
  if (!format.first && format.metadata_bytes > 8) crc = Crc16T10Dif(metadata, format.metadata_bytes - 8u, crc);
  return crc;
}

void PiInsert(const PiFormat &format, const PiCommand &command, uint32_t i, const uint8_t *data,
              uint8_t *metadata) {
  // A trailing tuple needs at least 8 metadata bytes, because the offset is an unsigned
  // subtraction.
  uint8_t *tuple = metadata + format.TupleOffset();
  const uint16_t guard = PiGuard(format, data, metadata);
  Put16(tuple, guard);
  Put16(tuple + 2, command.app_tag);
  Put32(tuple + 4, ExpectedRef(format, command, i));
}

PiResult PiCheck(const PiFormat &format, const PiCommand &command, uint32_t i, const uint8_t *data,
                 const uint8_t *metadata) {
  const uint8_t *tuple = metadata + format.TupleOffset();
  const uint16_t app = Get16(tuple + 2);
  const uint32_t ref = Get32(tuple + 4);
  // Escape values switch checking off for the block.
  if (format.type != 3 && app == 0xFFFF) return PiResult::kOk;
  // Type 3 needs both tags at all ones to escape; an application tag of 0xFFFF alone does not skip
  // the guard check.
  if (format.type == 3 && app == 0xFFFF && ref == 0xFFFFFFFFu) return PiResult::kOk;
  // The first mismatch decides the result, so a block with a bad guard and a bad reference tag
  // reports kGuard.
  if ((command.prchk & kPrchkGuard) && Get16(tuple) != PiGuard(format, data, metadata)) return PiResult::kGuard;
  // Bits clear in the mask are ignored: under mask 0xFF00, tags 0x12AB and 0x1234 match, and a
  // mask of 0 accepts any tag.
  if ((command.prchk & kPrchkAppTag) && (app & command.app_mask) != (command.app_tag & command.app_mask)) {
    return PiResult::kAppTag;
  }
  if ((command.prchk & kPrchkRefTag) && format.type != 3 && ref != ExpectedRef(format, command, i)) {
    return PiResult::kRefTag;
  }
  return PiResult::kOk;
}

}  // namespace sim::nvme
