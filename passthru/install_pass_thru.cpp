// The pass-through instance of a controller: made, filled and installed on
// the controller handle once, and taken off again with the controller.
#include "efi/boot_services.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/pass_thru_instance.h"
#include "nvmebus/protocol_lookup.h"
#include "passthru/pass_thru.h"

namespace {

// Non-blocking I/O is not offered: every command completes in the call.
constexpr UINT32 kAttributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL |
                               EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                               EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
// The sum is 0x01 (physical) + 0x02 (logical) + 0x08 (NVM command set); bit 0x04, non-blocking
// I/O, stays clear.
static_assert(kAttributes == 0x0B);
// Data buffers and their lengths are dword multiples, as PRP entries need.
constexpr UINT32 kIoAlign = 4;

// The pool memory is not zeroed, so a caller has to assign the whole structure before anything
// reads it. Null means the allocation failed.
VOID *AllocateBootData(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

}  // namespace

// EFI_SUCCESS does not prove that an instance exists: it is also returned when memory runs out,
// and the controller then goes on without the pass-through. Only a failed install is reported as
// an error.
EFI_STATUS NvmeInstallPassThru(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               NVME_CONTROLLER_INFO *Controller) {
  // A repeated call ends here, before a second instance could replace the one recorded in the
  // controller.
  if (NvmeProtocolOnHandle(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, This->DriverBindingHandle,
                           ControllerHandle)) {
    return EFI_SUCCESS;
  }
  auto *Instance = static_cast<NVME_PASS_THRU_INSTANCE *>(AllocateBootData(sizeof(NVME_PASS_THRU_INSTANCE)));
  if (Instance == nullptr) return EFI_SUCCESS;
  auto *Mode = static_cast<EFI_NVM_EXPRESS_PASS_THRU_MODE *>(AllocateBootData(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE)));
  if (Mode == nullptr) {
    gBS->FreePool(Instance);
    return EFI_SUCCESS;
  }
  *Mode = {.Attributes = kAttributes, .IoAlign = kIoAlign, .NvmeVersion = Controller->Version};
  *Instance = {.PassThru = {.Mode = Mode,
                            .PassThru = NvmePassThru,
                            .GetNextNamespace = NvmePassThruGetNextNamespace,
                            .BuildDevicePath = NvmePassThruBuildDevicePath,
                            .GetNamespace = NvmePassThruGetNamespace},
               .Controller = Controller,
               .ControllerHandle = ControllerHandle};
  Controller->PassThruInstance = Instance;

  // The install call takes the handle by address, so it gets a local copy and not the instance's
  // own field.
  EFI_HANDLE Handle = Instance->ControllerHandle;
  const EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, static_cast<VOID *>(&Instance->PassThru), nullptr);
  if (EFI_ERROR(Status)) {
    // An instance that was not installed has no other owner.
    Controller->PassThruInstance = nullptr;
    gBS->FreePool(Mode);
    gBS->FreePool(Instance);
  }
  return Status;
}

// Can be called again, or after an install that made nothing: with no interface on the handle
// there is nothing to undo.
EFI_STATUS NvmeUninstallPassThru(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 NVME_CONTROLLER_INFO *Controller) {
  VOID *Interface = NvmeProtocolInterface(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
                                          This->DriverBindingHandle, ControllerHandle);
  if (Interface == nullptr) return EFI_SUCCESS;
  const EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, Interface, nullptr);
  // While the protocol is still on the handle its users can reach the instance, so nothing is
  // freed.
  if (EFI_ERROR(Status)) return Status;
  // The installed pointer is the address of PassThru, so this cast holds only while PassThru is
  // the first member of the instance.
  auto *Instance = static_cast<NVME_PASS_THRU_INSTANCE *>(Interface);
  // Mode goes first, because its pointer is read from the instance.
  if (Instance->PassThru.Mode != nullptr) gBS->FreePool(Instance->PassThru.Mode);
  if (Controller != nullptr && Controller->PassThruInstance == Instance) Controller->PassThruInstance = nullptr;
  gBS->FreePool(Instance);
  return EFI_SUCCESS;
}
