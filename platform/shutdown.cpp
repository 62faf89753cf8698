// Normal shutdown of every managed controller before the platform resets,
// so that no drive counts an unsafe shutdown or loses what its cache held.
// The reset is hooked through the reset notification protocol when the
// platform has one, else through the reset event group; the hook lives
// while any running controller holds its one reference on it.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "efi/protocol/reset_notification.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kCommandTimeoutMs = 1000;
constexpr UINT32 kMicrosecondsPerMs = 1000;
constexpr UINT32 kReadyTimeoutUnitMs = 500;
// RTD3E is a typical entry latency, not a limit, and 0 means not reported:
// every controller may take at least this long. A controller that reports
// completion ends the wait at once, so only one that never does pays it.
constexpr UINT32 kShutdownFloorMs = 10000;
// The most of the wait a reported RTD3E can ask for: a hostile FFFFFFFFh
// us (71 minutes) must not hold the reset back for ever.
constexpr UINT32 kRtd3eCapMs = 60000;

// The reset notification protocol now on the platform, or null.
EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotification() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_RESET_NOTIFICATION_PROTOCOL *>(Interface);
}

// A running controller's hold on the shutdown at reset, in
// gResetReferenceList.
struct NVME_RESET_REFERENCE {
  LIST_ENTRY Link;
  NVME_CONTROLLER_INFO *Controller;
};

NVME_RESET_REFERENCE *HeldReference(const NVME_CONTROLLER_INFO *Controller) {
  for (LIST_ENTRY *Link = gResetReferenceList.ForwardLink; Link != &gResetReferenceList; Link = Link->ForwardLink) {
    NVME_RESET_REFERENCE *Reference = NVME_RECORD_FROM(Link, NVME_RESET_REFERENCE, Link);
    if (Reference->Controller == Controller) return Reference;
  }
  return nullptr;
}

// One queue deletion on the admin queue.
EFI_STATUS DeleteQueue(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT8 Opcode) {
  NvmeZeroMem(Request, sizeof(*Request));
  Request->Opcode = Opcode;
  Request->Cdw10 = Controller->IoQueueId;
  Request->AdminQueue = 1;
  Request->QueueId = 0;
  Request->Timeout = kCommandTimeoutMs;
  NVME_CQ_ENTRY Completion;
  NvmeZeroMem(&Completion, sizeof(Completion));
  return NvmeExecuteCommand(Controller, Request, &Completion);
}

// Hooks the shutdown into the reset. The hook that is made is remembered,
// so that the last release undoes that one whatever the platform installs
// in between.
EFI_STATUS RegisterShutdown() {
  if (EFI_RESET_NOTIFICATION_PROTOCOL *Notification = ResetNotification()) {
    const EFI_STATUS Status = Notification->RegisterResetNotify(Notification, NvmeResetNotify);
    if (!EFI_ERROR(Status)) gResetNotification = Notification;
    return Status;
  }
  // TPL_NOTIFY: a reset requested at TPL_CALLBACK must still run it.
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NvmeShutdownControllers, nullptr, &RESET_EVENT_GROUP_GUID, &Event);
  if (!EFI_ERROR(Status)) gResetEvent = Event;
  return Status;
}

}  // namespace

UINT32 NvmeShutdownPolls(const NVME_CONTROLLER_INFO *Controller) {
  UINT32 Polls = kShutdownFloorMs;
  const UINT32 ReadyTimeoutMs = UINT32{Controller->ReadyTimeout} * kReadyTimeoutUnitMs;
  if (ReadyTimeoutMs > Polls) Polls = ReadyTimeoutMs;
  if (Controller->IdentifyController != nullptr) {
    const UINT32 Rtd3e = NvmeRead32(Controller->IdentifyController, NVME_IDCTRL_RTD3E);
    // Rounded up without forming a sum that could wrap.
    UINT32 Rtd3eMs = Rtd3e / kMicrosecondsPerMs + (Rtd3e % kMicrosecondsPerMs != 0 ? 1 : 0);
    if (Rtd3eMs > kRtd3eCapMs) Rtd3eMs = kRtd3eCapMs;
    if (Rtd3eMs > Polls) Polls = Rtd3eMs;
  }
  return Polls;
}

VOID NvmeShutDownController(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request) {
  (void)NvmeSetHostMemoryBuffer(Controller, 0);
  // The queues go first when they can: a controller should not be shut
  // down with I/O queues it may still fetch from. A deletion that fails,
  // or cannot be sent because the reset interrupts a command of ours in
  // flight, does not keep the controller from its shutdown.
  if (!EFI_ERROR(DeleteQueue(Controller, Request, NVME_ADMIN_DELETE_IO_SQ))) {
    (void)DeleteQueue(Controller, Request, NVME_ADMIN_DELETE_IO_CQ);
  }
  const UINT32 Cc = NvmeReadRegister(Controller, NVME_REG_CC);
  // A disabled controller holds nothing a shutdown could save.
  if ((Cc & NVME_CC_EN) == 0) return;
  NvmeWriteRegister(Controller, NVME_REG_CC, NvmeCcWithShn(Cc, NVME_CC_SHN_NORMAL));
  // Running out of the budget is not reported: the reset goes ahead.
  (void)NvmeWaitForStatus(Controller, NVME_CSTS_SHST_MASK, UINT32{NVME_CSTS_SHST_COMPLETE} << NVME_CSTS_SHST_SHIFT,
                          NvmeShutdownPolls(Controller), NvmePollWithStall);
}

VOID NvmeTakeResetReference(NVME_CONTROLLER_INFO *Controller) {
  if (HeldReference(Controller) != nullptr) return;
  // The count is one byte; a 256th controller takes no reference, so that
  // the count can never wrap to 0 with the hook still in place.
  if (gResetNotifyCount == 0xFF) return;
  auto *Reference =
      static_cast<NVME_RESET_REFERENCE *>(NvmeAllocateZeroPool(EfiBootServicesData, sizeof(NVME_RESET_REFERENCE)));
  if (Reference == nullptr) return;
  if (gResetNotifyCount == 0 && EFI_ERROR(RegisterShutdown())) {
    gBS->FreePool(Reference);
    return;
  }
  ++gResetNotifyCount;
  Reference->Controller = Controller;
  NvmeListInsertTail(&gResetReferenceList, &Reference->Link);
}

VOID NvmeDropResetReference(NVME_CONTROLLER_INFO *Controller) {
  NVME_RESET_REFERENCE *Reference = HeldReference(Controller);
  if (Reference == nullptr) return;
  NvmeListRemove(&Reference->Link);
  gBS->FreePool(Reference);
  if (gResetNotifyCount == 0 || --gResetNotifyCount != 0) return;
  if (EFI_RESET_NOTIFICATION_PROTOCOL *Registered = gResetNotification) {
    gResetNotification = nullptr;
    // Only the instance registered with is told, and only while it is
    // still the platform's: one that went took its registrations along.
    if (ResetNotification() == Registered) (void)Registered->UnregisterResetNotify(Registered, NvmeResetNotify);
  }
  if (gResetEvent != nullptr) {
    gBS->CloseEvent(gResetEvent);
    gResetEvent = nullptr;
  }
}

VOID EFIAPI NvmeResetNotify(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  (void)ResetType;
  (void)ResetStatus;
  (void)DataSize;
  (void)ResetData;
  NvmeShutdownControllers(nullptr, nullptr);
}

VOID EFIAPI NvmeShutdownControllers(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  (void)Event;
  // The controllers holding a reference are every running one; their list
  // is walked as it is, so that the reset asks no memory service (one that
  // failed would otherwise cost every controller its shutdown).
  NVME_COMMAND_REQUEST Request;
  for (LIST_ENTRY *Link = gResetReferenceList.ForwardLink; Link != &gResetReferenceList; Link = Link->ForwardLink) {
    NvmeShutDownController(NVME_RECORD_FROM(Link, NVME_RESET_REFERENCE, Link)->Controller, &Request);
  }
}
