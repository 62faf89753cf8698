// The image entry point: keeps the system table and its service tables in
// the driver globals before anything else runs, then sets the driver up.
#include "driver/driver.h"
#include "efi/system_table.h"
#include "nvmebus/entry.h"
#include "nvmebus/globals.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return NvmeDriverInitialize(ImageHandle, SystemTable);
}
