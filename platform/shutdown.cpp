// Normal shutdown of every managed controller before the platform resets,
// so that no drive counts an unsafe shutdown or loses what its cache held.
// The reset is hooked through the reset notification protocol when the
// platform has one, else through the reset event group; the hook lives
// while any Start holds a reference on it.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "efi/protocol/reset_notification.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "platform/managed_controllers.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kCommandTimeoutMs = 1000;
constexpr UINT32 kMicrosecondsPerMs = 1000;
constexpr UINT32 kReadyTimeoutUnitMs = 500;

// Located afresh at every use: the platform may install or remove it at
// any time.
EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotification() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_RESET_NOTIFICATION_PROTOCOL *>(Interface);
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

// How many 1 ms polls the shutdown may take: the controller's RTD3 entry
// latency rounded up to whole milliseconds when it states at least 1 ms,
// otherwise CAP.TO. RTD3E is a 32-bit count of microseconds, so the
// rounding is done without forming a sum that could wrap.
UINT32 ShutdownPolls(const NVME_CONTROLLER_INFO *Controller) {
  if (Controller->IdentifyController != nullptr) {
    const UINT32 Rtd3e = NvmeRead32(Controller->IdentifyController, NVME_IDCTRL_RTD3E);
    if (Rtd3e >= kMicrosecondsPerMs) {
      return Rtd3e / kMicrosecondsPerMs + (Rtd3e % kMicrosecondsPerMs != 0 ? 1 : 0);
    }
  }
  return UINT32{Controller->ReadyTimeout} * kReadyTimeoutUnitMs;
}

VOID ShutDown(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request) {
  (void)NvmeSetHostMemoryBuffer(Controller, 0);
  // The queues go before the shutdown: a controller must not be shut down
  // with I/O queues it may still be fetching from.
  if (EFI_ERROR(DeleteQueue(Controller, Request, NVME_ADMIN_DELETE_IO_SQ))) return;
  if (EFI_ERROR(DeleteQueue(Controller, Request, NVME_ADMIN_DELETE_IO_CQ))) return;
  const UINT32 Cc = NvmeReadRegister(Controller, NVME_REG_CC);
  NvmeWriteRegister(Controller, NVME_REG_CC, NvmeCcWithShn(Cc, NVME_CC_SHN_NORMAL));
  // Running out of the budget is not reported: the reset goes ahead.
  (void)NvmeWaitForStatus(Controller, NVME_CSTS_SHST_MASK, UINT32{NVME_CSTS_SHST_COMPLETE} << NVME_CSTS_SHST_SHIFT,
                          ShutdownPolls(Controller), NvmePollWithStall);
}

}  // namespace

VOID NvmeRegisterResetShutdown(BOOLEAN Add) {
  if (Add) {
    // The count is one byte; a 256th reference is not taken, so that the
    // count can never wrap to 0 with the hook still in place.
    if (gResetNotifyCount == 0xFF) return;
    if (++gResetNotifyCount != 1) return;
    if (EFI_RESET_NOTIFICATION_PROTOCOL *Notification = ResetNotification()) {
      (void)Notification->RegisterResetNotify(Notification, NvmeResetNotify);
      return;
    }
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeShutdownControllers, nullptr,
                                      &RESET_EVENT_GROUP_GUID, &Event))) {
      gResetEvent = Event;
    }
    return;
  }
  if (gResetNotifyCount == 0) return;
  if (--gResetNotifyCount != 0) return;
  if (EFI_RESET_NOTIFICATION_PROTOCOL *Notification = ResetNotification()) {
    (void)Notification->UnregisterResetNotify(Notification, NvmeResetNotify);
    return;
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
  if (Event != nullptr) {
    gBS->CloseEvent(Event);
    gResetEvent = nullptr;
  }
  NvmeForEachManagedController(ShutDown);
}
