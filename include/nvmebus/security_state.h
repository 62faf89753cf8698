// Result of a controller's security state query.
#pragma once

#include "efi/types.h"

struct NVME_SECURITY_STATE {
  // Security status word of the ATA device server password protocol
  // ((byte 8 << 8) | byte 9 of the status reply); 0 when it was not read.
  UINT16 AtaSecurityStatus;
};
static_assert(sizeof(NVME_SECURITY_STATE) == 2);
static_assert(offsetof(NVME_SECURITY_STATE, AtaSecurityStatus) == 0);

// Bits of AtaSecurityStatus.
inline constexpr UINT16 ATA_SECURITY_LOCKED = 0x0004;
inline constexpr UINT16 ATA_SECURITY_FROZEN = 0x0008;
