// Drive personalities of the security responder, by name, for tests and
// the tool: which security protocols a drive offers and the state they are
// in at power-on.
//
//   none              no Security Send/Receive (OACS bit 0 clear)
//   ata               ATA password protocol only, not locked, not frozen
//   ata-locked        the same, locked (a password is set and not given)
//   ata-frozen        the same, frozen
//   opal              TCG with locking supported, not enabled; Block SID
//                     feature, SID at its manufactured value
//   opal-no-block-sid the same without the Block SID feature
//   opal-enabled      locking enabled, ranges unlocked
//   opal-locked       locking enabled, a range locked
//   opal-sid-blocked  locking supported, SID authentication already blocked
//   opal-sid-set      locking supported, SID changed from its manufactured value
//   opal-ata          TCG as "opal" and the ATA password protocol, unlocked
//   opal-no-locking   TCG without the Locking feature
//
// The TCG personalities list 00h, 01h and 02h (no EFh) but opal-ata, which
// lists 00h, 01h, 02h and EFh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/nvme/config.h"

namespace sim::nvme {

// Applies the personality `name` to `config` (OACS and the security
// state). False, with `config` untouched, for an unknown name.
bool ApplySecurityPersonality(std::string_view name, ControllerConfig *config);
// Every personality name, in the order above.
std::vector<std::string> SecurityPersonalityNames();

}  // namespace sim::nvme
