// The image entry point. The firmware's image loader calls it once; host
// builds that link the driver statically call it the same way.
#pragma once

#include "efi/system_table.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
