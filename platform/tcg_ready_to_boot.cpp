// The driver's own ready-to-boot TCG actions: one event for the whole
// driver, armed by the first Start whose controller no security hook took,
// that freezes the ATA password state and blocks the TCG SID authority of
// every controller the driver manages, once.
#include "efi/event_groups.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "platform/platform.h"

EFI_STATUS NvmeTcgArmReadyToBoot(VOID) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeTcgReadyToBootNotify, nullptr,
                                         &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EFI_ERROR(Status)) return Status;
  gTcgReadyToBootEvent = Event;
  return EFI_SUCCESS;
}

VOID EFIAPI NvmeTcgReadyToBootNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, nullptr, &Count,
                                              &Handles);
  // Nothing to do yet: the event stays open.
  if (EFI_ERROR(Status) || Handles == nullptr) return;
  if (Count == 0) {
    gBS->FreePool(Handles);
    return;
  }

  const BOOLEAN AllowBlockSid = NvmeTpmServFlagsAllowBlockSid();
  for (UINTN Index = 0; Index < Count; ++Index) {
    VOID *Record = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[Index], &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &Record)) &&
        Record != nullptr) {
      NvmeTcgReadyToBootActions(static_cast<NVME_CONTROLLER_INFO *>(Record), AllowBlockSid);
    }
  }
  gBS->FreePool(Handles);
  gBS->CloseEvent(Event);
}
