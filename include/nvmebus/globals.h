// Driver-wide globals. Each is constant-initialised (null or its fixed
// starting value at load), so the image needs no constructors.
#pragma once

#include "efi/system_table.h"
#include "nvmebus/list.h"

// The system table handed to the entry point, and its two service tables.
// Stored by _ModuleEntryPoint before anything else runs.
extern constinit EFI_SYSTEM_TABLE *gST;
extern constinit EFI_BOOT_SERVICES *gBS;
extern constinit EFI_RUNTIME_SERVICES *gRT;

// The NVME_DMA_BUFFER_SET records, one per NVMe PCI function; sets are
// appended and never removed.
extern constinit LIST_ENTRY gDmaBufferSetList;
// 1 once the End-of-DXE notification has run; never cleared.
extern constinit UINT8 gEndOfDxeDone;

struct BLOCK_WRITE_POLICY_PROTOCOL;
// The platform's block write policy, located by Start; null until found.
extern constinit BLOCK_WRITE_POLICY_PROTOCOL *gBlockWritePolicy;
