// Publication: turns the unpublished namespace records of one controller
// into child handles carrying a device path, Disk Info and (for namespaces
// with blocks) Block I/O, each tied to the controller by a by-child open of
// its PCI I/O. Records whose publication failed are released in the same
// call, and the controller's shared metadata buffer is returned when no
// namespace left needs it.
//
// Installing a protocol runs the notifications registered for it at once
// when the caller's TPL is low, so whoever listens may use the child before
// the installation returns. Everything a child needs (PRP-list mapping,
// device path, media, metadata buffer) is therefore in place before its
// first protocol is installed.
#include "efi/protocol/driver_binding.h"
#include "efi/boot_services.h"
#include "namespace/lba_format.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/globals.h"
#include "nvmebus/protocol_lookup.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"

namespace {

constexpr UINT32 kMediaIoAlign = 4;
constexpr UINT64 kMetadataBufferAttributes = EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED;

// Step results of one record: Failed leaves the record for the release
// pass; Abandon ends the whole call (the by-child open failed).
enum class NvmeOutcome { Published, Failed, Abandon };

// Gives the namespace the DMA buffer set's PRP-list page: the mapping
// another namespace of the controller holds, or else a new one. A mapping
// shorter than one controller page is refused as the PRP builder refuses
// one: unmapped again, EFI_OUT_OF_RESOURCES.
EFI_STATUS NvmeMapPrpListPage(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace) {
  NVME_DMA_BUFFER_SET *Set = Controller->DmaBufferSet;
  if (Set == nullptr || Set->PrpListPage == nullptr) return EFI_NOT_READY;
  if (const NVME_NAMESPACE_INFO *Holder = NvmePrpListHolder(Controller, Namespace)) {
    Namespace->PrpListHostAddress = Holder->PrpListHostAddress;
    Namespace->PrpListDeviceAddress = Holder->PrpListDeviceAddress;
    Namespace->PrpListMapping = Holder->PrpListMapping;
    return EFI_SUCCESS;
  }
  UINTN Bytes = Controller->PageSize;
  EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
  VOID *Mapping = nullptr;
  EFI_STATUS Status = Controller->PciIo->Map(Controller->PciIo, EfiPciIoOperationBusMasterCommonBuffer,
                                             Set->PrpListPage, &Bytes, &DeviceAddress, &Mapping);
  if (EFI_ERROR(Status)) return Status;
  if (Bytes < Controller->PageSize) {
    Controller->PciIo->Unmap(Controller->PciIo, Mapping);
    return EFI_OUT_OF_RESOURCES;
  }
  Namespace->PrpListHostAddress = Set->PrpListPage;
  Namespace->PrpListDeviceAddress = DeviceAddress;
  Namespace->PrpListMapping = Mapping;
  return EFI_SUCCESS;
}

VOID NvmeFillDiskInfo(NVME_NAMESPACE_INFO *Namespace) {
  Namespace->DiskInfo = EFI_DISK_INFO_PROTOCOL{
      .Interface = EFI_DISK_INFO_NVME_INTERFACE_GUID,
      .Inquiry = NvmeDiskInfoInquiry,
      .Identify = NvmeDiskInfoIdentify,
      .SenseData = NvmeDiskInfoSenseData,
      .WhichIde = NvmeDiskInfoWhichIde,
  };
}

// The controller's device path with the namespace node appended.
EFI_STATUS NvmeBuildDevicePath(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                               NVME_NAMESPACE_INFO *Namespace) {
  VOID *Parent = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller->ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Parent,
                                        This->DriverBindingHandle, Controller->ControllerHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Parent == nullptr) return EFI_NOT_FOUND;

  NVME_NAMESPACE_DEVICE_PATH Node;
  NvmeBuildNamespaceNode(Namespace->NamespaceId, Namespace->IdentifyNamespace, &Node);
  Namespace->DevicePath = NvmeAppendDevicePathNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Parent),
                                                   &Node.Header);
  return Namespace->DevicePath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Field by field: the record has padding (bytes 9-11 and 20-23) that stays
// as the zeroed allocation left it, since the record is copied raw.
VOID NvmeFillMedia(EFI_BLOCK_IO_MEDIA *Media, const UINT8 *IdentifyNamespace, const NVME_LBA_FORMAT &Format) {
  Media->MediaId = 0;
  Media->RemovableMedia = FALSE;
  Media->MediaPresent = TRUE;
  Media->LogicalPartition = FALSE;
  Media->ReadOnly = FALSE;
  Media->WriteCaching = FALSE;
  Media->BlockSize = Format.BlockSize;
  Media->IoAlign = kMediaIoAlign;
  Media->LastBlock = NvmeRead64(IdentifyNamespace, NVME_IDNS_NSZE) - 1;
  Media->LowestAlignedLba = 0;
  Media->LogicalBlocksPerPhysicalBlock = 1;
  Media->OptimalTransferLengthGranularity = Format.BlockSize;
}

// The media and the members of the Block I/O interface (not installed).
EFI_STATUS NvmeFillBlockIo(NVME_NAMESPACE_INFO *Namespace, const NVME_LBA_FORMAT &Format) {
  if (Namespace->BlockIo.Media == nullptr) {
    VOID *Media = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_BLOCK_IO_MEDIA), &Media);
    if (EFI_ERROR(Status)) return Status;
    NvmeZeroMem(Media, sizeof(EFI_BLOCK_IO_MEDIA));
    Namespace->BlockIo.Media = static_cast<EFI_BLOCK_IO_MEDIA *>(Media);
  }
  NvmeFillMedia(Namespace->BlockIo.Media, Namespace->IdentifyNamespace, Format);
  Namespace->BlockIo = EFI_BLOCK_IO_PROTOCOL{
      .Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3,
      .Media = Namespace->BlockIo.Media,
      .Reset = NvmeBlockIoReset,
      .ReadBlocks = NvmeBlockIoReadBlocks,
      .WriteBlocks = NvmeBlockIoWriteBlocks,
      .FlushBlocks = NvmeBlockIoFlushBlocks,
  };
  return EFI_SUCCESS;
}

// Points the record at the controller's 2 MiB metadata buffer as its format
// requires, allocating the buffer when the DMA buffer set has none yet.
EFI_STATUS NvmeAssignMetadataBuffer(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace,
                                    const NVME_LBA_FORMAT &Format) {
  NVME_DMA_BUFFER_SET *Set = Controller->DmaBufferSet;
  if (Set->MetadataPages == nullptr) {
    VOID *Pages = nullptr;
    EFI_STATUS Status = Controller->PciIo->AllocateBuffer(Controller->PciIo, AllocateAnyPages,
                                                          EfiRuntimeServicesData, NVME_METADATA_BUFFER_PAGES,
                                                          &Pages, kMetadataBufferAttributes);
    if (EFI_ERROR(Status)) return Status;
    Set->MetadataPages = Pages;
  }
  // Protection information that fills the whole metadata is inserted and
  // stripped by the controller: the namespace keeps the buffer alive but
  // transfers plain data.
  if (Format.MetadataSize == 8 && Format.Protected) return EFI_SUCCESS;
  if (Format.Extended) {
    Namespace->ExtendedLbaBuffer = Set->MetadataPages;
    Namespace->ExtendedLbaBufferSize = NVME_METADATA_BUFFER_SIZE;
  } else {
    Namespace->MetadataBuffer = Set->MetadataPages;
    Namespace->MetadataBufferSize = NVME_METADATA_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// Whether the driver holds the controller's PCI I/O open for Child by child
// controller already (a failed release reopens it). When that cannot be
// told, the answer is no, and the open that follows at worst counts twice.
bool NvmeOpenedByChild(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller, EFI_HANDLE Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller->ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Entries,
                                             &Count)) ||
      Entries == nullptr) {
    return false;
  }
  bool Found = false;
  for (UINTN Index = 0; Index < Count && !Found; ++Index) {
    Found = Entries[Index].AgentHandle == This->DriverBindingHandle && Entries[Index].ControllerHandle == Child &&
            (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  }
  gBS->FreePool(Entries);
  return Found;
}

// Everything the child is to carry, before any of it is installed. Each
// step keeps what the record already has, so a record that an earlier call
// or a failed release left unpublished is completed, not built twice.
// *HasBlocks tells whether the child gets Block I/O.
EFI_STATUS NvmePrepareChild(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                            NVME_NAMESPACE_INFO *Namespace, bool *HasBlocks) {
  *HasBlocks = false;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Namespace->PrpListMapping == nullptr) {
    Status = NvmeMapPrpListPage(Controller, Namespace);
    if (EFI_ERROR(Status)) return Status;
  }
  NvmeFillDiskInfo(Namespace);
  if (NvmeStorageSecuritySupported(Controller)) NvmeFillStorageSecurity(Namespace);
  if (Namespace->DevicePath == nullptr) {
    Status = NvmeBuildDevicePath(This, Controller, Namespace);
    if (EFI_ERROR(Status)) return Status;
  }

  // A namespace without blocks, or one whose format the driver cannot
  // describe, is published without Block I/O.
  NVME_LBA_FORMAT Format;
  if (NvmeRead64(Namespace->IdentifyNamespace, NVME_IDNS_NSZE) == 0 ||
      !NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format)) {
    return EFI_SUCCESS;
  }
  Status = NvmeFillBlockIo(Namespace, Format);
  if (EFI_ERROR(Status)) return Status;
  if (Format.MetadataSize != 0) {
    Status = NvmeAssignMetadataBuffer(Controller, Namespace, Format);
    if (EFI_ERROR(Status)) return Status;
  }
  *HasBlocks = true;
  return EFI_SUCCESS;
}

// Installs what the child lacks of its device path and Disk Info (in one
// call when both are missing), then of the storage security protocol (on a
// controller that supports the security commands: discovery installs it,
// but a failed installation or a failed release leaves it missing) and of
// Block I/O. The first installation creates the child handle when it does
// not exist yet.
EFI_STATUS NvmeInstallMissing(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_NAMESPACE_INFO *Namespace, bool HasBlocks) {
  const bool NeedPath = !NvmeProtocolOnHandle(Namespace->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle, Namespace->ChildHandle);
  const bool NeedInfo = !NvmeProtocolOnHandle(Namespace->ChildHandle, &EFI_DISK_INFO_PROTOCOL_GUID, This->DriverBindingHandle, Namespace->ChildHandle);
  EFI_STATUS Status = EFI_SUCCESS;
  if (NeedPath && NeedInfo) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                    Namespace->DevicePath, &EFI_DISK_INFO_PROTOCOL_GUID,
                                                    &Namespace->DiskInfo, nullptr);
  } else if (NeedPath) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                    Namespace->DevicePath, nullptr);
  } else if (NeedInfo) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_DISK_INFO_PROTOCOL_GUID,
                                                    &Namespace->DiskInfo, nullptr);
  }
  if (EFI_ERROR(Status)) return Status;
  if (NvmeStorageSecuritySupported(Namespace->Controller) &&
      !NvmeProtocolOnHandle(Namespace->ChildHandle, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                            This->DriverBindingHandle, Namespace->ChildHandle)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle,
                                                    &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                                    &Namespace->StorageSecurity, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!HasBlocks || NvmeProtocolOnHandle(Namespace->ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, Namespace->ChildHandle)) {
    return EFI_SUCCESS;
  }
  return gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                &Namespace->BlockIo, nullptr);
}

NvmeOutcome NvmePublishOne(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                           NVME_NAMESPACE_INFO *Namespace, EFI_STATUS *Status) {
  // Only a child that an earlier publication opened PCI I/O for can hold a
  // by-child open. That publication built the record's device path, which
  // goes only with the record, so a child that discovery has just made (with
  // the storage security protocol alone) needs no look at the open list,
  // whose length grows with every child of the controller.
  const bool MayHoldOpen = Namespace->ChildHandle != nullptr && Namespace->DevicePath != nullptr;
  bool HasBlocks = false;
  *Status = NvmePrepareChild(This, Controller, Namespace, &HasBlocks);
  if (EFI_ERROR(*Status)) return NvmeOutcome::Failed;
  *Status = NvmeInstallMissing(This, Namespace, HasBlocks);
  if (EFI_ERROR(*Status)) return NvmeOutcome::Failed;
  if (!MayHoldOpen || !NvmeOpenedByChild(This, Controller, Namespace->ChildHandle)) {
    VOID *Unused = nullptr;
    *Status = gBS->OpenProtocol(Controller->ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Unused,
                                This->DriverBindingHandle, Namespace->ChildHandle,
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(*Status)) return NvmeOutcome::Abandon;
  }
  Namespace->Published = 1;
  return NvmeOutcome::Published;
}

VOID NvmeReleaseUnpublished(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller) {
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->Published != 0) continue;
    // A record whose release fails stays in the list for a later call.
    LIST_ENTRY *Cursor = &Namespace->Link;
    NvmeReleaseNamespace(This, Namespace->ChildHandle, Controller, Namespace, &Cursor);
  }
}

bool NvmeAnyNamespaceNeedsMetadataBuffer(const NVME_CONTROLLER_INFO *Controller) {
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    NVME_LBA_FORMAT Format;
    if (NvmeNamespaceHasBlocks(Namespace->IdentifyNamespace) &&
        NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format) && Format.MetadataSize != 0) {
      return true;
    }
  }
  return false;
}

VOID NvmeReleaseUnusedMetadataBuffer(NVME_CONTROLLER_INFO *Controller) {
  NVME_DMA_BUFFER_SET *Set = Controller->DmaBufferSet;
  if (Set == nullptr || Set->MetadataPages == nullptr || NvmeAnyNamespaceNeedsMetadataBuffer(Controller)) return;
  Controller->PciIo->FreeBuffer(Controller->PciIo, NVME_METADATA_BUFFER_PAGES, Set->MetadataPages);
  Set->MetadataPages = nullptr;
}

}  // namespace

EFI_STATUS NvmePublishNamespaces(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace->Published == 1) continue;
    if (NvmePublishOne(This, Controller, Namespace, &Status) == NvmeOutcome::Abandon) return Status;
  }
  NvmeReleaseUnpublished(This, Controller);
  NvmeReleaseUnusedMetadataBuffer(Controller);
  return Status;
}
