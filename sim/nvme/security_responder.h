// The security protocol responder behind Security Send and Security
// Receive: the supported protocol list (protocol 00h), TCG Level 0
// discovery (01h, ComID 0001h), Block SID and TPer reset (02h, ComIDs 0005h
// and 0004h), and the ATA device server password protocol (EFh). Every
// command is recorded; the state a test sets decides the answers.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/nvme/config.h"

namespace sim::nvme {

struct SecurityCommand {
  bool send = false;     // Security Send, else Security Receive
  uint8_t protocol = 0;  // SECP
  uint16_t specific = 0; // SPSP (ComID or operation)
  uint32_t length = 0;   // transfer or allocation length
  std::vector<uint8_t> payload;  // the data sent (Security Send)
};

class SecurityResponder {
 public:
  explicit SecurityResponder(const SecurityState &initial) : state_(initial) {}

  SecurityState &state() { return state_; }
  const SecurityState &state() const { return state_; }
  const std::vector<SecurityCommand> &commands() const { return commands_; }

  // Both return false when the protocol or its specific field is not
  // supported (the command then fails with Invalid Field in Command).
  // Receive fills `reply` with exactly `length` bytes (zero-padded or cut).
  bool Receive(uint8_t protocol, uint16_t specific, uint32_t length, std::vector<uint8_t> *reply);
  bool Send(uint8_t protocol, uint16_t specific, const std::vector<uint8_t> &payload);
  // The controller was reset (CC.EN cleared or a subsystem reset).
  void ControllerReset();

  // The Level 0 discovery reply the current state gives (header and features).
  std::vector<uint8_t> Level0Discovery() const;

 private:
  bool Supports(uint8_t protocol) const;

  SecurityState state_;
  std::vector<SecurityCommand> commands_;
};

}  // namespace sim::nvme
