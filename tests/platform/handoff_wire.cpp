/*
 * Turns the raw bytes of a communicate buffer into a WireMessage. The little-endian readers build
 * on one another, and DecodeWire applies them at fixed positions: the header, then the message
 * head, then the record copy, whose size follows from the message length. A failed length check
 * returns early with `why` set and well_formed still false, though fields decoded before it stay
 * filled in.
 */
#include "tests/platform/handoff_wire.h"

#include <cstring>

namespace platformtest {

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const uint8_t *p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

WireMessage DecodeWire(const std::vector<uint8_t> &buffer) {
  WireMessage m;
  if (buffer.size() < kWireHeaderBytes + kWireMessageHeadBytes) {
    m.why = "buffer of " + std::to_string(buffer.size()) + " bytes";
    return m;
  }
  const uint8_t *b = buffer.data();
  const EFI_GUID guid = {Le32(b), Le16(b + 4), Le16(b + 6), {b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]}};
  m.header_guid = guid;
  m.message_length = Le64(b + 16);
  const uint8_t *msg = b + kWireHeaderBytes;
  m.signature.assign(reinterpret_cast<const char *>(msg), 8);
  m.controller_index = Le16(msg + 8);
  m.nsid = Le16(msg + 10);
  m.last_namespace = msg[12];
  size_t record_bytes = 0;
  if (m.message_length == kWireControllerLength) {
    record_bytes = kWireControllerRecordBytes;
  } else if (m.message_length == kWireNamespaceLength) {
    record_bytes = kWireNamespaceRecordBytes;
  } else {
    m.why = "message length " + std::to_string(m.message_length);
    return m;
  }
  // The first check covers only 24 + 13 = 37 bytes; a controller message needs 37 + 456 = 493.
  // Bytes beyond the record are ignored.
  if (buffer.size() < kWireHeaderBytes + kWireMessageHeadBytes + record_bytes) {
    m.why = "buffer shorter than its message";
    return m;
  }
  m.record.assign(msg + kWireMessageHeadBytes, msg + kWireMessageHeadBytes + record_bytes);
  m.well_formed = true;
  return m;
}

}  // namespace platformtest
