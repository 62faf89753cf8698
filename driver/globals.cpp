// Definitions of the driver-wide globals declared in nvmebus/globals.h.
#include "nvmebus/globals.h"

constinit EFI_SYSTEM_TABLE *gST = nullptr;
constinit EFI_BOOT_SERVICES *gBS = nullptr;
constinit EFI_RUNTIME_SERVICES *gRT = nullptr;
