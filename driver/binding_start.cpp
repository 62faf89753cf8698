// Start: brings an NVM Express controller up and publishes what the driver
// offers for it, then carries out the platform duties of a starting
// controller. Every stage first looks on the controller handle for its own
// result, so Start can run again on a started controller and then only
// adds what is new.
#include "controller/controller.h"
#include "driver/driver.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "passthru/pass_thru.h"
#include "platform/platform.h"

namespace {

// Which of Start's two BY_DRIVER opens this call made (rather than found
// made by an earlier Start).
struct StartOpens {
  BOOLEAN DevicePathOpened;
  BOOLEAN PciIoOpened;
};

// The failure path of the bring-up stages: the record, when one exists,
// is released with everything hanging on it (its release also closes both
// opens). Without a record the opens this call made are closed, so the
// controller is not left claimed by a driver that has nothing to stop.
EFI_STATUS Release(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, NVME_CONTROLLER_INFO *Record,
                   const StartOpens &Opens, EFI_STATUS Status) {
  if (Record != nullptr) {
    (void)NvmeReleaseController(This, Controller, Record);
    return Status;
  }
  if (Opens.PciIoOpened) (void)NvmeCloseControllerOpen(This, Controller, &EFI_PCI_IO_PROTOCOL_GUID);
  if (Opens.DevicePathOpened) (void)NvmeCloseControllerOpen(This, Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID);
  return Status;
}

// A BY_DRIVER open that marks the controller as taken; the interface is
// not kept. EFI_ALREADY_STARTED means an earlier Start holds it.
EFI_STATUS TakeByDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const EFI_GUID *Protocol,
                        BOOLEAN *Opened) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Protocol, &Interface, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  *Opened = Status == EFI_SUCCESS ? TRUE : FALSE;
  if (Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  return EFI_DEVICE_ERROR;
}

// The active namespace list: from the controller (Identify CNS 02h) on
// NVM Express 1.1 and later, otherwise, or when that fails, NSIDs 1 to NN.
// A made-up list stops after entry 1024, the last entry ever read, so an NN
// of any size never writes outside the list.
VOID FillActiveNamespaceList(NVME_CONTROLLER_INFO *Record) {
  UINT32 *List = Record->ActiveNamespaceList;
  if (Record->Version >= NVME_VERSION_1_1_0 &&
      !EFI_ERROR(NvmeIdentify(Record, List + 1, NVME_CNS_ACTIVE_NAMESPACES, 0))) {
    return;
  }
  // A failed Identify may have left part of its data behind.
  NvmeZeroMem(List + 1, NVME_NAMESPACE_LIST_READ_ENTRIES * sizeof(UINT32));
  const UINT32 NamespaceCount = NvmeRead32(Record->IdentifyController, NVME_IDCTRL_NN);
  const UINT32 Last = NamespaceCount < NVME_NAMESPACE_LIST_READ_ENTRIES
                          ? NamespaceCount
                          : static_cast<UINT32>(NVME_NAMESPACE_LIST_READ_ENTRIES);
  for (UINT32 Index = 1; Index <= Last; ++Index) List[Index] = Index;
}

// Bring-up of a controller this driver has no record of yet: the admin
// queues, Identify Controller, the name, the active namespace list and the
// I/O queue pair. Any failure releases the record.
EFI_STATUS BringUp(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const StartOpens &Opens,
                   NVME_CONTROLLER_INFO **RecordOut) {
  NVME_CONTROLLER_INFO *Record = nullptr;
  EFI_STATUS Status = NvmeInitializeController(Controller, This->DriverBindingHandle, &Record);
  if (EFI_ERROR(Status)) return Release(This, Controller, Record, Opens, Status);

  VOID *Identify = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE, &Identify);
  if (EFI_ERROR(Status)) return Release(This, Controller, Record, Opens, Status);
  NvmeZeroMem(Identify, NVME_IDENTIFY_DATA_SIZE);
  Record->IdentifyController = static_cast<UINT8 *>(Identify);
  Status = NvmeIdentify(Record, Identify, NVME_CNS_CONTROLLER, 0);
  if (EFI_ERROR(Status)) return Release(This, Controller, Record, Opens, Status);

  NvmeBuildControllerName(Record);

  EFI_PHYSICAL_ADDRESS ListPages = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, NVME_NAMESPACE_LIST_PAGES, &ListPages);
  if (EFI_ERROR(Status)) return Release(This, Controller, Record, Opens, Status);
  NvmeZeroMem(reinterpret_cast<VOID *>(ListPages), NVME_NAMESPACE_LIST_SLOTS * sizeof(UINT32));
  Record->ActiveNamespaceList = reinterpret_cast<UINT32 *>(ListPages);
  FillActiveNamespaceList(Record);

  NvmeListInitialize(&Record->NamespaceList);
  Record->IoQueueId = 1;
  Status = NvmeCreateIoQueues(Record, Record->CommandRequest, 1, Record->IoSqSize);
  if (EFI_ERROR(Status)) return Release(This, Controller, Record, Opens, Status);
  // A controller that asks for host memory gets it; one without works as
  // before.
  (void)NvmeSetHostMemoryBuffer(Record, 1);

  *RecordOut = Record;
  return EFI_SUCCESS;
}

// Namespace records. Without a RemainingDevicePath the active list is
// enumerated, but only while the controller has no namespace record at all;
// with one, the namespace its node names is added, whether or not the list
// holds it. A node that is not an NVMe namespace node is refused and the
// controller stays up. A namespace whose discovery fails is simply missing.
EFI_STATUS DiscoverNamespaces(NVME_CONTROLLER_INFO *Record, const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath != nullptr) {
    if (!NvmeIsNamespaceNode(RemainingDevicePath)) return EFI_UNSUPPORTED;
    NvmeDiscoverNamespace(Record, NvmeNamespaceNodeId(RemainingDevicePath));
    return EFI_SUCCESS;
  }
  if (!NvmeListIsEmpty(&Record->NamespaceList) || Record->ActiveNamespaceList == nullptr) return EFI_SUCCESS;
  NvmeDiscoverNamespaceList(Record, Record->ActiveNamespaceList + 1, NVME_NAMESPACE_LIST_READ_ENTRIES);
  return EFI_SUCCESS;
}

// With no namespace to serve, the controller's 2 MiB metadata buffer goes
// back; publication allocates it again when a namespace needs it.
VOID ReturnMetadataBufferWhenUnused(NVME_CONTROLLER_INFO *Record) {
  NVME_DMA_BUFFER_SET *Set = Record->DmaBufferSet;
  if (Set == nullptr || Set->MetadataPages == nullptr || Record->PciIo == nullptr) return;
  Record->PciIo->FreeBuffer(Record->PciIo, NVME_METADATA_BUFFER_PAGES, Set->MetadataPages);
  Set->MetadataPages = nullptr;
}

// NVME_EXECUTE_COMMAND_PROTOCOL on the controller handle. Returns
// EFI_ALREADY_STARTED when an earlier Start installed it. Its presence is
// what tells a later Start that the platform steps were done, so when its
// own interface cannot be allocated the shared one is installed instead.
EFI_STATUS InstallExecuteCommand(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  if (NvmeProtocolOnHandle(Controller, &NVME_EXECUTE_COMMAND_PROTOCOL_GUID, This->DriverBindingHandle, Controller)) {
    return EFI_ALREADY_STARTED;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_EXECUTE_COMMAND_PROTOCOL), &Buffer))) {
    Buffer = &gNvmeSharedExecuteCommand;
  } else {
    *static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(Buffer) = {.ExecuteCommand = NvmeExecuteCommand};
  }
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &NVME_EXECUTE_COMMAND_PROTOCOL_GUID,
                                                             Buffer, nullptr);
  // An interface that was not installed has no other owner.
  if (EFI_ERROR(Status) && Buffer != &gNvmeSharedExecuteCommand) gBS->FreePool(Buffer);
  return Status;
}

// The controller start hook: slot 2, then slot 0 when its flag is set.
// Results are not used.
VOID CallStartHook(NVME_CONTROLLER_INFO *Record) {
  CONTROLLER_START_HOOK_PROTOCOL *Hook = NvmeLocateCached(&CONTROLLER_START_HOOK_PROTOCOL_GUID, &gControllerStartHook);
  if (Hook == nullptr) return;
  Hook->Slot2(Record, NVME_PLATFORM_HOOK_MODE);
  if (Hook->Flag != 0) Hook->Slot0(Record, NVME_PLATFORM_HOOK_MODE);
}

// The security hooks: the password hook first; the TCG hook only when the
// password hook is absent or failed. Returns EFI_SUCCESS when a hook took
// the controller, else the last hook status (EFI_UNSUPPORTED when none).
EFI_STATUS CallSecurityHooks(NVME_CONTROLLER_INFO *Record) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  PASSWORD_SECURITY_HOOK_PROTOCOL *Password =
      NvmeLocateCached(&PASSWORD_SECURITY_HOOK_PROTOCOL_GUID, &gPasswordSecurityHook);
  if (Password != nullptr) {
    Status = Password->Slot0(Record, NVME_PLATFORM_HOOK_MODE);
    if (!EFI_ERROR(Status)) return Status;
  }
  TCG_SECURITY_HOOK_PROTOCOL *Tcg = NvmeLocateCached(&TCG_SECURITY_HOOK_PROTOCOL_GUID, &gTcgSecurityHook);
  if (Tcg != nullptr) Status = Tcg->Slot0(Record, NVME_PLATFORM_HOOK_MODE);
  return Status;
}

// Reinstalls the started marker, so that its listeners hear of every Start
// that gets this far.
EFI_STATUS ReinstallStartedMarker(EFI_HANDLE Controller) {
  EFI_HANDLE Handle = Controller;
  if (NvmeProtocolOnHandle(Controller, &CONTROLLER_STARTED_MARKER_GUID, nullptr, nullptr)) {
    EFI_STATUS Status = gBS->UninstallProtocolInterface(Controller, &CONTROLLER_STARTED_MARKER_GUID, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  return gBS->InstallProtocolInterface(&Handle, &CONTROLLER_STARTED_MARKER_GUID, EFI_NATIVE_INTERFACE, nullptr);
}

// The platform duties of a controller starting for the first time: the
// TPer reset a memory-overwrite request calls for, the hooks, the driver's
// own ready-to-boot TCG actions when no security hook took the controller
// (once for the driver, unless the platform's PCD setting keeps them), and
// the started marker.
EFI_STATUS RunPlatformSteps(EFI_HANDLE Controller, NVME_CONTROLLER_INFO *Record) {
  NvmeTcgResetOnMemoryOverwrite(Record);
  CallStartHook(Record);
  // Whether a hook took this controller is remembered for it alone: the
  // event armed for another controller still serves the ones hooks refused.
  const BOOLEAN HookTook = EFI_ERROR(CallSecurityHooks(Record)) ? FALSE : TRUE;
  NvmeTcgDriveSet(Record, NVME_TCG_DRIVE_HOOK_TOOK, HookTook);
  if (!HookTook && gTcgReadyToBootEvent == nullptr && !NvmePlatformTakesTcgActions()) {
    EFI_STATUS Status = NvmeTcgArmReadyToBoot();
    if (EFI_ERROR(Status)) return Status;
  }
  return ReinstallStartedMarker(Controller);
}

// Marks a controller as not started yet from Mark until the Start that
// made the mark returns, whichever way it returns.
class StartingMark {
 public:
  StartingMark() = default;
  StartingMark(const StartingMark &) = delete;
  StartingMark &operator=(const StartingMark &) = delete;
  ~StartingMark() {
    if (!Marked) return;
    for (NVME_STARTING_CONTROLLER **Link = &gStartingControllers; *Link != nullptr; Link = &(*Link)->Next) {
      if (*Link == &Entry) {
        *Link = Entry.Next;
        break;
      }
    }
  }
  VOID Mark(EFI_HANDLE Controller) {
    Entry = {gStartingControllers, Controller};
    gStartingControllers = &Entry;
    Marked = TRUE;
  }

 private:
  NVME_STARTING_CONTROLLER Entry = {nullptr, nullptr};
  BOOLEAN Marked = FALSE;
};

}  // namespace

EFI_STATUS EFIAPI NvmeBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  NvmeReportProgressCode();

  // Before End of DXE this controller's DMA buffer set is made here; after
  // it the End-of-DXE notification made one for every function present.
  // A set that cannot be made shows as EFI_OUT_OF_RESOURCES from the
  // bring-up below.
  if (gEndOfDxeDone == 0) (void)NvmeCreateDmaBufferSet(Controller);

  StartOpens Opens = {FALSE, FALSE};
  EFI_STATUS Status = TakeByDriver(This, Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Opens.DevicePathOpened);
  if (EFI_ERROR(Status)) return Status;
  Status = TakeByDriver(This, Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Opens.PciIoOpened);
  if (EFI_ERROR(Status)) return Release(This, Controller, nullptr, Opens, Status);

  auto *Record = static_cast<NVME_CONTROLLER_INFO *>(
      NvmeProtocolInterface(Controller, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, This->DriverBindingHandle, Controller));
  // A controller brought up here counts as started only once this Start
  // has published it whole.
  StartingMark Starting;
  if (Record == nullptr) {
    Starting.Mark(Controller);
    Status = BringUp(This, Controller, Opens, &Record);
    if (EFI_ERROR(Status)) return Status;
  }
  // A running controller holds one reference on the shutdown at reset,
  // whatever the rest of this Start does; its release drops it.
  NvmeTakeResetReference(Record);

  Status = DiscoverNamespaces(Record, RemainingDevicePath);
  if (EFI_ERROR(Status)) return Status;
  if (!NvmeListIsEmpty(&Record->NamespaceList)) {
    Status = NvmePublishNamespaces(This, Record);
    if (EFI_ERROR(Status)) return Status;
  } else {
    ReturnMetadataBufferWhenUnused(Record);
  }

  Status = NvmeInstallPassThru(This, Controller, Record);
  if (EFI_ERROR(Status)) return Status;

  Status = InstallExecuteCommand(This, Controller);
  if (Status != EFI_ALREADY_STARTED) {
    if (EFI_ERROR(Status)) return Status;
    Status = RunPlatformSteps(Controller, Record);
    if (EFI_ERROR(Status)) return Status;
  }

  NvmeLocateCached(&BLOCK_WRITE_POLICY_PROTOCOL_GUID, &gBlockWritePolicy);
  return EFI_SUCCESS;
}
