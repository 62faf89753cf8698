// Driver set-up, run once from the entry point: the runtime memory of the
// SMM handoff, the binding and component names on a handle of their own,
// the driver-wide notifications, and the pending memory-overwrite request.
//
// A failed set-up undoes everything it did before returning the failing
// status: the firmware unloads an image whose entry point fails, so nothing
// may be left installed or registered that points into it, and no memory
// may be left behind.
#include "controller/controller.h"
#include "driver/driver.h"
#include "efi/event_groups.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/smm_handoff.h"

namespace {

constexpr CHAR16 kMorVariableName[] = u"MemoryOverwriteRequestControl";

// What set-up has taken so far, for the undo.
struct InitializeProgress {
  BOOLEAN BindingInstalled;
};

VOID FreePoolGlobal(VOID **Global) {
  if (*Global != nullptr) {
    gBS->FreePool(*Global);
    *Global = nullptr;
  }
}

VOID UndoInitialize(const InitializeProgress &Progress) {
  if (Progress.BindingInstalled) {
    gBS->UninstallMultipleProtocolInterfaces(gNvmeDriverBinding.DriverBindingHandle,
                                             &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                             static_cast<VOID *>(&gNvmeDriverBinding),
                                             &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                             static_cast<VOID *>(&gNvmeComponentName2), nullptr);
    gNvmeDriverBinding.DriverBindingHandle = nullptr;
  }
  if (gSmmReservedPage != 0) {
    gBS->FreePages(gSmmReservedPage, 1);
    gSmmReservedPage = 0;
  }
  FreePoolGlobal(&gMediaRuntimeCopy);
  FreePoolGlobal(&gIdentifyRuntimeCopy);
  FreePoolGlobal(&gSmmCommBuffer);
}

EFI_STATUS AllocateHandoffMemory() {
  EFI_STATUS Status = gBS->AllocatePool(EfiRuntimeServicesData, SMM_HANDOFF_COMM_BUFFER_SIZE, &gSmmCommBuffer);
  if (EFI_ERROR(Status)) {
    gSmmCommBuffer = nullptr;
    return Status;
  }
  Status = gBS->AllocatePool(EfiRuntimeServicesData, SMM_HANDOFF_IDENTIFY_COPY_SIZE, &gIdentifyRuntimeCopy);
  if (EFI_ERROR(Status)) {
    gIdentifyRuntimeCopy = nullptr;
    return Status;
  }
  Status = gBS->AllocatePool(EfiRuntimeServicesData, SMM_HANDOFF_MEDIA_COPY_SIZE, &gMediaRuntimeCopy);
  if (EFI_ERROR(Status)) {
    gMediaRuntimeCopy = nullptr;
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Page = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &Page);
  if (EFI_ERROR(Status)) return Status;
  gSmmReservedPage = Page;
  return EFI_SUCCESS;
}

EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle) {
  gNvmeDriverBinding.DriverBindingHandle = nullptr;
  gNvmeDriverBinding.ImageHandle = ImageHandle;
  // A null handle makes the firmware create a new one (not the image
  // handle) and write it into DriverBindingHandle.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &gNvmeDriverBinding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
      static_cast<VOID *>(&gNvmeDriverBinding), &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
      static_cast<VOID *>(&gNvmeComponentName2), nullptr);
  if (EFI_ERROR(Status)) gNvmeDriverBinding.DriverBindingHandle = nullptr;
  return Status;
}

// One byte of "MemoryOverwriteRequestControl" into gMorControl. Absent,
// unreadable or longer than one byte: gMorControl keeps its load value
// 0FEh, whose bit 0 (the overwrite request) is clear.
VOID ReadMemoryOverwriteRequest() {
  UINTN DataSize = sizeof(gMorControl);
  gRT->GetVariable(kMorVariableName, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &DataSize, &gMorControl);
}

}  // namespace

EFI_STATUS EFIAPI NvmeDriverInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;  // the entry point has already kept its tables
  InitializeProgress Progress = {FALSE};

  EFI_STATUS Status = AllocateHandoffMemory();
  if (EFI_ERROR(Status)) {
    UndoInitialize(Progress);
    return Status;
  }

  Status = InstallBindingAndNames(ImageHandle);
  if (EFI_ERROR(Status)) {
    UndoInitialize(Progress);
    return Status;
  }
  Progress.BindingInstalled = TRUE;

  // The End-of-DXE notification builds the DMA buffer set of every NVMe
  // function present then; it closes its own event when it has run.
  EFI_EVENT EndOfDxeEvent = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeEndOfDxeNotify, nullptr,
                              &EFI_END_OF_DXE_EVENT_GROUP_GUID, &EndOfDxeEvent);
  if (EFI_ERROR(Status)) {
    UndoInitialize(Progress);
    return Status;
  }

  ReadMemoryOverwriteRequest();
  return Status;
}
