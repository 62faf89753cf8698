// TCG2 (TPM 2.0) protocol. The driver only tests for its presence, so the
// interface is left opaque.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

struct EFI_TCG2_PROTOCOL;
