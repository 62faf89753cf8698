// Publication: turns the unpublished namespace records of one controller
// into child handles carrying a device path, Disk Info and (for namespaces
// with blocks) Block I/O, each tied to the controller by a by-child open of
// its PCI I/O. Records whose publication failed are released in the same
// call, and the controller's shared metadata buffer is returned when no
// namespace left needs it.
#include "driver/driver.h"
#include "efi/boot_services.h"
#include "namespace/lba_format.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT32 kMediaIoAlign = 4;
constexpr UINT64 kMetadataBufferAttributes = EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED;

NVME_NAMESPACE_INFO *NvmeNamespaceOf(LIST_ENTRY *Link) { return NVME_RECORD_FROM(Link, NVME_NAMESPACE_INFO, Link); }

// Step results of one record: Failed leaves the record for the release
// pass; Abandon ends the whole call (the by-child open failed).
enum class NvmeOutcome { Published, Failed, Abandon };

EFI_STATUS NvmeMapPrpListPage(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace) {
  NVME_DMA_BUFFER_SET *Set = Controller->DmaBufferSet;
  if (Set == nullptr || Set->PrpListPage == nullptr) return EFI_NOT_READY;
  Namespace->PrpListHostAddress = Set->PrpListPage;
  UINTN Bytes = Controller->PageSize;
  EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
  VOID *Mapping = nullptr;
  EFI_STATUS Status = Controller->PciIo->Map(Controller->PciIo, EfiPciIoOperationBusMasterCommonBuffer,
                                             Set->PrpListPage, &Bytes, &DeviceAddress, &Mapping);
  if (EFI_ERROR(Status)) return Status;
  Namespace->PrpListDeviceAddress = DeviceAddress;
  Namespace->PrpListMapping = Mapping;
  return EFI_SUCCESS;
}

VOID NvmeFillDiskInfo(NVME_NAMESPACE_INFO *Namespace) {
  NvmeCopyMem(&Namespace->DiskInfo.Interface, &EFI_DISK_INFO_NVME_INTERFACE_GUID, sizeof(EFI_GUID));
  Namespace->DiskInfo.Inquiry = NvmeDiskInfoInquiry;
  Namespace->DiskInfo.Identify = NvmeDiskInfoIdentify;
  Namespace->DiskInfo.SenseData = NvmeDiskInfoSenseData;
  Namespace->DiskInfo.WhichIde = NvmeDiskInfoWhichIde;
}

// The controller's device path with the namespace node (NSID and the
// EUI64 bytes as stored in Identify Namespace) appended.
EFI_STATUS NvmeBuildDevicePath(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                               NVME_NAMESPACE_INFO *Namespace) {
  VOID *Parent = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller->ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Parent,
                                        This->DriverBindingHandle, Controller->ControllerHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Parent == nullptr) return EFI_NOT_FOUND;

  NVME_NAMESPACE_DEVICE_PATH Node;
  NvmeZeroMem(&Node, sizeof(Node));
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_NVME_NAMESPACE_DP;
  Node.Header.Length[0] = sizeof(NVME_NAMESPACE_DEVICE_PATH);
  Node.Header.Length[1] = 0;
  Node.NamespaceId = Namespace->NamespaceId;
  NvmeCopyMem(reinterpret_cast<UINT8 *>(&Node) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid),
              Namespace->IdentifyNamespace + NVME_IDNS_EUI64, sizeof(UINT64));

  Namespace->DevicePath = NvmeAppendDevicePathNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Parent),
                                                   &Node.Header);
  return Namespace->DevicePath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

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

EFI_STATUS NvmeInstallBlockIo(NVME_NAMESPACE_INFO *Namespace, const NVME_LBA_FORMAT &Format) {
  if (Namespace->BlockIo.Media == nullptr) {
    VOID *Media = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_BLOCK_IO_MEDIA), &Media);
    if (EFI_ERROR(Status)) return Status;
    NvmeZeroMem(Media, sizeof(EFI_BLOCK_IO_MEDIA));
    Namespace->BlockIo.Media = static_cast<EFI_BLOCK_IO_MEDIA *>(Media);
  }
  NvmeFillMedia(Namespace->BlockIo.Media, Namespace->IdentifyNamespace, Format);
  Namespace->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Namespace->BlockIo.Reset = NvmeBlockIoReset;
  Namespace->BlockIo.ReadBlocks = NvmeBlockIoReadBlocks;
  Namespace->BlockIo.WriteBlocks = NvmeBlockIoWriteBlocks;
  Namespace->BlockIo.FlushBlocks = NvmeBlockIoFlushBlocks;
  return gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                &Namespace->BlockIo, nullptr);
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

bool NvmeChildHas(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Child, const EFI_GUID *Protocol) {
  return Child != nullptr && !EFI_ERROR(gBS->OpenProtocol(Child, Protocol, nullptr, This->DriverBindingHandle,
                                                          Child, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// Everything a child carries before its by-child open. Each step skips what
// the record already has, so a record that an earlier call left unpublished
// (its by-child open failed, or its release did) is completed rather than
// mapped or installed twice.
EFI_STATUS NvmeBuildChild(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                          NVME_NAMESPACE_INFO *Namespace) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Namespace->PrpListMapping == nullptr) {
    Status = NvmeMapPrpListPage(Controller, Namespace);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Namespace->DevicePath == nullptr) {
    NvmeFillDiskInfo(Namespace);
    Status = NvmeBuildDevicePath(This, Controller, Namespace);
    if (EFI_ERROR(Status)) return Status;
    Status = gBS->InstallMultipleProtocolInterfaces(&Namespace->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                    Namespace->DevicePath, &EFI_DISK_INFO_PROTOCOL_GUID,
                                                    &Namespace->DiskInfo, nullptr);
    if (EFI_ERROR(Status)) {
      // Nothing was installed: the path is not the child's, and a path left
      // set would read as installed.
      gBS->FreePool(Namespace->DevicePath);
      Namespace->DevicePath = nullptr;
      return Status;
    }
  }

  // A namespace without blocks, or one whose format the driver cannot
  // describe, is published without Block I/O.
  NVME_LBA_FORMAT Format;
  if (NvmeRead64(Namespace->IdentifyNamespace, NVME_IDNS_NSZE) == 0 ||
      !NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format)) {
    return EFI_SUCCESS;
  }
  if (!NvmeChildHas(This, Namespace->ChildHandle, &EFI_BLOCK_IO_PROTOCOL_GUID)) {
    Status = NvmeInstallBlockIo(Namespace, Format);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Format.MetadataSize == 0) return EFI_SUCCESS;
  return NvmeAssignMetadataBuffer(Controller, Namespace, Format);
}

NvmeOutcome NvmePublishOne(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller,
                           NVME_NAMESPACE_INFO *Namespace, EFI_STATUS *Status) {
  *Status = NvmeBuildChild(This, Controller, Namespace);
  if (EFI_ERROR(*Status)) return NvmeOutcome::Failed;
  VOID *Unused = nullptr;
  *Status = gBS->OpenProtocol(Controller->ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Unused,
                              This->DriverBindingHandle, Namespace->ChildHandle,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(*Status)) return NvmeOutcome::Abandon;
  Namespace->Published = 1;
  return NvmeOutcome::Published;
}

VOID NvmeReleaseUnpublished(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller) {
  LIST_ENTRY *Head = &Controller->NamespaceList;
  LIST_ENTRY *Link = Head->ForwardLink;
  while (Link != Head) {
    NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceOf(Link);
    if (Namespace->Published == 0 &&
        !EFI_ERROR(NvmeReleaseNamespace(This, Namespace->ChildHandle, Controller, Namespace, &Link))) {
      continue;  // the release moved Link to the following entry
    }
    Link = Link->ForwardLink;
  }
}

bool NvmeAnyNamespaceNeedsMetadataBuffer(NVME_CONTROLLER_INFO *Controller) {
  LIST_ENTRY *Head = &Controller->NamespaceList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    const UINT8 *Identify = NvmeNamespaceOf(Link)->IdentifyNamespace;
    NVME_LBA_FORMAT Format;
    if (NvmeNamespaceHasBlocks(Identify) && NvmeGetLbaFormat(Identify, &Format) && Format.MetadataSize != 0) {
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
  LIST_ENTRY *Head = &Controller->NamespaceList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceOf(Link);
    if (Namespace->Published == 1) continue;
    if (NvmePublishOne(This, Controller, Namespace, &Status) == NvmeOutcome::Abandon) return Status;
  }
  NvmeReleaseUnpublished(This, Controller);
  NvmeReleaseUnusedMetadataBuffer(Controller);
  return Status;
}
