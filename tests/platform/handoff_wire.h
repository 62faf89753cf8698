// An independent reading of the SMM handoff wire format, as the companion
// SMM driver would read it: every field is taken from its byte position in
// the communicate buffer, never through the driver's structures.
//
// Communicate buffer: 0 header GUID (16), 16 message length (8), 24 the
// message. Message: 0 "DXETOSMM" (8), 8 controller index (2), 10 NSID (2),
// 12 last-namespace flag (1), 13 the record copy (456 bytes for a
// controller, 4456 for a namespace).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/types.h"

namespace platformtest {

inline constexpr size_t kWireHeaderBytes = 24;
inline constexpr size_t kWireMessageHeadBytes = 13;
inline constexpr uint64_t kWireControllerLength = 469;
inline constexpr uint64_t kWireNamespaceLength = 4469;
inline constexpr size_t kWireControllerRecordBytes = 456;
inline constexpr size_t kWireNamespaceRecordBytes = 4456;
// Positions inside the record copies that a companion driver follows.
inline constexpr size_t kWireControllerScratchPage = 280;
inline constexpr size_t kWireControllerIdentify = 360;
inline constexpr size_t kWireNamespaceId = 20;
inline constexpr size_t kWireNamespaceMedia = 4160;
inline constexpr size_t kWireNamespaceSize = 56;  // NSZE: Identify Namespace bytes 0-7
// In the block I/O media.
inline constexpr size_t kWireMediaBlockSize = 12;
inline constexpr size_t kWireMediaLastBlock = 24;
// In Identify Controller.
inline constexpr size_t kWireIdentifyModel = 24;
inline constexpr size_t kWireIdentifyModelBytes = 40;

uint16_t Le16(const uint8_t *p);
uint32_t Le32(const uint8_t *p);
uint64_t Le64(const uint8_t *p);

struct WireMessage {
  bool well_formed = false;  // long enough for what its length says
  std::string why;           // why not, when not
  EFI_GUID header_guid{};
  uint64_t message_length = 0;
  std::string signature;
  uint16_t controller_index = 0;
  uint16_t nsid = 0;
  uint8_t last_namespace = 0;
  std::vector<uint8_t> record;  // the record copy
  bool is_controller() const { return message_length == kWireControllerLength; }
  // Fields of the copy.
  uint64_t identify_address() const { return Le64(record.data() + kWireControllerIdentify); }
  uint64_t scratch_page() const { return Le64(record.data() + kWireControllerScratchPage); }
  uint64_t media_address() const { return Le64(record.data() + kWireNamespaceMedia); }
  uint32_t namespace_id() const { return Le32(record.data() + kWireNamespaceId); }
  uint64_t namespace_size() const { return Le64(record.data() + kWireNamespaceSize); }
};

// Decodes the bytes of one communicate buffer as handed over.
WireMessage DecodeWire(const std::vector<uint8_t> &buffer);

}  // namespace platformtest
