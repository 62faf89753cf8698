// Stop: first called with the namespace children of a controller, which are
// released one by one, then without children, which releases the controller
// once no namespace record is left.
#include "driver/driver.h"
#include "efi/boot_services.h"
#include "efi/protocol/driver_binding.h"
#include "nvme/identify.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/protocol_lookup.h"

namespace {

UINT16 NvmeNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (UINT16{Node->Length[1]} << 8));
}

// The first NVMe namespace node of a path, or null when the path ends first.
// A node too short to step over (or to be a namespace node) ends the search:
// the path is not one this driver built.
const NVME_NAMESPACE_DEVICE_PATH *NvmeFindNamespaceNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;;) {
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return nullptr;
    const UINT16 Length = NvmeNodeLength(Node);
    if (Length < END_DEVICE_PATH_LENGTH) return nullptr;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP) {
      if (Length < sizeof(NVME_NAMESPACE_DEVICE_PATH)) return nullptr;
      return reinterpret_cast<const NVME_NAMESPACE_DEVICE_PATH *>(Node);
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
}

// The record whose NSID and EUI64 both equal the node's.
NVME_NAMESPACE_INFO *NvmeFindNamespaceRecord(NVME_CONTROLLER_INFO *Controller,
                                             const NVME_NAMESPACE_DEVICE_PATH *Node) {
  const UINT32 NamespaceId = Node->NamespaceId;
  const UINT64 Eui64 = Node->NamespaceUuid;
  LIST_ENTRY *Head = &Controller->NamespaceList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    NVME_NAMESPACE_INFO *Namespace = NVME_RECORD_FROM(Link, NVME_NAMESPACE_INFO, Link);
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
    NvmeReleaseController(This, Controller, Record);
    return EFI_SUCCESS;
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
