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

  Request->Opcode = NVME_ADMIN_IDENTIFY;
  Request->Nsid = NamespaceId;
  Request->Cdw10 = Cns;
  Request->Timeout = kDriverCommandTimeoutMs;
  // Every Identify structure is 4096 bytes: the helper refuses a shorter
  // mapping (EFI_OUT_OF_RESOURCES).
  Status = NvmeExecuteAdminCommand(Controller, Request, Buffer, NVME_IDENTIFY_DATA_SIZE,
                                   EfiPciIoOperationBusMasterWrite, nullptr);
  (void)gBS->FreePool(Request);
  return Status;
}
