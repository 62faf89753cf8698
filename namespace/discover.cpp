// Discovery of one namespace: a zero-filled namespace record with its media
// record and Identify Namespace data, appended to the controller's list.
// Discovery does not judge the data: an inactive namespace (Identify data
// all zero) still gets a record, and publication decides what it carries.
// It does judge the identifier: 0 names no namespace and FFFFFFFFh names all
// of them, so neither can stand for one. On a controller that supports
// Security Send and Receive the child handle is made here, carrying the
// storage security command protocol alone until publication.
//
// The walk of the active namespace list is linear in its length: the list
// comes in ascending order, so an entry above every NSID already tried or
// recorded cannot name a record and needs no look through the records.
// Only an entry that breaks the order (a controller that repeats or
// reorders its list) is looked up, which keeps such a list from making a
// second record of a namespace; such a list costs what it did before, at
// most 1024 look-ups through at most 1024 records.
#include "controller/controller.h"
#include "efi/boot_services.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"

namespace {

constexpr UINT32 kNoNamespace = 0;
constexpr UINT32 kAllNamespaces = 0xFFFFFFFF;

bool NvmeNamespaceKnown(const NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->NamespaceId == NamespaceId) return true;
  }
  return false;
}

// The highest NSID among the controller's records (0 when it has none).
UINT32 HighestKnownNamespace(const NVME_CONTROLLER_INFO *Controller) {
  UINT32 Highest = kNoNamespace;
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->NamespaceId > Highest) Highest = Namespace->NamespaceId;
  }
  return Highest;
}

// Discovery of an NSID the caller knows to be valid and not in the list.
EFI_STATUS DiscoverNewNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  VOID *RecordMemory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_NAMESPACE_INFO), &RecordMemory);
  if (EFI_ERROR(Status)) return Status;
  VOID *MediaMemory = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_BLOCK_IO_MEDIA), &MediaMemory);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(RecordMemory);
    return Status;
  }

  NvmeZeroMem(RecordMemory, sizeof(NVME_NAMESPACE_INFO));
  NvmeZeroMem(MediaMemory, sizeof(EFI_BLOCK_IO_MEDIA));
  NVME_NAMESPACE_INFO *Namespace = static_cast<NVME_NAMESPACE_INFO *>(RecordMemory);
  EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_MEDIA *>(MediaMemory);
  NvmeListInitialize(&Namespace->Link);
  Namespace->Signature = NVME_NAMESPACE_INFO_SIGNATURE;
  Namespace->Controller = Controller;
  Namespace->Published = 0;
  Namespace->NamespaceId = NamespaceId;
  Namespace->BlockIo.Media = Media;
  Media->MediaId = 0;

  Status = NvmeIdentify(Controller, Namespace->IdentifyNamespace, NVME_CNS_NAMESPACE, NamespaceId);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(RecordMemory);
    gBS->FreePool(MediaMemory);
    return Status;
  }

  NvmeListInsertTail(&Controller->NamespaceList, &Namespace->Link);
  if (!NvmeStorageSecuritySupported(Controller)) return EFI_SUCCESS;

  // The record is whole and in the list before the child handle exists: a
  // notification of the protocol runs inside the installation and may
  // call the members at once. A failed installation leaves the record in
  // the list unpublished; publication installs what it lacks.
  NvmeFillStorageSecurity(Namespace);
  return gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                                &Namespace->StorageSecurity, nullptr);
}

}  // namespace

EFI_STATUS NvmeDiscoverNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  if (NamespaceId == kNoNamespace || NamespaceId == kAllNamespaces) return EFI_INVALID_PARAMETER;
  if (NvmeNamespaceKnown(Controller, NamespaceId)) return EFI_ALREADY_STARTED;
  return DiscoverNewNamespace(Controller, NamespaceId);
}

VOID NvmeDiscoverNamespaceList(NVME_CONTROLLER_INFO *Controller, const UINT32 *List, UINTN Entries) {
  // Every record's NSID is at most Highest, so an entry above it is new.
  // An entry at or below it takes the full look-up: a repeat is refused,
  // an NSID whose earlier discovery made no record is tried again.
  UINT32 Highest = HighestKnownNamespace(Controller);
  for (UINTN Index = 0; Index < Entries && List[Index] != kNoNamespace; ++Index) {
    const UINT32 NamespaceId = List[Index];
    if (NamespaceId == kAllNamespaces) continue;
    if (NamespaceId > Highest) {
      Highest = NamespaceId;
      (void)DiscoverNewNamespace(Controller, NamespaceId);
    } else {
      (void)NvmeDiscoverNamespace(Controller, NamespaceId);
    }
  }
}
