// What a drive of the controller model was sent through Security Send and
// Receive, counted by meaning, for the tests of the boot-time security
// actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nvme/security_responder.h"

namespace platformtest {

// One kind of security command by its protocol and ComID or operation.
struct SecurityKind {
  bool send;
  uint8_t protocol;
  uint16_t specific;
};

inline constexpr SecurityKind kProtocolList = {false, 0x00, 0x0000};
inline constexpr SecurityKind kLevel0Discovery = {false, 0x01, 0x0001};
inline constexpr SecurityKind kAtaStatus = {false, 0xEF, 0x0000};
inline constexpr SecurityKind kFreezeLock = {true, 0xEF, 0x0005};
inline constexpr SecurityKind kBlockSid = {true, 0x02, 0x0005};
inline constexpr SecurityKind kTperReset = {true, 0x02, 0x0004};

inline size_t Count(const std::vector<sim::nvme::SecurityCommand> &commands, const SecurityKind &kind) {
  size_t n = 0;
  for (const sim::nvme::SecurityCommand &c : commands) {
    n += c.send == kind.send && c.protocol == kind.protocol && c.specific == kind.specific;
  }
  return n;
}

// The commands from `from` on, as "R00:0000 S02:0005 ..." for messages.
inline std::string Describe(const std::vector<sim::nvme::SecurityCommand> &commands, size_t from = 0) {
  std::string out;
  char item[16];
  for (size_t i = from; i < commands.size(); ++i) {
    std::snprintf(item, sizeof item, "%c%02X:%04X ", commands[i].send ? 'S' : 'R', commands[i].protocol,
                  commands[i].specific);
    out += item;
  }
  return out;
}

}  // namespace platformtest
