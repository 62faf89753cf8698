/*
 * Reassigns the driver's globals one by one, so that a pointer, event or list entry set up in an
 * earlier firmware environment is not carried into the next boot; an initial value changed in
 * driver/globals.cpp has to be changed here too.
 */
#include "tools/nvmebus/linked_driver.h"

#include "efi/protocol/component_name2.h"
#include "efi/protocol/driver_binding.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"

namespace nvmebus {

// The values of driver/globals.cpp.
void ResetLinkedDriverGlobals() {
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  NvmeListInitialize(&gDmaBufferSetList);
  gEndOfDxeDone = 0;
  gBlockWritePolicy = nullptr;
  gSmmCommBuffer = nullptr;
  gIdentifyRuntimeCopy = nullptr;
  gMediaRuntimeCopy = nullptr;
  gSmmReservedPage = 0;
  gPciIoNotifyEvent = nullptr;
  gPciIoNotifyRegistration = nullptr;
  gMorControl = 0xFE;
  gControllerStartHook = nullptr;
  gPasswordSecurityHook = nullptr;
  gTcgSecurityHook = nullptr;
  gTcgReadyToBootEvent = nullptr;
  gHmbExitBootServicesEvent = nullptr;
  gHmbLegacyBootEvent = nullptr;
  gResetNotifyCount = 0;
  gResetEvent = nullptr;
  gLegacyDeviceNumber = 1;
  gPcdProtocol = nullptr;
  gStatusCodeProtocol = nullptr;
  // Just the two handles go back to null; the other members of the binding are left as they are.
  gNvmeDriverBinding.ImageHandle = nullptr;
  gNvmeDriverBinding.DriverBindingHandle = nullptr;
}

}  // namespace nvmebus
