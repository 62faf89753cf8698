// The image entry point. The firmware's image loader calls it once; host
// builds that link the driver statically call it the same way.
#pragma once

#include "efi/system_table.h"

// Keeps the system table and its two service tables in gST, gBS and gRT,
// then returns what NvmeDriverInitialize returns.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
