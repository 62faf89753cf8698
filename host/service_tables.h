// The EFIAPI host functions behind every slot of the boot and runtime
// services tables. Each one finds the live FirmwareEnvironment, refuses a
// call the firmware would refuse (a boot service after ExitBootServices,
// a service called above its highest allowed TPL: EFI_UNSUPPORTED and a
// recorded fault), and forwards to the environment's classes. No C++
// exception leaves them: an allocation failure inside the host becomes
// EFI_OUT_OF_RESOURCES.
#pragma once

#include "efi/boot_services.h"
#include "efi/runtime_services.h"

namespace host {

void FillBootServices(EFI_BOOT_SERVICES *table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES *table);

}  // namespace host
