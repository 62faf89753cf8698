/*
 * Maps a personality name to a function that builds its SecurityState, and installs the result in
 * a controller configuration. Most entries come from an ATA or a TCG base builder, some with
 * single fields changed afterwards. Lookup and the name list use the same table, so a new entry
 * appears in both.
 */
#include "sim/nvme/security_personality.h"

#include <functional>
#include <utility>

namespace sim::nvme {
namespace {

// The responder reports these bits unchanged in the Locking feature of Level 0 discovery, so they
// must agree with its own constants.
constexpr uint8_t kLockingSupported = 0x01;
constexpr uint8_t kLockingEnabled = 0x02;
constexpr uint8_t kLocked = 0x04;

SecurityState Ata(bool locked, bool frozen) {
  SecurityState s;
  // The responder refuses protocols missing from this list, apart from a Receive of 00h, so TCG
  // commands fail on these drives.
  s.protocols = {0x00, 0xEF};
  s.locking_feature = false;
  s.block_sid_feature = false;
  s.ata_supported = true;
  // A locked drive has a password set, so enabled follows locked.
  s.ata_enabled = locked;
  s.ata_locked = locked;
  s.ata_frozen = frozen;
  return s;
}

SecurityState Opal(uint8_t locking_flags) {
  SecurityState s;
  s.protocols = {0x00, 0x01, 0x02};
  s.locking_feature = true;
  s.locking_flags = locking_flags;
  s.block_sid_feature = true;
  // With this false, a TPer reset clears the MBR done bit but does not lock the ranges, even with
  // locking enabled.
  s.lock_on_tper_reset = false;
  s.ata_supported = false;
  return s;
}

const std::vector<std::pair<std::string, std::function<SecurityState()>>> &Table() {
  static const std::vector<std::pair<std::string, std::function<SecurityState()>>> table = {
      {"none", [] { return SecurityState{}; }},
      {"ata", [] { return Ata(false, false); }},
      {"ata-locked", [] { return Ata(true, false); }},
      {"ata-frozen", [] { return Ata(false, true); }},
      {"opal", [] { return Opal(kLockingSupported); }},
      {"opal-no-block-sid",
       [] {
         SecurityState s = Opal(kLockingSupported);
         s.block_sid_feature = false;
         return s;
       }},
      {"opal-enabled", [] { return Opal(kLockingSupported | kLockingEnabled); }},
      {"opal-locked", [] { return Opal(kLockingSupported | kLockingEnabled | kLocked); }},
      {"opal-sid-blocked",
       [] {
         SecurityState s = Opal(kLockingSupported);
         s.sid_blocked = true;
         return s;
       }},
      {"opal-sid-set",
       [] {
         SecurityState s = Opal(kLockingSupported);
         s.sid_value_state = true;
         return s;
       }},
      {"opal-ata",
       [] {
         SecurityState s = Opal(kLockingSupported);
         // EFh is needed here as well as ata_supported: the list admits the command, the flag only
         // shapes the reply.
         s.protocols = {0x00, 0x01, 0x02, 0xEF};
         s.ata_supported = true;
         return s;
       }},
      {"opal-no-locking",
       [] {
         SecurityState s = Opal(0);
         s.locking_feature = false;
         return s;
       }},
  };
  return table;
}

}  // namespace

bool ApplySecurityPersonality(std::string_view name, ControllerConfig *config) {
  for (const auto &[entry, make] : Table()) {
    if (entry != name) continue;
    // Replaces the whole security state, so individual changes to it must come after this call.
    config->security = make();
    if (name == "none") {
      // Only the security bit changes; the other OACS bits stay as configured.
      config->oacs = static_cast<uint16_t>(config->oacs & ~NVME_OACS_SECURITY);
    } else {
      config->oacs = static_cast<uint16_t>(config->oacs | NVME_OACS_SECURITY);
    }
    return true;
  }
  return false;
}

std::vector<std::string> SecurityPersonalityNames() {
  std::vector<std::string> names;
  for (const auto &entry : Table()) names.push_back(entry.first);
  return names;
}

}  // namespace sim::nvme
