// Whether a namespace has blocks the driver can describe.
#include "namespace/lba_format.h"

#include "nvme/identify.h"

BOOLEAN NvmeNamespaceHasBlocks(const UINT8 *IdentifyNamespace) {
  if (NvmeRead64(IdentifyNamespace, NVME_IDNS_NSZE) == 0) return FALSE;
  NVME_LBA_FORMAT Format;
  return NvmeGetLbaFormat(IdentifyNamespace, &Format);
}
