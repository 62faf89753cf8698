// What the driver keeps from a TCG Level 0 discovery: the security
// interface used for the controller, the Locking feature flags and the Block
// SID Authentication feature state. Platform components that receive the
// controller record reach it through the record, so the layout is fixed:
// 115 bytes, packed, every byte not named below zero.
#pragma once

#include "efi/protocol/storage_security.h"
#include "efi/types.h"

#pragma pack(push, 1)
struct TCG_DISCOVERY_RECORD {
  // Interface used for this controller; null in a temporary record.
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *StorageSecurity;
  UINT8 Reserved8[17];
  // Byte 4 of the Locking feature descriptor (TCG_LOCKING_*); 0 if none seen.
  UINT8 LockingFeature;
  UINT8 Reserved26[52];
  // TCG_FEATURE_BLOCK_SID once a Block SID Authentication descriptor was seen.
  UINT16 BlockSidFeatureCode;
  UINT8 Reserved80[2];
  // Bit 0 SID Value State, bit 1 SID Authentication Blocked State.
  UINT8 BlockSidState;
  // Bit 0 Hardware Reset.
  UINT8 BlockSidHardwareReset;
  UINT8 Reserved84[31];
};
#pragma pack(pop)
static_assert(sizeof(TCG_DISCOVERY_RECORD) == 115);
static_assert(offsetof(TCG_DISCOVERY_RECORD, StorageSecurity) == 0);
static_assert(offsetof(TCG_DISCOVERY_RECORD, Reserved8) == 8);
static_assert(offsetof(TCG_DISCOVERY_RECORD, LockingFeature) == 25);
static_assert(offsetof(TCG_DISCOVERY_RECORD, Reserved26) == 26);
static_assert(offsetof(TCG_DISCOVERY_RECORD, BlockSidFeatureCode) == 78);
static_assert(offsetof(TCG_DISCOVERY_RECORD, Reserved80) == 80);
static_assert(offsetof(TCG_DISCOVERY_RECORD, BlockSidState) == 82);
static_assert(offsetof(TCG_DISCOVERY_RECORD, BlockSidHardwareReset) == 83);
static_assert(offsetof(TCG_DISCOVERY_RECORD, Reserved84) == 84);

// Level 0 feature codes the driver looks for.
inline constexpr UINT16 TCG_FEATURE_LOCKING = 0x0002;
inline constexpr UINT16 TCG_FEATURE_BLOCK_SID = 0x0402;

// Bits of LockingFeature.
inline constexpr UINT8 TCG_LOCKING_SUPPORTED = 0x01;
inline constexpr UINT8 TCG_LOCKING_ENABLED = 0x02;
inline constexpr UINT8 TCG_LOCKED = 0x04;
inline constexpr UINT8 TCG_MEDIA_ENCRYPTION = 0x08;
inline constexpr UINT8 TCG_MBR_ENABLED = 0x10;
inline constexpr UINT8 TCG_MBR_DONE = 0x20;

// Bits of BlockSidState and BlockSidHardwareReset.
inline constexpr UINT8 TCG_SID_VALUE_STATE = 0x01;
inline constexpr UINT8 TCG_SID_BLOCKED_STATE = 0x02;
inline constexpr UINT8 TCG_BLOCK_SID_HARDWARE_RESET = 0x01;
