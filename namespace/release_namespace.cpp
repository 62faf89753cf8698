// Takes one namespace child down: uninstalls what the driver put on the
// child handle, tells the TCG security hook when its marker is there,
// unmaps the namespace's PRP-list page and frees the record with its media
// record and device path. An uninstall that fails ends the release with the
// record still in the list, so nothing the handle still uses is freed; the
// record then reads as unpublished as soon as one of its protocols is gone,
// so that the next publication installs again what is missing.
#include "efi/boot_services.h"
#include "efi/protocol/driver_binding.h"
#include "namespace/namespace.h"
#include "nvmebus/namespace_list.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "platform/platform.h"

namespace {

// Uninstalls one protocol from the child when it is there. A child that
// lost one is no longer published.
EFI_STATUS NvmeUninstallFromChild(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_NAMESPACE_INFO *Namespace,
                                  EFI_HANDLE Child, const EFI_GUID *Protocol, VOID *Interface) {
  if (!NvmeProtocolOnHandle(Child, Protocol, This->DriverBindingHandle, Child)) return EFI_SUCCESS;
  const EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Child, Protocol, Interface, nullptr);
  if (!EFI_ERROR(Status)) Namespace->Published = 0;
  return Status;
}

}  // namespace

EFI_STATUS NvmeReleaseNamespace(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle,
                                NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace,
                                LIST_ENTRY **Cursor) {
  EFI_STATUS Status =
      NvmeUninstallFromChild(This, Namespace, ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Namespace->BlockIo);
  if (EFI_ERROR(Status)) return Status;
  Status = NvmeUninstallFromChild(This, Namespace, ChildHandle, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                  &Namespace->StorageSecurity);
  if (EFI_ERROR(Status)) return Status;

  if (gTcgSecurityHook != nullptr && NvmeProtocolOnHandle(ChildHandle, &TCG_SECURITY_MARKER_GUID, nullptr, nullptr)) {
    gTcgSecurityHook->Slot1(Controller, NVME_PLATFORM_HOOK_MODE);
  }

  Status =
      NvmeUninstallFromChild(This, Namespace, ChildHandle, &EFI_DISK_INFO_PROTOCOL_GUID, &Namespace->DiskInfo);
  if (EFI_ERROR(Status)) return Status;
  Status =
      NvmeUninstallFromChild(This, Namespace, ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Namespace->DevicePath);
  if (EFI_ERROR(Status)) return Status;

  // The PRP-list mapping is shared; the last namespace that holds it ends it.
  if (Namespace->PrpListMapping != nullptr && NvmePrpListHolder(Controller, Namespace) == nullptr) {
    Controller->PciIo->Unmap(Controller->PciIo, Namespace->PrpListMapping);
  }
  Namespace->PrpListMapping = nullptr;
  if (Namespace->BlockIo.Media != nullptr) gBS->FreePool(Namespace->BlockIo.Media);
  Namespace->BlockIo.Media = nullptr;
  if (Namespace->DevicePath != nullptr) gBS->FreePool(Namespace->DevicePath);
  Namespace->DevicePath = nullptr;

  LIST_ENTRY *Following = Namespace->Link.ForwardLink;
  NvmeListRemove(&Namespace->Link);
  NvmeTcgNamespaceLeaving(Controller, Namespace);
  *Cursor = Following;
  return gBS->FreePool(Namespace);
}
