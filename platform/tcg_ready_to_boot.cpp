// The driver's own ready-to-boot TCG actions: one event for the whole
// driver, armed by the first Start whose controller no security hook took,
// that freezes the ATA password state and blocks the TCG SID authority of
// the controllers the driver manages. A boot manager signals ready to boot
// again before each boot option and may connect controllers in between
// (when an option failed), so the event stays open and every signal serves
// the controllers that have not had the actions yet; none gets them twice.
#include "efi/event_groups.h"
#include "nvmebus/globals.h"
#include "namespace/namespace.h"
#include "platform/managed_controllers.h"
#include "platform/platform.h"

namespace {

// A controller still waiting for its actions: one that can take them, that
// no security hook took and that has not had them this boot.
BOOLEAN Waiting(const NVME_CONTROLLER_INFO *Controller) {
  return Controller != nullptr && NvmeStorageSecuritySupported(Controller) &&
         !NvmeTcgDriveHas(Controller, NVME_TCG_DRIVE_HOOK_TOOK) &&
         !NvmeTcgDriveHas(Controller, NVME_TCG_DRIVE_READY_TO_BOOT_ACTIONS);
}

}  // namespace

EFI_STATUS NvmeTcgArmReadyToBoot(VOID) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeTcgReadyToBootNotify, nullptr,
                                         &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EFI_ERROR(Status)) return Status;
  gTcgReadyToBootEvent = Event;
  return EFI_SUCCESS;
}

VOID EFIAPI NvmeTcgReadyToBootNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  NvmeManagedControllers Controllers;
  BOOLEAN AnyWaiting = FALSE;
  for (UINTN Index = 0; Index < Controllers.Count() && !AnyWaiting; ++Index) {
    AnyWaiting = Waiting(Controllers.At(Index));
  }
  // The platform's TPM support is asked only when there is work to do.
  if (!AnyWaiting) return;

  const BOOLEAN AllowBlockSid = NvmeTpmServFlagsAllowBlockSid();
  for (UINTN Index = 0; Index < Controllers.Count(); ++Index) {
    NVME_CONTROLLER_INFO *Controller = Controllers.At(Index);
    if (!Waiting(Controller)) continue;
    // Marked first: whatever the actions meet, they are not repeated.
    NvmeTcgDriveSet(Controller, NVME_TCG_DRIVE_READY_TO_BOOT_ACTIONS, TRUE);
    NvmeTcgReadyToBootActions(Controller, AllowBlockSid);
  }
}
