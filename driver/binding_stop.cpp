// Stop: first called with the namespace children of a controller, which are
// released one by one, then without children, which releases the controller
// once no namespace record is left.
#include "driver/driver.h"
#include "efi/boot_services.h"
#include "efi/protocol/driver_binding.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/protocol_lookup.h"
#include "nvmebus/namespace_list.h"

namespace {

// The record whose NSID and EUI64 both equal the node's.
NVME_NAMESPACE_INFO *NvmeFindNamespaceRecord(NVME_CONTROLLER_INFO *Controller,
                                             const NVME_NAMESPACE_DEVICE_PATH *Node) {
  const UINT32 NamespaceId = Node->NamespaceId;
  const UINT64 Eui64 = Node->NamespaceUuid;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->NamespaceId == NamespaceId && NvmeRead64(Namespace->IdentifyNamespace, NVME_IDNS_EUI64) == Eui64) {
      return Namespace;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS EFIAPI NvmeBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  auto *Record = static_cast<NVME_CONTROLLER_INFO *>(
      NvmeProtocolInterface(Controller, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, This->DriverBindingHandle, Controller));
  if (Record == nullptr) return EFI_DEVICE_ERROR;

  if (NumberOfChildren == 0) {
    if (!NvmeListIsEmpty(&Record->NamespaceList)) return EFI_DEVICE_ERROR;
    return NvmeReleaseController(This, Controller, Record);
  }
  if (ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;

  for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
    const EFI_HANDLE Child = ChildHandleBuffer[Index];
    VOID *Path = NvmeProtocolInterface(Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
    if (Path == nullptr) continue;
    const NVME_NAMESPACE_DEVICE_PATH *Node = NvmeFindNamespaceNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (Node == nullptr) continue;
    NVME_NAMESPACE_INFO *Namespace = NvmeFindNamespaceRecord(Record, Node);
    if (Namespace == nullptr) continue;

    if (EFI_ERROR(gBS->CloseProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle, Child))) {
      continue;
    }
    LIST_ENTRY *Cursor = &Namespace->Link;
    const EFI_STATUS Status = NvmeReleaseNamespace(This, Child, Record, Namespace, &Cursor);
    if (EFI_ERROR(Status)) {
      // The record and what is left on the child stay. Tie the child to the
      // controller again, so that a later disconnect still finds it among
      // the controller's children and can finish the release.
      VOID *Unused = nullptr;
      gBS->OpenProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Unused, This->DriverBindingHandle, Child,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
  }
  return EFI_SUCCESS;
}
