// PCI I/O arrival: every new EFI_PCI_IO_PROTOCOL installation is looked
// at, apart from the driver binding; an NVM Express function whose handle
// carries the PCI device hook has the hook's member 1 called for it. The
// function itself is only read (its configuration header), never driven.
//
// The PCI I/O notification runs inside the PCI I/O installation when that
// comes at a lower TPL, before a platform component can put its hook on
// the new handle. An NVMe function that arrives without the hook is kept
// in gPciArrivalsAwaitingHook, and the hook's own installation on it
// (seen by a second notification) gets the call then: each arriving
// function's hook is called once, whichever came first.
#include "driver/driver.h"
#include "efi/protocol/pci_io.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "platform/platform.h"

namespace {

// An NVMe function that arrived with no PCI device hook on its handle.
struct NVME_PCI_ARRIVAL {
  LIST_ENTRY Link;  // in gPciArrivalsAwaitingHook
  EFI_HANDLE Handle;
};

// TRUE when Handle carries a PCI I/O whose configuration header gives the
// NVM Express class code.
BOOLEAN IsNvmeFunction(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface)) || Interface == nullptr) {
    return FALSE;
  }
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  UINT8 Header[NVME_PCI_HEADER_BYTES] = {};
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Header), Header))) return FALSE;
  return Header[NVME_PCI_BASE_CLASS_OFFSET] == NVME_PCI_BASE_CLASS_MASS_STORAGE &&
                 Header[NVME_PCI_SUB_CLASS_OFFSET] == NVME_PCI_SUB_CLASS_NVM &&
                 Header[NVME_PCI_PROG_IF_OFFSET] == NVME_PCI_PROG_IF_NVME
             ? TRUE
             : FALSE;
}

PCI_DEVICE_HOOK_PROTOCOL *HookOn(EFI_HANDLE Handle) {
  VOID *Hook = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &PCI_DEVICE_HOOK_PROTOCOL_GUID, &Hook))) return nullptr;
  return static_cast<PCI_DEVICE_HOOK_PROTOCOL *>(Hook);
}

NVME_PCI_ARRIVAL *FindAwaiting(EFI_HANDLE Handle) {
  for (LIST_ENTRY *Entry = gPciArrivalsAwaitingHook.ForwardLink; Entry != &gPciArrivalsAwaitingHook;
       Entry = Entry->ForwardLink) {
    NVME_PCI_ARRIVAL *Arrival = NVME_RECORD_FROM(Entry, NVME_PCI_ARRIVAL, Link);
    if (Arrival->Handle == Handle) return Arrival;
  }
  return nullptr;
}

// Keeps Handle until its hook arrives; once only. Without the pool for it
// the function is not kept, and a hook that comes later is not called.
VOID AwaitHook(EFI_HANDLE Handle) {
  if (FindAwaiting(Handle) != nullptr) return;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_PCI_ARRIVAL), &Buffer))) return;
  auto *Arrival = static_cast<NVME_PCI_ARRIVAL *>(Buffer);
  Arrival->Handle = Handle;
  NvmeListInsertTail(&gPciArrivalsAwaitingHook, &Arrival->Link);
}

// Announces one arriving handle when it is an NVMe function: at once when
// the hook is there, else when it comes.
VOID AnnounceArrival(EFI_HANDLE Handle) {
  if (!IsNvmeFunction(Handle)) return;
  PCI_DEVICE_HOOK_PROTOCOL *Hook = HookOn(Handle);
  if (Hook == nullptr) {
    AwaitHook(Handle);
    return;
  }
  Hook->Slot1(Hook, 0);
}

// The next new handle of a protocol notification's registration; null when
// it has no more.
EFI_HANDLE NextNewHandle(VOID *Registration) {
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Handle))) return nullptr;
  return Size < sizeof(Handle) ? nullptr : Handle;
}

}  // namespace

VOID EFIAPI NvmePciIoArrivalNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // One signal can stand for several installations (those made while the
  // notification could not run): every handle the registration holds is
  // taken, one per call, until it has no more.
  for (EFI_HANDLE Handle = NextNewHandle(gPciIoNotifyRegistration); Handle != nullptr;
       Handle = NextNewHandle(gPciIoNotifyRegistration)) {
    AnnounceArrival(Handle);
  }
}

VOID EFIAPI NvmePciDeviceHookNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  for (EFI_HANDLE Handle = NextNewHandle(gPciHookNotifyRegistration); Handle != nullptr;
       Handle = NextNewHandle(gPciHookNotifyRegistration)) {
    NVME_PCI_ARRIVAL *Arrival = FindAwaiting(Handle);
    if (Arrival == nullptr) continue;
    NvmeListRemove(&Arrival->Link);
    gBS->FreePool(Arrival);
    // The function may have gone since it arrived.
    if (!IsNvmeFunction(Handle)) continue;
    if (PCI_DEVICE_HOOK_PROTOCOL *Hook = HookOn(Handle)) Hook->Slot1(Hook, 0);
  }
}
