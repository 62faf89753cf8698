// Completion status values the controller model posts: a generic or a
// command-specific status code, with Do Not Retry set unless asked not to.
#pragma once

#include <cstdint>

#include "nvme/queue_entries.h"
#include "nvme/status_codes.h"

namespace sim::nvme {

inline uint16_t GenericStatus(uint8_t sc, bool dnr = true) {
  return NvmeStatusBuild(0, NVME_SCT_GENERIC, sc, 0, 0, dnr ? 1 : 0);
}
inline uint16_t SpecificStatus(uint8_t sc, bool dnr = true) {
  return NvmeStatusBuild(0, NVME_SCT_COMMAND_SPECIFIC, sc, 0, 0, dnr ? 1 : 0);
}

}  // namespace sim::nvme
