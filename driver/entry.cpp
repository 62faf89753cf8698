// The image entry point: keeps the system table and its service tables in
// the driver globals.
#include "efi/system_table.h"
#include "nvmebus/entry.h"
#include "nvmebus/globals.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
