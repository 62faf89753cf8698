// Closing one of the driver's BY_DRIVER opens of a controller handle.
#include "driver/driver.h"
#include "nvmebus/globals.h"

EFI_STATUS NvmeCloseControllerOpen(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   const EFI_GUID *Protocol) {
  const EFI_STATUS Status = gBS->CloseProtocol(Controller, Protocol, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(Status)) (void)gBS->CloseProtocol(Controller, Protocol, This->DriverBindingHandle, Controller);
  return Status;
}
