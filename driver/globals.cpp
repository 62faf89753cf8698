// Definitions of the driver-wide globals declared in nvmebus/globals.h.
#include "nvmebus/globals.h"

constinit EFI_SYSTEM_TABLE *gST = nullptr;
constinit EFI_BOOT_SERVICES *gBS = nullptr;
constinit EFI_RUNTIME_SERVICES *gRT = nullptr;

constinit LIST_ENTRY gDmaBufferSetList = NVME_LIST_HEAD_INIT(gDmaBufferSetList);
constinit UINT8 gEndOfDxeDone = 0;
constinit BLOCK_WRITE_POLICY_PROTOCOL *gBlockWritePolicy = nullptr;
