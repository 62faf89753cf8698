// Controller release: tells the platform hooks, disables a fully brought-up
// controller, takes the driver's protocols off the controller handle, closes
// Start's two opens and returns the memory of the record. The queue pages
// belong to the controller's DMA buffer set; they are cleared and kept for
// the next Start.
#include "controller/controller.h"
#include "driver/driver.h"
#include "nvme/registers.h"
#include "nvmebus/controller_name_table.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "nvmebus/queue_state.h"
#include "passthru/pass_thru.h"
#include "platform/platform.h"

namespace {

constexpr UINT64 kReleasedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                       EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
constexpr UINTN kPageBytes = 4096;

BOOLEAN OnHandle(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const EFI_GUID *Protocol) {
  return NvmeProtocolOnHandle(Controller, Protocol, This->DriverBindingHandle, Controller);
}

VOID *Opened(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const EFI_GUID *Protocol) {
  return NvmeProtocolInterface(Controller, Protocol, This->DriverBindingHandle, Controller);
}

// Only the hooks Start located are told; nothing is located here.
VOID TellHooks(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, NVME_CONTROLLER_INFO *Record) {
  if (gPasswordSecurityHook != nullptr && OnHandle(This, Controller, &PASSWORD_SECURITY_MARKER_GUID)) {
    gPasswordSecurityHook->Slot1(Record, NVME_PLATFORM_HOOK_MODE);
  }
  if (gControllerStartHook != nullptr && gControllerStartHook->Flag != 0 &&
      OnHandle(This, Controller, &CONTROLLER_START_HOOK_MARKER_GUID)) {
    gControllerStartHook->Slot1(Record, NVME_PLATFORM_HOOK_MODE);
  }
}

// Clears CC.EN and waits up to CAP.TO for CSTS.RDY to drop; a controller
// still ready after that does not stop the release. A controller still
// becoming ready gets its ready time first. TRUE when RDY is 0.
BOOLEAN DisableController(NVME_CONTROLLER_INFO *Record) {
  const UINT32 Cc = NvmeReadRegister(Record, NVME_REG_CC);
  if ((Cc & NVME_CC_EN) != 0) {
    NvmeWaitBeforeClearingEnable(Record, NvmePollWithStall);
    NvmeWriteRegister(Record, NVME_REG_CC, Cc & ~NVME_CC_EN);
  }
  return EFI_ERROR(NvmeWaitForStatus(Record, NVME_CSTS_RDY, 0, NvmeReadyTimeoutPolls(Record), NvmePollWithStall))
             ? FALSE
             : TRUE;
}

VOID UnmapIfSet(EFI_PCI_IO_PROTOCOL *PciIo, VOID *Mapping) {
  if (PciIo != nullptr && Mapping != nullptr) PciIo->Unmap(PciIo, Mapping);
}

VOID ZeroQueuePages(VOID *Buffer, UINT64 Pages) {
  if (Buffer != nullptr) NvmeZeroMem(Buffer, static_cast<UINTN>(Pages) * kPageBytes);
}

VOID FreeIfSet(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}

// ControllerStopped: the controller is disabled and bus mastering is off,
// so no memory it was given can be reached any more.
VOID FreeRecordMemory(NVME_CONTROLLER_INFO *Record, BOOLEAN ControllerStopped) {
  // Recognised by its Identify data, so before that goes.
  NvmeTcgDriveReleased(Record);
  FreeIfSet(Record->IdentifyController);
  if (Record->ActiveNamespaceList != nullptr) {
    gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Record->ActiveNamespaceList),
                   NVME_NAMESPACE_LIST_PAGES);
  }
  EFI_PCI_IO_PROTOCOL *PciIo = Record->PciIo;
  UnmapIfSet(PciIo, Record->AdminSqMapping);
  UnmapIfSet(PciIo, Record->AdminCqMapping);
  UnmapIfSet(PciIo, Record->IoSqMapping);
  UnmapIfSet(PciIo, Record->IoCqMapping);
  // A host memory buffer the controller refused to give back: a stopped
  // controller no longer uses it, so the memory goes back too.
  NvmeForgetHostMemoryBuffer(Record, ControllerStopped);
  ZeroQueuePages(Record->AdminSqBuffer, Record->AdminSqPages);
  ZeroQueuePages(Record->AdminCqBuffer, Record->AdminCqPages);
  ZeroQueuePages(Record->IoSqBuffer, Record->IoSqPages);
  ZeroQueuePages(Record->IoCqBuffer, Record->IoCqPages);
  if (Record->QueueState != nullptr) NvmeZeroMem(Record->QueueState, sizeof(NVME_QUEUE_STATE));
  FreeIfSet(Record->CommandRequest);
  if (NVME_CONTROLLER_NAME_TABLE *Names = Record->ControllerNameTable) {
    FreeIfSet(Names->Entries[0].Language);
    FreeIfSet(Names->Entries[0].UnicodeString);
    gBS->FreePool(Names);
  }
  FreeIfSet(Record->SecurityProtocolList);
  FreeIfSet(Record->TcgDiscovery);
  gBS->FreePool(Record);
}

}  // namespace

EFI_STATUS NvmeReleaseController(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 NVME_CONTROLLER_INFO *Controller) {
  TellHooks(This, ControllerHandle, Controller);
  (void)NvmeSetHostMemoryBuffer(Controller, 0);

  // The record protocol is installed only once bring-up completed; only
  // then is the controller disabled.
  BOOLEAN RecordUninstalled = FALSE;
  BOOLEAN Disabled = FALSE;
  if (OnHandle(This, ControllerHandle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID)) {
    Disabled = DisableController(Controller);
    const EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        ControllerHandle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, static_cast<VOID *>(Controller), nullptr);
    if (EFI_ERROR(Status)) return Status;
    RecordUninstalled = TRUE;
  }

  // A later step that fails keeps the record, and Stop finds a controller
  // through its record protocol: it goes back on the handle, so that a
  // later Stop can finish the release.
  auto KeepForRetry = [&](EFI_STATUS Status) {
    if (RecordUninstalled) {
      (void)gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID,
                                                   static_cast<VOID *>(Controller), nullptr);
    }
    return Status;
  };

  if (VOID *Execute = Opened(This, ControllerHandle, &NVME_EXECUTE_COMMAND_PROTOCOL_GUID)) {
    const EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        ControllerHandle, &NVME_EXECUTE_COMMAND_PROTOCOL_GUID, Execute, nullptr);
    if (EFI_ERROR(Status)) return KeepForRetry(Status);
    if (Execute != &gNvmeSharedExecuteCommand) gBS->FreePool(Execute);
  }

  if (const EFI_STATUS Status = NvmeUninstallPassThru(This, ControllerHandle, Controller); EFI_ERROR(Status)) {
    return KeepForRetry(Status);
  }

  BOOLEAN BusMasterOff = FALSE;
  if (auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Opened(This, ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID))) {
    UINT64 Supported = 0;
    if (!EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported)) &&
        !EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, Supported & kReleasedAttributes,
                                     nullptr))) {
      BusMasterOff = TRUE;
    }
  }

  EFI_STATUS Status =
      gBS->CloseProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle, ControllerHandle);
  if (EFI_ERROR(Status)) return KeepForRetry(Status);
  Status = gBS->CloseProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle,
                              ControllerHandle);
  if (EFI_ERROR(Status)) return KeepForRetry(Status);

  // The one reference a running controller holds, dropped with it.
  NvmeDropResetReference(Controller);
  FreeRecordMemory(Controller, Disabled && BusMasterOff ? TRUE : FALSE);
  return EFI_SUCCESS;
}
