// The host memory buffer: one physically contiguous piece of boot memory
// lent to a controller that asks for one, described by a one-entry
// descriptor list in the page in front of it, and taken back at
// ExitBootServices or legacy boot, at teardown and before a reset.
//
// Allocation layout: page 0 holds the descriptor list (BADD, BSIZE, one
// 16-byte entry), pages 1 to Count the buffer itself. The whole allocation
// is mapped as one bus-master common buffer.
#include "controller/controller.h"
#include "efi/event_groups.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "platform/managed_controllers.h"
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

// Returns the held mapping first, then the pages, and forgets both.
VOID ReleaseBuffer(NVME_CONTROLLER_INFO *Controller) {
  if (Controller->HmbMapping != nullptr) {
    Controller->PciIo->Unmap(Controller->PciIo, Controller->HmbMapping);
    Controller->HmbMapping = nullptr;
  }
  if (Controller->HmbBuffer != 0) {
    gBS->FreePages(Controller->HmbBuffer, static_cast<UINTN>(Controller->HmbPages));
    Controller->HmbBuffer = 0;
  }
  Controller->HmbPages = 0;
}

// Allocates and maps Count + 1 pages and writes the descriptor list; the
// enable command goes to Request. On failure what was taken is kept in the
// record for the caller's cleanup.
EFI_STATUS PrepareBuffer(NVME_CONTROLLER_INFO *Controller, UINT32 Count, NVME_COMMAND_REQUEST *Request) {
  const UINT64 Pages = UINT64{Count} + 1;
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, static_cast<UINTN>(Pages), &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Controller->HmbBuffer = Buffer;
  Controller->HmbPages = Pages;
  const UINTN Bytes = static_cast<UINTN>(Pages * kPageBytes);
  UINTN Mapped = Bytes;
  EFI_PHYSICAL_ADDRESS ListAddress = 0;
  VOID *Mapping = nullptr;
  EFI_STATUS Status = Controller->PciIo->Map(Controller->PciIo, EfiPciIoOperationBusMasterCommonBuffer,
                                             reinterpret_cast<VOID *>(Buffer), &Mapped, &ListAddress, &Mapping);
  if (EFI_ERROR(Status)) return Status;
  Controller->HmbMapping = Mapping;
  // The controller is told it owns every page: a shorter mapping would
  // hand it memory it cannot reach.
  if (Mapped < Bytes) return EFI_OUT_OF_RESOURCES;

  auto *Descriptor = reinterpret_cast<HMB_DESCRIPTOR *>(Buffer);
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

// One notification at TPL_NOTIFY for an event group, made only while its
// global is still empty; the status is not needed (a missing event just
// means that moment will not disable the buffers).
VOID CreateExitEventOnce(EFI_EVENT *Global, const EFI_GUID *Group) {
  if (*Global != nullptr) return;
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NvmeHmbExitNotify, nullptr, Group, &Event))) {
    *Global = Event;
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
    VOID *Attributes = NvmeAllocateZeroPool(EfiBootServicesData, kAttributesBytes);
    if (Attributes == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = NvmeGetHmbAttributes(Controller, Attributes, &Completion);
    const UINT8 *Words = static_cast<const UINT8 *>(Attributes);
    const UINT8 Enabled = static_cast<UINT8>(Completion.Dw0 & NVME_HMB_EHM);
    if (!EFI_ERROR(Status) && Enable == 0 && Enabled != 0) {
      // The disable names the buffer exactly as the controller reports it.
      BuildSetFeatures(&Request, 0, NvmeRead32(Words, 0), NvmeRead32(Words, 4), NvmeRead32(Words, 8),
                       NvmeRead32(Words, 12));
    }
    gBS->FreePool(Attributes);
    if (EFI_ERROR(Status)) return Status;
    if (Enabled == (Enable != 0 ? 1 : 0)) return EFI_SUCCESS;
    // Asked to enable while the controller no longer uses the buffer it
    // was given (a reset turns the feature off): it gets the same buffer
    // again.
    if (Enable != 0) BuildEnableForHeldBuffer(Controller, &Request);
  }

  NvmeZeroMem(&Completion, sizeof(Completion));
  Status = NvmeExecuteCommand(Controller, &Request, &Completion);
  if (Enable != 0) {
    if (EFI_ERROR(Status)) {
      ReleaseBuffer(Controller);
      return Status;
    }
    CreateExitEventOnce(&gHmbExitBootServicesEvent, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    CreateExitEventOnce(&gHmbLegacyBootEvent, &EFI_EVENT_LEGACY_BOOT_GUID);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  ReleaseBuffer(Controller);
  return EFI_SUCCESS;
}

VOID EFIAPI NvmeHmbExitNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  {
    NvmeManagedControllers Controllers;
    for (UINTN Index = 0; Index < Controllers.Count(); ++Index) {
      if (NVME_CONTROLLER_INFO *Controller = Controllers.At(Index)) (void)NvmeSetHostMemoryBuffer(Controller, 0);
    }
  }
  gBS->CloseEvent(Event);
}
