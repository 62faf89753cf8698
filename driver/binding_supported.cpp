// Supported: is this handle an NVM Express PCI function the driver can run,
// or, for a controller it already runs, is the namespace asked for new?
// It allocates nothing and leaves nothing open.
#include "driver/driver.h"
#include "nvme/pci_class_code.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/protocol_lookup.h"
#include "nvmebus/namespace_list.h"

namespace {

// Opens Protocol BY_DRIVER only to learn whether the controller can be
// taken, closing it again at once. EFI_ALREADY_STARTED (this driver holds
// it) goes on without a close; every other status is the answer. A refused
// close is the answer too, but the close is asked for once more: the open
// must not stay behind, or the controller would be held by this driver
// without being run by it, and closed to every other driver.
EFI_STATUS ProbeByDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const EFI_GUID *Protocol,
                         VOID **Interface) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, Protocol, Interface, This->DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  return NvmeCloseControllerOpen(This, Controller, Protocol);
}

// For a controller already driven: EFI_ALREADY_STARTED when NamespaceId has
// a record, EFI_SUCCESS when it is new.
EFI_STATUS NamespaceIsNew(const NVME_CONTROLLER_INFO *Record, UINT32 NamespaceId) {
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Record)) {
    if (Namespace->NamespaceId == NamespaceId) return EFI_ALREADY_STARTED;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI NvmeBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath != nullptr) {
    if (!NvmeIsNamespaceNode(RemainingDevicePath)) return EFI_UNSUPPORTED;
    const VOID *Record =
        NvmeProtocolInterface(Controller, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
    if (Record != nullptr) {
      return NamespaceIsNew(static_cast<const NVME_CONTROLLER_INFO *>(Record),
                            NvmeNamespaceNodeId(RemainingDevicePath));
    }
  }

  VOID *Interface = nullptr;
  EFI_STATUS Status = ProbeByDriver(This, Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;

  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Interface = nullptr;
  Status = ProbeByDriver(This, Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  if (PciIo == nullptr) return EFI_UNSUPPORTED;

  UINT8 Header[NVME_PCI_HEADER_BYTES];
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Header), Header))) return EFI_UNSUPPORTED;
  if (Header[NVME_PCI_BASE_CLASS_OFFSET] != NVME_PCI_BASE_CLASS_MASS_STORAGE ||
      Header[NVME_PCI_SUB_CLASS_OFFSET] != NVME_PCI_SUB_CLASS_NVM ||
      Header[NVME_PCI_PROG_IF_OFFSET] != NVME_PCI_PROG_IF_NVME) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
