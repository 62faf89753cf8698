// DMA buffer sets: the queue pages, PRP-list page, queue bookkeeping and
// metadata buffer of one NVMe PCI function, set aside once (before End of
// DXE for the controller being started, at End of DXE for every NVMe
// function present) and kept in gDmaBufferSetList for the rest of the boot.
#include "controller/controller.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

// Attributes of every DMA buffer of a set: write combining and cached.
constexpr UINT64 kDmaBufferAttributes = EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED;

// Class code bytes 9 to 11 of an NVM Express function: programming
// interface, sub-class, base class.
constexpr UINT8 kNvmeProgrammingInterface = 0x02;
constexpr UINT8 kNvmeSubClass = 0x08;
constexpr UINT8 kMassStorageClass = 0x01;

VOID *AllocateDmaPages(EFI_PCI_IO_PROTOCOL *PciIo, UINTN Pages) {
  VOID *Host = nullptr;
  if (PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiRuntimeServicesData, Pages, &Host, kDmaBufferAttributes) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return Host;
}

bool SameLocation(const NVME_DMA_BUFFER_SET *Set, UINTN Segment, UINTN Bus, UINTN Device, UINTN Function) {
  return Set->Segment == Segment && Set->Bus == Bus && Set->Device == Device && Set->Function == Function;
}

bool IsNvmeFunction(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT8 ClassCode[3] = {};
  if (PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode) != EFI_SUCCESS) return false;
  return ClassCode[0] == kNvmeProgrammingInterface && ClassCode[1] == kNvmeSubClass &&
         ClassCode[2] == kMassStorageClass;
}

}  // namespace

NVME_DMA_BUFFER_SET *NvmeFindDmaBufferSet(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function) {
  for (LIST_ENTRY *Entry = gDmaBufferSetList.ForwardLink; Entry != &gDmaBufferSetList; Entry = Entry->ForwardLink) {
    NVME_DMA_BUFFER_SET *Set = NVME_RECORD_FROM(Entry, NVME_DMA_BUFFER_SET, Link);
    if (SameLocation(Set, Segment, Bus, Device, Function)) return Set;
  }
  return nullptr;
}

EFI_STATUS NvmeCreateDmaBufferSet(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID **>(&PciIo));
  if (EFI_ERROR(Status)) return Status;

  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  if (EFI_ERROR(Status)) return Status;
  if (NvmeFindDmaBufferSet(Segment, Bus, Device, Function) != nullptr) return EFI_SUCCESS;

  auto *Set = static_cast<NVME_DMA_BUFFER_SET *>(NvmeAllocateZeroPool(EfiBootServicesData, sizeof(NVME_DMA_BUFFER_SET)));
  if (Set == nullptr) return EFI_OUT_OF_RESOURCES;
  Set->Segment = Segment;
  Set->Bus = Bus;
  Set->Device = Device;
  Set->Function = Function;

  // A page that cannot be had stays 0; its consumers treat it as missing.
  Set->AdminSqPage = AllocateDmaPages(PciIo, 1);
  Set->AdminCqPage = AllocateDmaPages(PciIo, 1);
  Set->IoSqPage = AllocateDmaPages(PciIo, 1);
  Set->IoCqPage = AllocateDmaPages(PciIo, 1);
  Set->PrpListPage = AllocateDmaPages(PciIo, 1);
  Set->MetadataPages = AllocateDmaPages(PciIo, NVME_METADATA_BUFFER_PAGES);

  Set->QueueState =
      static_cast<NVME_QUEUE_STATE *>(NvmeAllocateZeroPool(EfiReservedMemoryType, sizeof(NVME_QUEUE_STATE)));
  if (Set->QueueState == nullptr) {
    NvmeFreeDmaBufferSet(PciIo, Set);
    return EFI_OUT_OF_RESOURCES;
  }

  NvmeListInsertTail(&gDmaBufferSetList, &Set->Link);
  return EFI_SUCCESS;
}

VOID NvmeFreeDmaBufferSet(EFI_PCI_IO_PROTOCOL *PciIo, NVME_DMA_BUFFER_SET *Set) {
  if (Set == nullptr) return;
  VOID *const SinglePages[] = {Set->AdminSqPage, Set->AdminCqPage, Set->IoSqPage, Set->IoCqPage, Set->PrpListPage};
  for (VOID *Page : SinglePages) {
    if (Page != nullptr) (void)PciIo->FreeBuffer(PciIo, 1, Page);
  }
  if (Set->MetadataPages != nullptr) (void)PciIo->FreeBuffer(PciIo, NVME_METADATA_BUFFER_PAGES, Set->MetadataPages);
  if (Set->QueueState != nullptr) (void)gBS->FreePool(Set->QueueState);
  (void)gBS->FreePool(Set);
}

VOID EFIAPI NvmeEndOfDxeNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // It runs once; a repeated signal or call finds the sets made.
  if (gEndOfDxeDone != 0) return;

  (void)gBS->CloseEvent(Event);
  gEndOfDxeDone = 1;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID **>(&PciIo)))) {
      continue;
    }
    if (IsNvmeFunction(PciIo)) (void)NvmeCreateDmaBufferSet(Handles[Index]);
  }
  (void)gBS->FreePool(Handles);
}
