#include "sim/nvme/security_responder.h"

#include <algorithm>

namespace sim::nvme {
namespace {

constexpr uint8_t kProtocolInfo = 0x00;
constexpr uint8_t kProtocolTcg1 = 0x01;
constexpr uint8_t kProtocolTcg2 = 0x02;
constexpr uint8_t kProtocolAta = 0xEF;

constexpr uint16_t kComIdLevel0 = 0x0001;
constexpr uint16_t kComIdTperReset = 0x0004;
constexpr uint16_t kComIdBlockSid = 0x0005;

constexpr uint16_t kAtaSecurityInfo = 0x0000;
constexpr uint16_t kAtaFreezeLock = 0x0005;

constexpr uint16_t kFeatureTper = 0x0001;
constexpr uint16_t kFeatureLocking = 0x0002;
constexpr uint16_t kFeatureBlockSid = 0x0402;

// Locking feature bits.
constexpr uint8_t kLockingEnabled = 1u << 1;
constexpr uint8_t kLocked = 1u << 2;
constexpr uint8_t kMbrDone = 1u << 5;

void PutBe16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
void PutBe32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

// A 16-byte feature descriptor: code, version 1, 12 bytes of data.
void AddFeature(std::vector<uint8_t> &v, uint16_t code, uint8_t byte4, uint8_t byte5) {
  const size_t at = v.size();
  v.resize(at + 16, 0);
  PutBe16(v, at, code);
  v[at + 2] = 0x10;  // version 1 in the high nibble
  v[at + 3] = 12;
  v[at + 4] = byte4;
  v[at + 5] = byte5;
}

}  // namespace

bool SecurityResponder::Supports(uint8_t protocol) const {
  return std::find(state_.protocols.begin(), state_.protocols.end(), protocol) != state_.protocols.end();
}

std::vector<uint8_t> SecurityResponder::Level0Discovery() const {
  if (!state_.level0_reply.empty()) return state_.level0_reply;
  std::vector<uint8_t> v(48, 0);
  PutBe32(v, 4, 0x00000001);  // data structure revision
  AddFeature(v, kFeatureTper, 0x01, 0);  // synchronous protocol supported
  if (state_.locking_feature) AddFeature(v, kFeatureLocking, state_.locking_flags, 0);
  if (state_.block_sid_feature) {
    const uint8_t b4 = static_cast<uint8_t>((state_.sid_value_state ? 1u : 0u) | (state_.sid_blocked ? 2u : 0u));
    AddFeature(v, kFeatureBlockSid, b4, state_.hardware_reset ? 1u : 0u);
  }
  PutBe32(v, 0, static_cast<uint32_t>(v.size() - 4));
  return v;
}

bool SecurityResponder::Receive(uint8_t protocol, uint16_t specific, uint32_t length, std::vector<uint8_t> *reply) {
  commands_.push_back(SecurityCommand{false, protocol, specific, length, {}});
  // The list of protocols is always answered: it is how a host learns the rest.
  if (protocol != kProtocolInfo && !Supports(protocol)) return false;
  std::vector<uint8_t> data;
  switch (protocol) {
    case kProtocolInfo:
      if (specific == 0x0000) {
        data.assign(8 + state_.protocols.size(), 0);
        PutBe16(data, 6, static_cast<uint16_t>(state_.protocols.size()));
        std::copy(state_.protocols.begin(), state_.protocols.end(), data.begin() + 8);
      } else if (specific == 0x0001) {
        data.assign(4, 0);  // certificate data: none
      } else {
        return false;
      }
      break;
    case kProtocolTcg1:
      if (specific == kComIdLevel0) data = Level0Discovery();
      // Other ComIDs: no session traffic is modelled; the reply is empty.
      break;
    case kProtocolTcg2:
      break;  // nothing to report
    case kProtocolAta:
      if (specific != kAtaSecurityInfo) return false;
      data.assign(16, 0);
      data[9] = static_cast<uint8_t>((state_.ata_supported ? 1u : 0u) | (state_.ata_enabled ? 2u : 0u) |
                                     (state_.ata_locked ? 4u : 0u) | (state_.ata_frozen ? 8u : 0u));
      break;
    default:
      break;  // another listed protocol: an empty reply
  }
  data.resize(length, 0);
  *reply = std::move(data);
  return true;
}

void SecurityResponder::ControllerReset() {
  if (state_.controller_reset_clears_block_sid && state_.hardware_reset) state_.sid_blocked = false;
}

bool SecurityResponder::Send(uint8_t protocol, uint16_t specific, const std::vector<uint8_t> &payload) {
  commands_.push_back(SecurityCommand{true, protocol, specific, static_cast<uint32_t>(payload.size()), payload});
  if (protocol == kProtocolInfo || !Supports(protocol)) return false;
  switch (protocol) {
    case kProtocolTcg2:
      if (specific == kComIdTperReset) {
        // A programmatic reset ends the sessions: the shadow MBR is shown
        // again and enabled locking locks the ranges.
        ++state_.tper_resets;
        state_.locking_flags = static_cast<uint8_t>(state_.locking_flags & ~kMbrDone);
        if ((state_.locking_flags & kLockingEnabled) && state_.lock_on_tper_reset) state_.locking_flags |= kLocked;
        return true;
      }
      if (specific == kComIdBlockSid) {
        ++state_.block_sid_commands;
        state_.sid_blocked = true;
        state_.hardware_reset = !payload.empty() && (payload[0] & 1u) != 0;
        return true;
      }
      return false;
    case kProtocolAta:
      if (specific == kAtaFreezeLock) {
        // A locked drive aborts FREEZE LOCK: it must stay open to its unlock.
        if (state_.ata_locked) return false;
        ++state_.freeze_locks;
        state_.ata_frozen = true;
        return true;
      }
      // Set password (1), unlock (2), erase prepare (3), erase unit (4) and
      // disable password (6) are accepted unless frozen; their effect on
      // passwords is not modelled.
      if (specific >= 0x0001 && specific <= 0x0006) return !state_.ata_frozen;
      return false;
    default:
      return true;  // TCG session traffic (01h) and other protocols: accepted
  }
}

}  // namespace sim::nvme
