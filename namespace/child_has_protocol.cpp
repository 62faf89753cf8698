// Whether a namespace child carries one of the protocols the driver
// installs on it, as publication and release both ask before they act.
#include "efi/boot_services.h"
#include "namespace/namespace.h"
#include "nvmebus/globals.h"

BOOLEAN NvmeChildHasProtocol(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Child, const EFI_GUID *Protocol) {
  if (Child == nullptr) return FALSE;
  return EFI_ERROR(gBS->OpenProtocol(Child, Protocol, nullptr, This->DriverBindingHandle, Child,
                                     EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
             ? FALSE
             : TRUE;
}
