// What the boot-time security work did to each drive during this boot.
// A controller record lasts one connection; a drive disconnected and
// connected again gets a new one, yet it is the same drive, still reset,
// frozen and blocked from the first time. So the driver keeps one entry per
// drive for the whole boot, recognised by its controller handle together
// with the serial and model numbers of its Identify Controller data (a
// different drive behind the same handle is a new drive; two drives that
// report the same numbers are still told apart by their handles).
//
// Entries are made only when there is something to remember. What holds
// for one connection only is forgotten when the controller is released: a
// hook took the controller, and the ready-to-boot actions were given (a
// reconnect resets the controller, which may count as the hardware reset
// that ends a Block SID; the next signal looks at the drive's state again
// and sends only what that state calls for). An entry left with nothing to
// remember goes with it; the memory-overwrite reset stays for the boot:
// the driver cannot be unloaded, and after ExitBootServices the memory is
// the operating system's.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/memory.h"
#include "platform/platform.h"

namespace {

NVME_TCG_BOOT_DRIVE *DriveFromLink(LIST_ENTRY *Link) {
  return NVME_RECORD_FROM(Link, NVME_TCG_BOOT_DRIVE, Link);
}

BOOLEAN SameDrive(const NVME_TCG_BOOT_DRIVE *Drive, const NVME_CONTROLLER_INFO *Controller) {
  if (Drive->ControllerHandle != Controller->ControllerHandle) return FALSE;
  const UINT8 *Identity = Controller->IdentifyController + NVME_IDCTRL_SN;
  for (UINTN Index = 0; Index < NVME_TCG_DRIVE_IDENTITY_BYTES; ++Index) {
    if (Drive->Identity[Index] != Identity[Index]) return FALSE;
  }
  return TRUE;
}

NVME_TCG_BOOT_DRIVE *FindDrive(const NVME_CONTROLLER_INFO *Controller) {
  if (Controller == nullptr || Controller->IdentifyController == nullptr) return nullptr;
  for (LIST_ENTRY *Link = gTcgBootDriveList.ForwardLink; Link != &gTcgBootDriveList; Link = Link->ForwardLink) {
    NVME_TCG_BOOT_DRIVE *Drive = DriveFromLink(Link);
    if (SameDrive(Drive, Controller)) return Drive;
  }
  return nullptr;
}

}  // namespace

BOOLEAN NvmeTcgDriveHas(const NVME_CONTROLLER_INFO *Controller, UINT8 Flag) {
  const NVME_TCG_BOOT_DRIVE *Drive = FindDrive(Controller);
  return Drive != nullptr && (Drive->Flags & Flag) != 0 ? TRUE : FALSE;
}

VOID NvmeTcgDriveSet(const NVME_CONTROLLER_INFO *Controller, UINT8 Flag, BOOLEAN Set) {
  NVME_TCG_BOOT_DRIVE *Drive = FindDrive(Controller);
  if (Drive == nullptr) {
    // A flag that is clear needs no entry.
    if (!Set || Controller == nullptr || Controller->IdentifyController == nullptr) return;
    Drive = static_cast<NVME_TCG_BOOT_DRIVE *>(NvmeAllocateZeroPool(EfiBootServicesData, sizeof(*Drive)));
    if (Drive == nullptr) return;
    Drive->ControllerHandle = Controller->ControllerHandle;
    NvmeCopyMem(Drive->Identity, Controller->IdentifyController + NVME_IDCTRL_SN, NVME_TCG_DRIVE_IDENTITY_BYTES);
    NvmeListInsertTail(&gTcgBootDriveList, &Drive->Link);
  }
  Drive->Flags = static_cast<UINT8>(Set ? (Drive->Flags | Flag) : (Drive->Flags & ~Flag));
}

VOID NvmeTcgDriveReleased(const NVME_CONTROLLER_INFO *Controller) {
  NVME_TCG_BOOT_DRIVE *Drive = FindDrive(Controller);
  if (Drive == nullptr) return;
  Drive->Flags = static_cast<UINT8>(Drive->Flags & ~(NVME_TCG_DRIVE_HOOK_TOOK | NVME_TCG_DRIVE_READY_TO_BOOT_ACTIONS));
  if (Drive->Flags != 0) return;
  NvmeListRemove(&Drive->Link);
  gBS->FreePool(Drive);
}
