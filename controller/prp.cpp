// PRP construction for one physically contiguous data buffer: PRP1 alone,
// PRP1 and PRP2, or PRP1 and a single PRP list page. List pages are never
// chained; a buffer longer than one list page can describe is described up
// to that point and the caller sends the rest in further commands.
#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_info.h"
#include "nvmebus/namespace_list.h"

namespace {

constexpr UINT8 kEndOfTable = 0xFF;

// Commands that must not use a PRP list, by queue and controller version.
constexpr UINT8 kAdminNoList[] = {NVME_ADMIN_IDENTIFY, NVME_ADMIN_SET_FEATURES, NVME_ADMIN_NAMESPACE_ATTACHMENT,
                                  NVME_ADMIN_NAMESPACE_MANAGEMENT, kEndOfTable};
constexpr UINT8 kAdminNoListUpTo110[] = {NVME_ADMIN_GET_FEATURES, NVME_ADMIN_GET_LOG_PAGE, NVME_ADMIN_SECURITY_SEND,
                                         NVME_ADMIN_SECURITY_RECEIVE, kEndOfTable};
constexpr UINT8 kIoNoListUpTo110[] = {NVME_IO_DATASET_MANAGEMENT, NVME_IO_RESERVATION_ACQUIRE,
                                      NVME_IO_RESERVATION_REGISTER, NVME_IO_RESERVATION_RELEASE, kEndOfTable};

// What NvmeBuildPrp reads of a list page descriptor: the host and bus
// address of a list page the caller owns and has mapped, where the
// namespace record keeps its own (the callers pass namespace records).
struct NVME_PRP_LIST_DESCRIPTOR {
  UINT8 Other[32];
  VOID *HostAddress;
  EFI_PHYSICAL_ADDRESS BusAddress;
};
static_assert(offsetof(NVME_PRP_LIST_DESCRIPTOR, HostAddress) == offsetof(NVME_NAMESPACE_INFO, PrpListHostAddress));
static_assert(offsetof(NVME_PRP_LIST_DESCRIPTOR, BusAddress) == offsetof(NVME_NAMESPACE_INFO, PrpListDeviceAddress));
static_assert(sizeof(NVME_PRP_LIST_DESCRIPTOR) == offsetof(NVME_NAMESPACE_INFO, PrpListMapping));

// PRP1 must be dword aligned.
constexpr UINT64 kPrp1AlignmentMask = 3;

bool InTable(const UINT8 *Table, UINT8 Opcode) {
  for (; *Table != kEndOfTable; ++Table) {
    if (*Table == Opcode) return true;
  }
  return false;
}

bool MustNotUseList(const NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request) {
  const bool Old = Controller->Version <= NVME_VERSION_1_1_0;
  if (Request->AdminQueue != 0) {
    return InTable(kAdminNoList, Request->Opcode) || (Old && InTable(kAdminNoListUpTo110, Request->Opcode));
  }
  return Old && InTable(kIoNoListUpTo110, Request->Opcode);
}

// The descriptor's fields, copied out of whatever record holds them (the
// record is not an NVME_PRP_LIST_DESCRIPTOR object, so it is not read
// through one).
NVME_PRP_LIST_DESCRIPTOR ReadDescriptor(const VOID *Descriptor) {
  NVME_PRP_LIST_DESCRIPTOR View;
  NvmeCopyMem(&View, Descriptor, sizeof(View));
  return View;
}

}  // namespace

EFI_STATUS NvmeBuildPrpEntries(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                               UINT64 DataBusAddress, VOID *ListDescriptor, VOID **ListHostAddress,
                               VOID **ListMapping, UINT64 *DescribedLength) {
  if ((DataBusAddress & kPrp1AlignmentMask) != 0) {
    *DescribedLength = 0;
    return EFI_INVALID_PARAMETER;
  }

  const UINT64 PageSize = Controller->PageSize;
  Request->Prp1 = DataBusAddress;
  UINT64 First = PageSize - (DataBusAddress & (PageSize - 1));
  if (Length < First) First = Length;
  const UINT64 Rest = Length - First;

  if (Rest == 0) {
    *DescribedLength = First;
    return EFI_SUCCESS;
  }
  if (Rest <= PageSize) {
    Request->Prp2 = DataBusAddress + First;
    *DescribedLength = Length;
    return EFI_SUCCESS;
  }

  // A list is needed. Every refusal from here on reports the longest length
  // that PRP1 and PRP2 describe without one.
  *DescribedLength = PageSize + First;
  if (MustNotUseList(Controller, Request)) return EFI_BAD_BUFFER_SIZE;

  UINT64 *List = nullptr;
  EFI_PHYSICAL_ADDRESS ListBusAddress = 0;
  if (ListDescriptor != nullptr) {
    const NVME_PRP_LIST_DESCRIPTOR Descriptor = ReadDescriptor(ListDescriptor);
    List = static_cast<UINT64 *>(Descriptor.HostAddress);
    ListBusAddress = Descriptor.BusAddress;
    if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (const NVME_NAMESPACE_INFO *Holder = NvmePrpListHolder(Controller, nullptr)) {
    // The controller's list page, through the one mapping its namespaces
    // share: a second mapping's Unmap could end the device's access to it.
    if (ListHostAddress == nullptr) return EFI_INVALID_PARAMETER;
    List = static_cast<UINT64 *>(Holder->PrpListHostAddress);
    ListBusAddress = Holder->PrpListDeviceAddress;
  } else {
    // No namespace holds the controller's list page: it is mapped for this
    // one command; the caller unmaps it, so it must be able to take the
    // mapping.
    if (ListHostAddress == nullptr || ListMapping == nullptr) return EFI_INVALID_PARAMETER;
    if (Controller->DmaBufferSet != nullptr) List = static_cast<UINT64 *>(Controller->DmaBufferSet->PrpListPage);
    if (List == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Mapped = static_cast<UINTN>(PageSize);
    VOID *Mapping = nullptr;
    const EFI_STATUS Status = Controller->PciIo->Map(Controller->PciIo, EfiPciIoOperationBusMasterCommonBuffer, List,
                                                     &Mapped, &ListBusAddress, &Mapping);
    if (EFI_ERROR(Status)) return Status;
    if (Mapped < PageSize) {
      // The controller could not read the whole list.
      (void)Controller->PciIo->Unmap(Controller->PciIo, Mapping);
      return EFI_OUT_OF_RESOURCES;
    }
    *ListMapping = Mapping;
  }
  if (ListHostAddress != nullptr) *ListHostAddress = List;

  const UINT64 MaxEntries = PageSize / sizeof(UINT64);
  UINT64 Covered = 0;
  for (UINT64 Index = 0; Index < MaxEntries && Covered < Rest; ++Index) {
    List[Index] = DataBusAddress + First + Index * PageSize;
    Covered += (Rest - Covered < PageSize) ? Rest - Covered : PageSize;
  }
  Request->Prp2 = ListBusAddress;
  *DescribedLength = First + Covered;
  return EFI_SUCCESS;
}

EFI_STATUS NvmeBuildPrpInSlice(const NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                               UINT64 DataBusAddress, UINT64 *List, EFI_PHYSICAL_ADDRESS ListBusAddress,
                               UINT64 ListEntries) {
  if ((DataBusAddress & kPrp1AlignmentMask) != 0) return EFI_INVALID_PARAMETER;
  const UINT64 PageSize = Controller->PageSize;
  UINT64 First = PageSize - (DataBusAddress & (PageSize - 1));
  if (Length < First) First = Length;
  const UINT64 Rest = Length - First;
  const UINT64 Entries = (Rest + PageSize - 1) / PageSize;
  if (Rest > PageSize && (Entries > ListEntries || MustNotUseList(Controller, Request))) return EFI_BAD_BUFFER_SIZE;
  Request->Prp1 = DataBusAddress;
  if (Rest == 0) return EFI_SUCCESS;
  if (Rest <= PageSize) {
    Request->Prp2 = DataBusAddress + First;
    return EFI_SUCCESS;
  }
  for (UINT64 Index = 0; Index < Entries; ++Index) List[Index] = DataBusAddress + First + Index * PageSize;
  Request->Prp2 = ListBusAddress;
  return EFI_SUCCESS;
}
