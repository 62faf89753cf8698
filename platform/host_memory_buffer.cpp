// The host memory buffer: one physically contiguous piece of boot memory
// lent to a controller that asks for one, described by a one-entry
// descriptor list in the page in front of it, and taken back at
// ExitBootServices or legacy boot, at teardown and before a reset.
//
// Allocation layout: page 0 holds the descriptor list (BADD, BSIZE, one
// 16-byte entry), pages 1 to Count the buffer itself. The whole allocation
// comes from the controller's PCI I/O AllocateBuffer and is mapped as one
// bus-master common buffer.
//
// ExitBootServices notifications may not allocate, free, map or unmap, and
// afterwards the memory belongs to the operating system. So everything the
// taking back needs is made at the enable: a lease per buffer lent, on
// gHmbLeaseList, holding the disabling command. When that command fails at
// that moment the controller is stopped instead (disabled, bus mastering
// off), so that no controller can reach the memory any more.
#include "controller/controller.h"
#include "efi/event_groups.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "platform/platform.h"

namespace {

constexpr UINT64 kPageBytes = 4096;
// Without a stated minimum the buffer is the preference, at most 8 MiB.
constexpr UINT64 kPreferredCapBytes = 0x800000;
constexpr UINTN kAttributesBytes = 4096;
constexpr UINT32 kCommandTimeoutMs = 1000;
constexpr UINT32 kOneDescriptor = 1;

// The descriptor list entry at the start of the allocation.
struct HMB_DESCRIPTOR {
  UINT64 Badd;   // bus address of the buffer
  UINT32 Bsize;  // memory pages
  UINT32 Reserved;
};
static_assert(sizeof(HMB_DESCRIPTOR) == 16);
static_assert(offsetof(HMB_DESCRIPTOR, Bsize) == 8);

VOID BuildSetFeatures(NVME_COMMAND_REQUEST *Request, UINT32 Cdw11, UINT32 Cdw12, UINT32 Cdw13, UINT32 Cdw14,
                      UINT32 Cdw15) {
  NvmeZeroMem(Request, sizeof(*Request));
  Request->Opcode = NVME_ADMIN_SET_FEATURES;
  Request->Cdw10 = NVME_FID_HOST_MEMORY_BUFFER;
  Request->Cdw11 = Cdw11;
  Request->Cdw12 = Cdw12;
  Request->Cdw13 = Cdw13;
  Request->Cdw14 = Cdw14;
  Request->Cdw15 = Cdw15;
  Request->AdminQueue = 1;
  Request->QueueId = 0;
  Request->Timeout = kCommandTimeoutMs;
}

// The buffer size in 4 KiB pages: HMMIN when stated (never capped),
// otherwise HMPRE up to 8 MiB. Both are 32-bit counts of 4 KiB units, so
// the result fits in 32 bits and no byte count is formed that could wrap.
UINT32 BufferPages(UINT32 Hmpre, UINT32 Hmmin) {
  if (Hmmin != 0) return Hmmin;
  const UINT64 Preferred = UINT64{Hmpre} * kPageBytes;
  const UINT64 Bytes = Preferred < kPreferredCapBytes ? Preferred : kPreferredCapBytes;
  return static_cast<UINT32>(Bytes / kPageBytes);
}

// One buffer lent to a controller. Driver memory of its own: nothing the
// controller can reach.
struct NVME_HMB_LEASE {
  LIST_ENTRY Link;  // in gHmbLeaseList
  NVME_CONTROLLER_INFO *Controller;
  NVME_COMMAND_REQUEST Disable;
};

NVME_HMB_LEASE *FindLease(const NVME_CONTROLLER_INFO *Controller) {
  for (LIST_ENTRY *Link = gHmbLeaseList.ForwardLink; Link != &gHmbLeaseList; Link = Link->ForwardLink) {
    NVME_HMB_LEASE *Lease = NVME_RECORD_FROM(Link, NVME_HMB_LEASE, Link);
    if (Lease->Controller == Controller) return Lease;
  }
  return nullptr;
}

VOID CloseExitEvent(EFI_EVENT *Global) {
  if (*Global == nullptr) return;
  gBS->CloseEvent(*Global);
  *Global = nullptr;
}

// Drops the lease of the controller; with no buffer lent any more the two
// exit events go too, so a controller cycle leaves no event behind.
VOID EndLease(NVME_CONTROLLER_INFO *Controller) {
  if (NVME_HMB_LEASE *Lease = FindLease(Controller)) {
    NvmeListRemove(&Lease->Link);
    gBS->FreePool(Lease);
  }
  if (!NvmeListIsEmpty(&gHmbLeaseList)) return;
  CloseExitEvent(&gHmbExitBootServicesEvent);
  CloseExitEvent(&gHmbLegacyBootEvent);
}

// The record forgets the buffer (without returning it).
VOID ForgetBuffer(NVME_CONTROLLER_INFO *Controller) {
  Controller->HmbBuffer = 0;
  Controller->HmbMapping = nullptr;
  Controller->HmbPages = 0;
}

// Returns the held mapping first, then the pages, then the lease, and
// forgets all of them. Only for a buffer no controller can reach.
VOID ReleaseBuffer(NVME_CONTROLLER_INFO *Controller) {
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  if (Controller->HmbMapping != nullptr) PciIo->Unmap(PciIo, Controller->HmbMapping);
  if (Controller->HmbBuffer != 0) {
    PciIo->FreeBuffer(PciIo, static_cast<UINTN>(Controller->HmbPages), reinterpret_cast<VOID *>(Controller->HmbBuffer));
  }
  ForgetBuffer(Controller);
  EndLease(Controller);
}

// One notification at TPL_NOTIFY for an event group, made only while its
// global is still empty.
EFI_STATUS CreateExitEventOnce(EFI_EVENT *Global, const EFI_GUID *Group) {
  if (*Global != nullptr) return EFI_SUCCESS;
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NvmeHmbExitNotify, nullptr, Group, &Event);
  if (EFI_ERROR(Status)) return Status;
  *Global = Event;
  return EFI_SUCCESS;
}

// Allocates and maps Count + 1 pages, writes the descriptor list, makes the
// lease with its disabling command and both exit events; the enable
// command goes to Request. A buffer that the exit events could not take
// back is never lent. On failure what was taken is kept in the record for
// the caller's ReleaseBuffer.
EFI_STATUS PrepareBuffer(NVME_CONTROLLER_INFO *Controller, UINT32 Count, NVME_COMMAND_REQUEST *Request) {
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  const UINT64 Pages = UINT64{Count} + 1;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, static_cast<UINTN>(Pages),
                                      &Buffer, 0))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Controller->HmbBuffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer);
  Controller->HmbPages = Pages;
  const UINTN Bytes = static_cast<UINTN>(Pages * kPageBytes);
  UINTN Mapped = Bytes;
  EFI_PHYSICAL_ADDRESS ListAddress = 0;
  VOID *Mapping = nullptr;
  EFI_STATUS Status =
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Mapped, &ListAddress, &Mapping);
  if (EFI_ERROR(Status)) return Status;
  Controller->HmbMapping = Mapping;
  // The controller is told it owns every page: a shorter mapping would
  // hand it memory it cannot reach.
  if (Mapped < Bytes) return EFI_OUT_OF_RESOURCES;

  auto *Lease = static_cast<NVME_HMB_LEASE *>(NvmeAllocateZeroPool(EfiBootServicesData, sizeof(NVME_HMB_LEASE)));
  if (Lease == nullptr) return EFI_OUT_OF_RESOURCES;
  Lease->Controller = Controller;
  // The disable names the buffer as the enable does; the controller
  // ignores the size and list words of a disable.
  BuildSetFeatures(&Lease->Disable, 0, Count, static_cast<UINT32>(ListAddress), static_cast<UINT32>(ListAddress >> 32),
                   kOneDescriptor);
  NvmeListInsertTail(&gHmbLeaseList, &Lease->Link);
  Status = CreateExitEventOnce(&gHmbExitBootServicesEvent, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  if (EFI_ERROR(Status)) return Status;
  Status = CreateExitEventOnce(&gHmbLegacyBootEvent, &EFI_EVENT_LEGACY_BOOT_GUID);
  if (EFI_ERROR(Status)) return Status;

  auto *Descriptor = static_cast<HMB_DESCRIPTOR *>(Buffer);
  NvmeZeroMem(Descriptor, sizeof(*Descriptor));
  Descriptor->Badd = ListAddress + kPageBytes;
  Descriptor->Bsize = Count;
  BuildSetFeatures(Request, NVME_HMB_EHM, Count, static_cast<UINT32>(ListAddress),
                   static_cast<UINT32>(ListAddress >> 32), kOneDescriptor);
  return EFI_SUCCESS;
}

// The enable command for the buffer already held: its list is the first
// page and names the buffer one page further on.
VOID BuildEnableForHeldBuffer(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request) {
  const auto *Descriptor = reinterpret_cast<const HMB_DESCRIPTOR *>(Controller->HmbBuffer);
  const UINT64 ListAddress = Descriptor->Badd - kPageBytes;
  BuildSetFeatures(Request, NVME_HMB_EHM, Descriptor->Bsize, static_cast<UINT32>(ListAddress),
                   static_cast<UINT32>(ListAddress >> 32), kOneDescriptor);
}

// Sends the lease's disabling command (a copy: the prepared one stays as it
// is). Uses no memory service.
EFI_STATUS SendDisable(const NVME_HMB_LEASE *Lease) {
  NVME_COMMAND_REQUEST Request = Lease->Disable;
  NVME_CQ_ENTRY Completion;
  NvmeZeroMem(&Completion, sizeof(Completion));
  return NvmeExecuteCommand(Lease->Controller, &Request, &Completion);
}

// The disable for a buffer the driver holds (without lease none was lent).
EFI_STATUS Disable(NVME_CONTROLLER_INFO *Controller) {
  const NVME_HMB_LEASE *Lease = FindLease(Controller);
  return Lease != nullptr ? SendDisable(Lease) : EFI_NOT_READY;
}

// After a failed enable: whether the controller can have taken the buffer.
// It cannot when nothing was sent, or when it answered with an error
// status while still working.
BOOLEAN MayHoldBuffer(const NVME_CONTROLLER_INFO *Controller, EFI_STATUS Status, const NVME_CQ_ENTRY &Completion) {
  if (Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_READY) return FALSE;
  const BOOLEAN Refused = (Completion.Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) != 0 ? TRUE : FALSE;
  return Status == EFI_DEVICE_ERROR && Refused && Controller->ControllerState == NVME_CONTROLLER_STATE_OPERATIONAL
             ? FALSE
             : TRUE;
}

// Ends an enable that failed. A buffer the controller may have taken goes
// back only once it is disabled again or the controller is stopped;
// otherwise it stays lent, so that nothing else is ever given that memory.
VOID EndFailedEnable(NVME_CONTROLLER_INFO *Controller, EFI_STATUS Status, const NVME_CQ_ENTRY &Completion) {
  if (!MayHoldBuffer(Controller, Status, Completion) || !EFI_ERROR(Disable(Controller)) ||
      NvmeStopControllerDma(Controller)) {
    ReleaseBuffer(Controller);
  }
}

}  // namespace

EFI_STATUS NvmeGetHmbAttributes(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, VOID *Completion) {
  NVME_COMMAND_REQUEST Request;
  NvmeZeroMem(&Request, sizeof(Request));
  Request.Opcode = NVME_ADMIN_GET_FEATURES;
  Request.Cdw10 = NvmeGetFeaturesCdw10(NVME_FID_HOST_MEMORY_BUFFER, NVME_FEATURES_SEL_CURRENT);
  Request.Timeout = kCommandTimeoutMs;
  return NvmeExecuteAdminCommand(Controller, &Request, Buffer, kAttributesBytes, EfiPciIoOperationBusMasterWrite,
                                 Completion);
}

EFI_STATUS NvmeSetHostMemoryBuffer(NVME_CONTROLLER_INFO *Controller, UINT8 Enable) {
  if (Controller == nullptr || Controller->IdentifyController == nullptr) return EFI_NOT_FOUND;
  const UINT32 Hmpre = NvmeRead32(Controller->IdentifyController, NVME_IDCTRL_HMPRE);
  const UINT32 Hmmin = NvmeRead32(Controller->IdentifyController, NVME_IDCTRL_HMMIN);
  if (Hmpre == 0) return EFI_UNSUPPORTED;

  NVME_COMMAND_REQUEST Request;
  NVME_CQ_ENTRY Completion;
  NvmeZeroMem(&Completion, sizeof(Completion));
  EFI_STATUS Status = EFI_SUCCESS;

  if (Controller->HmbBuffer == 0) {
    if (Enable == 0) return EFI_NOT_READY;
    Status = PrepareBuffer(Controller, BufferPages(Hmpre, Hmmin), &Request);
    if (EFI_ERROR(Status)) {
      ReleaseBuffer(Controller);
      return Status;
    }
  } else {
    // What the controller reports now. Without an answer (no pool, a
    // failed mapping or command) a disable is sent all the same: the
    // buffer must not stay lent for want of a look.
    EFI_STATUS Looked = EFI_OUT_OF_RESOURCES;
    if (VOID *Attributes = NvmeAllocateZeroPool(EfiBootServicesData, kAttributesBytes)) {
      Looked = NvmeGetHmbAttributes(Controller, Attributes, &Completion);
      gBS->FreePool(Attributes);
    }
    const BOOLEAN Known = EFI_ERROR(Looked) ? FALSE : TRUE;
    const UINT8 Enabled = static_cast<UINT8>(Completion.Dw0 & NVME_HMB_EHM);
    if (Enable != 0) {
      if (!Known) return Looked;
      if (Enabled != 0) return EFI_SUCCESS;
      // Asked to enable while the controller no longer uses the buffer it
      // was given (a reset turns the feature off): it gets the same buffer
      // again.
      BuildEnableForHeldBuffer(Controller, &Request);
    } else {
      if (Known && Enabled == 0) return EFI_SUCCESS;
      Status = Disable(Controller);
      if (EFI_ERROR(Status)) return Status;
      ReleaseBuffer(Controller);
      return EFI_SUCCESS;
    }
  }

  NvmeZeroMem(&Completion, sizeof(Completion));
  Status = NvmeExecuteCommand(Controller, &Request, &Completion);
  if (EFI_ERROR(Status)) EndFailedEnable(Controller, Status, Completion);
  return Status;
}

VOID NvmeForgetHostMemoryBuffer(NVME_CONTROLLER_INFO *Controller, BOOLEAN ControllerStopped) {
  if (Controller->HmbBuffer == 0 && Controller->HmbMapping == nullptr) {
    EndLease(Controller);
    return;
  }
  if (ControllerStopped) {
    ReleaseBuffer(Controller);
    return;
  }
  ForgetBuffer(Controller);
  EndLease(Controller);
}

BOOLEAN NvmeStopControllerDma(NVME_CONTROLLER_INFO *Controller) {
  const UINT32 Cc = NvmeReadRegister(Controller, NVME_REG_CC);
  if ((Cc & NVME_CC_EN) != 0) {
    NvmeWaitBeforeClearingEnable(Controller, NvmePollWithStall);
    NvmeWriteRegister(Controller, NVME_REG_CC, Cc & ~NVME_CC_EN);
  }
  const EFI_STATUS Ready =
      NvmeWaitForStatus(Controller, NVME_CSTS_RDY, 0, NvmeReadyTimeoutPolls(Controller), NvmePollWithStall);
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  const EFI_STATUS Master =
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
  // Its queues are gone with the enable: nothing may be sent any more.
  Controller->ControllerState = NVME_CONTROLLER_STATE_FAILED;
  return !EFI_ERROR(Ready) && !EFI_ERROR(Master) ? TRUE : FALSE;
}

VOID EFIAPI NvmeHmbExitNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  while (!NvmeListIsEmpty(&gHmbLeaseList)) {
    NVME_HMB_LEASE *Lease = NVME_RECORD_FROM(gHmbLeaseList.ForwardLink, NVME_HMB_LEASE, Link);
    NvmeListRemove(&Lease->Link);
    NVME_CONTROLLER_INFO *Controller = Lease->Controller;
    if (EFI_ERROR(SendDisable(Lease))) (void)NvmeStopControllerDma(Controller);
    // Nothing may be unmapped or freed now, and the memory is the booting
    // system's from here on: the record just forgets it.
    ForgetBuffer(Controller);
  }
}
