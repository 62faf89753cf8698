// The namespace members of the pass-through protocol: the walk over the
// controller's namespaces in discovery order, and the translation between
// an NSID and its NVMe namespace device path node. None sends a command or
// changes a record.
#include "efi/boot_services.h"
#include "efi/protocol/device_path.h"
#include "namespace/namespace.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"
#include "nvmebus/pass_thru_instance.h"
#include "passthru/pass_thru.h"

namespace {

// Stands for "before the first namespace" in GetNextNamespace.
constexpr UINT32 kStartOfList = 0xFFFFFFFF;

NVME_CONTROLLER_INFO *ControllerOf(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
  return reinterpret_cast<NVME_PASS_THRU_INSTANCE *>(This)->Controller;
}

// The record with exactly this NSID (FFFFFFFFh is no wildcard here).
NVME_NAMESPACE_INFO *RecordWithId(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->NamespaceId == NamespaceId) return Namespace;
  }
  return nullptr;
}

// The namespace node that ends the child's device path, copied to Node.
// EFI_NOT_FOUND when the child has no device path or no such node.
EFI_STATUS CopyChildNode(const NVME_NAMESPACE_INFO *Namespace, VOID *Node) {
  VOID *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Namespace->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path)) ||
      Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  const NVME_NAMESPACE_DEVICE_PATH *Found = NvmeFindNamespaceNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  if (Found == nullptr) return EFI_NOT_FOUND;
  NvmeCopyMem(Node, Found, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI NvmePassThruGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  if (This == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Given = *NamespaceId;
  bool Passed = Given == kStartOfList;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(ControllerOf(This))) {
    if (Passed) {
      *NamespaceId = Namespace->NamespaceId;
      return EFI_SUCCESS;
    }
    if (Namespace->NamespaceId == Given) Passed = true;
  }
  // Passed: the given NSID was the last one, or there is none at all.
  return Passed ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI NvmePassThruBuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                              EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (This == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Node = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_NAMESPACE_DEVICE_PATH), &Node)) ||
      Node == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  const NVME_NAMESPACE_INFO *Namespace = RecordWithId(ControllerOf(This), NamespaceId);
  const EFI_STATUS Status = Namespace != nullptr ? CopyChildNode(Namespace, Node) : EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    gBS->FreePool(Node);
    *DevicePath = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI NvmePassThruGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT32 *NamespaceId) {
  if (This == nullptr || DevicePath == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  const UINT16 Length = static_cast<UINT16>(DevicePath->Length[0] | (UINT16{DevicePath->Length[1]} << 8));
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || DevicePath->SubType != MSG_NVME_NAMESPACE_DP ||
      Length != sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
    return EFI_UNSUPPORTED;
  }
  // The node may sit at any address: its NSID is read byte by byte.
  UINT32 Wanted = 0;
  NvmeCopyMem(&Wanted, reinterpret_cast<const UINT8 *>(DevicePath) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId),
              sizeof(Wanted));
  if (RecordWithId(ControllerOf(This), Wanted) == nullptr) return EFI_NOT_FOUND;
  *NamespaceId = Wanted;
  return EFI_SUCCESS;
}
