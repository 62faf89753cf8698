// The LBA format a namespace is formatted with, as the driver reads it from
// Identify Namespace, and whether the driver can describe the namespace's
// blocks at all. The data size and format index come from the controller;
// values that would break the block arithmetic (a block size below 512 or
// beyond 32 bits, a format index outside the table the namespace reports)
// make the format unusable instead of being shifted or divided by. This is
// the driver's one reader of FLBAS: publication and the block path both
// take the format from here.
#pragma once

#include "efi/types.h"
#include "nvme/identify.h"

struct NVME_LBA_FORMAT {
  UINT32 BlockSize;      // bytes of data per block
  UINT16 MetadataSize;   // MS: metadata bytes per block
  UINT8 Index;           // FLBAS bits 3:0, with bits 6:5 above them when NLBAF is 16 or more
  BOOLEAN Extended;      // FLBAS bit 4: metadata interleaved with data
  BOOLEAN Protected;     // DPS bits 2:0 non-zero: end-to-end protection enabled
};

// Smallest and largest LBADS (log2 of the block size) the driver accepts.
inline constexpr UINT8 NVME_MIN_LBA_DATA_SHIFT = 9;
inline constexpr UINT8 NVME_MAX_LBA_DATA_SHIFT = 31;

// Reads the format in use from a 4096-byte Identify Namespace buffer. FALSE
// (and Format zeroed) when the format cannot be used: NLBAF naming more
// formats than the table holds (64), an index above NLBAF, or LBADS outside
// NVME_MIN_LBA_DATA_SHIFT..NVME_MAX_LBA_DATA_SHIFT. Only the entry the index
// selects is read, always inside the table.
// Inline: every block request reads its format here.
inline BOOLEAN NvmeGetLbaFormat(const UINT8 *IdentifyNamespace, NVME_LBA_FORMAT *Format) {
  __builtin_memset(Format, 0, sizeof(*Format));  // padding included: the caller may compare bytes
  const UINT8 Flbas = NvmeRead8(IdentifyNamespace, NVME_IDNS_FLBAS);
  // NLBAF is zero-based: formats 0 to NLBAF exist. A count beyond the table
  // is data the driver cannot trust, whatever index FLBAS names.
  const UINT8 Nlbaf = NvmeRead8(IdentifyNamespace, NVME_IDNS_NLBAF);
  if (Nlbaf >= NVME_IDNS_LBAF_MAX_ENTRIES) return FALSE;
  const UINT8 Index = NvmeFlbasFormatIndex(Flbas, Nlbaf);
  if (Index > Nlbaf) return FALSE;
  const UINT8 Shift = NvmeLbafDataSizeLog2(IdentifyNamespace, Index);
  if (Shift < NVME_MIN_LBA_DATA_SHIFT || Shift > NVME_MAX_LBA_DATA_SHIFT) return FALSE;

  Format->BlockSize = UINT32{1} << Shift;
  Format->MetadataSize = NvmeLbafMetadataSize(IdentifyNamespace, Index);
  Format->Index = Index;
  Format->Extended = NvmeFlbasIsExtended(Flbas) ? TRUE : FALSE;
  Format->Protected = NvmeDpsProtectionEnabled(NvmeRead8(IdentifyNamespace, NVME_IDNS_DPS)) ? TRUE : FALSE;
  return TRUE;
}

// TRUE when the namespace has blocks (NSZE non-zero) in a usable format:
// such a namespace gets Block I/O.
BOOLEAN NvmeNamespaceHasBlocks(const UINT8 *IdentifyNamespace);
