// PCI I/O arrival: every new EFI_PCI_IO_PROTOCOL installation is looked
// at, apart from the driver binding; an NVM Express function whose handle
// carries the PCI device hook has the hook's member 1 called for it. The
// function itself is only read (its configuration header), never driven.
#include "driver/driver.h"
#include "efi/protocol/pci_io.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "platform/platform.h"

namespace {

// Announces one arriving handle when it is an NVMe function with the hook.
VOID AnnounceArrival(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface)) || Interface == nullptr) return;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  UINT8 Header[NVME_PCI_HEADER_BYTES] = {};
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Header), Header))) return;
  if (Header[NVME_PCI_BASE_CLASS_OFFSET] != NVME_PCI_BASE_CLASS_MASS_STORAGE ||
      Header[NVME_PCI_SUB_CLASS_OFFSET] != NVME_PCI_SUB_CLASS_NVM ||
      Header[NVME_PCI_PROG_IF_OFFSET] != NVME_PCI_PROG_IF_NVME) {
    return;
  }
  VOID *Hook = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &PCI_DEVICE_HOOK_PROTOCOL_GUID, &Hook)) || Hook == nullptr) return;
  auto *DeviceHook = static_cast<PCI_DEVICE_HOOK_PROTOCOL *>(Hook);
  DeviceHook->Slot1(DeviceHook, 0);
}

}  // namespace

VOID EFIAPI NvmePciIoArrivalNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // One signal can stand for several installations (those made while the
  // notification could not run): every handle the registration holds is
  // taken, one per call, until it has no more.
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, gPciIoNotifyRegistration, &Size, &Handle))) return;
    if (Size < sizeof(Handle) || Handle == nullptr) return;
    AnnounceArrival(Handle);
  }
}
