// Identify: reads one 4096-byte Identify data structure (namespace,
// controller or active namespace list) into the caller's buffer, on a
// request of its own so the controller's shared request stays untouched.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT32 kDriverCommandTimeoutMs = 1000;

}  // namespace

EFI_STATUS NvmeIdentify(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, UINT8 Cns, UINT32 NamespaceId) {
  if (Cns > NVME_CNS_ACTIVE_NAMESPACES) return EFI_UNSUPPORTED;
  if (Controller == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;

  NVME_COMMAND_REQUEST *Request = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_COMMAND_REQUEST), reinterpret_cast<VOID **>(&Request));
  if (EFI_ERROR(Status)) return Status;
  NvmeZeroMem(Request, sizeof(NVME_COMMAND_REQUEST));

  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  UINTN Mapped = NVME_IDENTIFY_DATA_SIZE;
  EFI_PHYSICAL_ADDRESS BusAddress = 0;
  VOID *Mapping = nullptr;
  Status = PciIo->Map(PciIo, EfiPciIoOperationBusMasterWrite, Buffer, &Mapped, &BusAddress, &Mapping);
  if (EFI_ERROR(Status)) {
    (void)gBS->FreePool(Request);
    return Status;
  }
  // Every Identify structure is 4096 bytes; a shorter mapping cannot take it.
  if (Mapped < NVME_IDENTIFY_DATA_SIZE) {
    (void)PciIo->Unmap(PciIo, Mapping);
    (void)gBS->FreePool(Request);
    return EFI_OUT_OF_RESOURCES;
  }

  Request->Opcode = NVME_ADMIN_IDENTIFY;
  Request->Nsid = NamespaceId;
  UINT64 Described = 0;
  Status = NvmeBuildPrp(Controller, Request, Mapped, BusAddress, nullptr, nullptr, nullptr, &Described);
  if (!EFI_ERROR(Status)) {
    Request->Cdw10 = Cns;
    Request->AdminQueue = 1;
    Request->QueueId = 0;
    Request->Timeout = kDriverCommandTimeoutMs;
    UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
    Status = NvmeExecuteCommand(Controller, Request, Completion);
  }

  (void)PciIo->Unmap(PciIo, Mapping);
  (void)gBS->FreePool(Request);
  return Status;
}
