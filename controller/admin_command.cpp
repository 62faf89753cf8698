// One admin command with a data buffer of the caller: the buffer is mapped
// for the direction the command moves data, its PRP entries built, the
// command run through the engine, and the buffer unmapped again on every
// path once it was mapped.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "controller/scoped_mapping.h"
#include "nvmebus/memory.h"

EFI_STATUS NvmeExecuteAdminCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, VOID *Buffer,
                                   UINTN Length, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *Completion) {
  if (Controller == nullptr || Request == nullptr || (Buffer == nullptr && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length != 0 && Operation != EfiPciIoOperationBusMasterRead && Operation != EfiPciIoOperationBusMasterWrite) {
    return EFI_INVALID_PARAMETER;
  }
  Request->AdminQueue = 1;
  Request->QueueId = 0;
  // The PRP-list page is the controller's, and a command in flight may be
  // reading it: a caller that interrupted one from a higher TPL is refused
  // before anything is mapped or built.
  NvmeCallbackTplScope Tpl;
  if (Controller->CommandInFlight != 0) return EFI_NOT_READY;
  UINT8 LocalCompletion[NVME_COMPLETION_BUFFER_SIZE];
  VOID *Entry = Completion != nullptr ? Completion : LocalCompletion;
  if (Length == 0) return NvmeExecuteClaimedCommand(Controller, Request, Entry);

  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  // Released in reverse: the PRP-list page, then the data.
  NvmeScopedMapping Data(PciIo);
  NvmeScopedMapping List(PciIo);
  UINTN Mapped = Length;
  EFI_PHYSICAL_ADDRESS BusAddress = 0;
  EFI_STATUS Status = Data.Map(Operation, Buffer, &Mapped, &BusAddress);
  if (EFI_ERROR(Status)) return Status;
  // The command's own fields give its data length; a shorter mapping
  // cannot carry it.
  if (Mapped < Length) return EFI_OUT_OF_RESOURCES;

  VOID *ListHost = nullptr;
  UINT64 Described = 0;
  Status = NvmeBuildPrp(Controller, Request, Length, BusAddress, nullptr, &ListHost, List.Slot(), &Described);
  if (EFI_ERROR(Status)) return Status;
  // One PRP-list page describes 2 MiB and more; a longer buffer is no
  // admin command's.
  if (Described < Length) return EFI_BAD_BUFFER_SIZE;

  return NvmeExecuteClaimedCommand(Controller, Request, Entry);
}
