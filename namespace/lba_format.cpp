// Decoding and checking of the LBA format in use of a namespace.
#include "namespace/lba_format.h"

#include "nvme/identify.h"

BOOLEAN NvmeGetLbaFormat(const UINT8 *IdentifyNamespace, NVME_LBA_FORMAT *Format) {
  *Format = NVME_LBA_FORMAT{};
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

BOOLEAN NvmeNamespaceHasBlocks(const UINT8 *IdentifyNamespace) {
  if (NvmeRead64(IdentifyNamespace, NVME_IDNS_NSZE) == 0) return FALSE;
  NVME_LBA_FORMAT Format;
  return NvmeGetLbaFormat(IdentifyNamespace, &Format);
}
