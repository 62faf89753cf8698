// Driver set-up, run once from the entry point: the runtime memory of the
// SMM handoff, the handoff notification, the binding and component names
// on a handle of their own, the driver-wide notifications, and the pending
// memory-overwrite request. The handoff memory stays after set-up: the
// ready-to-boot notification releases it.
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
#include "platform/platform.h"

namespace {

constexpr CHAR16 kMorVariableName[] = u"MemoryOverwriteRequestControl";

// What set-up has created so far, as a table of undo steps: each step that
// creates something records how to take it back, and when set-up returns
// without Keep() the table is undone in reverse order. A new step (another
// notification, say) records its own undo and needs no undo code of its
// own at the failure paths.
class SetUpUndo {
 public:
  using UndoFunction = VOID (*)(VOID *Object);

  SetUpUndo() = default;
  SetUpUndo(const SetUpUndo &) = delete;
  SetUpUndo &operator=(const SetUpUndo &) = delete;
  ~SetUpUndo() {
    while (Count > 0) {
      --Count;
      Steps[Count].Undo(Steps[Count].Object);
    }
  }

  // Records one undo step. Set-up records a fixed handful of steps, well
  // inside the table.
  VOID Record(UndoFunction Undo, VOID *Object) {
    if (Count < kCapacity) Steps[Count++] = {Undo, Object};
  }
  // Set-up succeeded: nothing is undone.
  VOID Keep() { Count = 0; }

 private:
  struct Step {
    UndoFunction Undo;
    VOID *Object;
  };
  static constexpr UINTN kCapacity = 16;
  Step Steps[kCapacity] = {};
  UINTN Count = 0;
};

// Undo steps. Object is the global that holds what was made, or the event.
VOID FreePoolGlobal(VOID *Object) {
  VOID **Global = static_cast<VOID **>(Object);
  gBS->FreePool(*Global);
  *Global = nullptr;
}

VOID FreeReservedPage(VOID *) {
  gBS->FreePages(gSmmReservedPage, 1);
  gSmmReservedPage = 0;
}

VOID UninstallBindingAndNames(VOID *) {
  gBS->UninstallMultipleProtocolInterfaces(gNvmeDriverBinding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                           static_cast<VOID *>(&gNvmeDriverBinding),
                                           &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                           static_cast<VOID *>(&gNvmeComponentName2), nullptr);
  gNvmeDriverBinding.DriverBindingHandle = nullptr;
}

VOID CloseNotifyEvent(VOID *Event) { gBS->CloseEvent(static_cast<EFI_EVENT>(Event)); }

// The PCI I/O arrival notification is kept in two globals: both go with it.
VOID ForgetPciIoNotification(VOID *Event) {
  CloseNotifyEvent(Event);
  gPciIoNotifyEvent = nullptr;
  gPciIoNotifyRegistration = nullptr;
}

VOID ForgetPciHookNotification(VOID *Event) {
  CloseNotifyEvent(Event);
  gPciHookNotifyEvent = nullptr;
  gPciHookNotifyRegistration = nullptr;
}

// One runtime pool of the SMM handoff into its global.
EFI_STATUS AllocateHandoffPool(UINTN Size, VOID **Global, SetUpUndo &Undo) {
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiRuntimeServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  *Global = Buffer;
  Undo.Record(FreePoolGlobal, Global);
  return EFI_SUCCESS;
}

EFI_STATUS AllocateHandoffMemory(SetUpUndo &Undo) {
  EFI_STATUS Status = AllocateHandoffPool(SMM_HANDOFF_COMM_BUFFER_SIZE, &gSmmCommBuffer, Undo);
  if (EFI_ERROR(Status)) return Status;
  Status = AllocateHandoffPool(SMM_HANDOFF_IDENTIFY_COPY_SIZE, &gIdentifyRuntimeCopy, Undo);
  if (EFI_ERROR(Status)) return Status;
  Status = AllocateHandoffPool(SMM_HANDOFF_MEDIA_COPY_SIZE, &gMediaRuntimeCopy, Undo);
  if (EFI_ERROR(Status)) return Status;
  EFI_PHYSICAL_ADDRESS Page = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &Page);
  if (EFI_ERROR(Status)) return Status;
  gSmmReservedPage = Page;
  Undo.Record(FreeReservedPage, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle, SetUpUndo &Undo) {
  gNvmeDriverBinding.DriverBindingHandle = nullptr;
  gNvmeDriverBinding.ImageHandle = ImageHandle;
  // A null handle makes the firmware create a new one (not the image
  // handle) and write it into DriverBindingHandle.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &gNvmeDriverBinding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
      static_cast<VOID *>(&gNvmeDriverBinding), &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
      static_cast<VOID *>(&gNvmeComponentName2), nullptr);
  if (EFI_ERROR(Status)) {
    gNvmeDriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  Undo.Record(UninstallBindingAndNames, nullptr);
  return EFI_SUCCESS;
}

// A notification of an event group at TPL_CALLBACK. The event is not kept:
// its notify function closes it when it has run.
EFI_STATUS CreateGroupNotification(EFI_EVENT_NOTIFY Notify, const EFI_GUID *Group, SetUpUndo &Undo) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, Group, &Event);
  if (EFI_ERROR(Status)) return Status;
  Undo.Record(CloseNotifyEvent, Event);
  return EFI_SUCCESS;
}

// A notification of the installations of Protocol at TPL_CALLBACK. The
// event goes into *Event and the registration key into *Registration when
// they are given; a notification that keeps neither closes its own event.
// Forget undoes it (given the event): closing the event ends the
// registration with it, and a kept notification also clears its globals.
EFI_STATUS CreateProtocolNotification(EFI_EVENT_NOTIFY Notify, const EFI_GUID *Protocol, EFI_EVENT *Event,
                                      VOID **Registration, SetUpUndo::UndoFunction Forget, SetUpUndo &Undo) {
  EFI_EVENT Created = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &Created);
  if (EFI_ERROR(Status)) return Status;
  VOID *Key = nullptr;
  Status = gBS->RegisterProtocolNotify(Protocol, Created, &Key);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Created);
    return Status;
  }
  if (Event != nullptr) *Event = Created;
  if (Registration != nullptr) *Registration = Key;
  Undo.Record(Forget, Created);
  return EFI_SUCCESS;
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
  SetUpUndo Undo;

  EFI_STATUS Status = AllocateHandoffMemory(Undo);
  if (EFI_ERROR(Status)) return Status;

  // The handoff trigger's installation starts the SMM handoff; the notify
  // function closes its event after its one run.
  Status = CreateProtocolNotification(NvmeSmmHandoffNotify, &HANDOFF_TRIGGER_PROTOCOL_GUID, nullptr, nullptr,
                                      CloseNotifyEvent, Undo);
  if (EFI_ERROR(Status)) return Status;

  Status = InstallBindingAndNames(ImageHandle, Undo);
  if (EFI_ERROR(Status)) return Status;

  // Ready to boot advances the progress markers and frees the handoff
  // memory.
  Status = CreateGroupNotification(NvmeReadyToBootNotify, &EFI_EVENT_GROUP_READY_TO_BOOT, Undo);
  if (EFI_ERROR(Status)) return Status;

  // Every PCI I/O installation, for the PCI device hook of NVMe functions.
  Status = CreateProtocolNotification(NvmePciIoArrivalNotify, &EFI_PCI_IO_PROTOCOL_GUID, &gPciIoNotifyEvent,
                                      &gPciIoNotifyRegistration, ForgetPciIoNotification, Undo);
  if (EFI_ERROR(Status)) return Status;
  // And every PCI device hook installation: a hook put on an NVMe function
  // after its PCI I/O arrived is called then.
  Status = CreateProtocolNotification(NvmePciDeviceHookNotify, &PCI_DEVICE_HOOK_PROTOCOL_GUID, &gPciHookNotifyEvent,
                                      &gPciHookNotifyRegistration, ForgetPciHookNotification, Undo);
  if (EFI_ERROR(Status)) return Status;

  // The End-of-DXE notification builds the DMA buffer set of every NVMe
  // function present then.
  Status = CreateGroupNotification(NvmeEndOfDxeNotify, &EFI_END_OF_DXE_EVENT_GROUP_GUID, Undo);
  if (EFI_ERROR(Status)) return Status;

  Undo.Keep();
  ReadMemoryOverwriteRequest();
  return EFI_SUCCESS;
}
