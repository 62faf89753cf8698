// The admin commands that set up the driver's single I/O queue pair: Set
// Features Number of Queues, then Create I/O Completion Queue and Create
// I/O Submission Queue. While a recovery reset runs, a busy flag still set
// marks the command whose failure caused the reset, and the reset skips it.
#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT32 kDriverCommandTimeoutMs = 1000;
constexpr UINTN kQueuePageBytes = 4096;
// Number of Queues: one I/O submission and one completion queue beyond the
// first, zero-based in both halves.
constexpr UINT32 kRequestedQueues = 0x00010001;
// Physically contiguous, no interrupts.
constexpr UINT32 kQueuePhysicallyContiguous = 1;

VOID PrepareAdminCommand(NVME_COMMAND_REQUEST *Request, UINT8 Opcode) {
  NvmeZeroMem(Request, sizeof(NVME_COMMAND_REQUEST));
  Request->Opcode = Opcode;
  Request->AdminQueue = 1;
  Request->QueueId = 0;
  Request->Timeout = kDriverCommandTimeoutMs;
}

bool Recovering(const NVME_CONTROLLER_INFO *Controller) {
  return Controller->ControllerState == NVME_CONTROLLER_STATE_RECOVERING;
}

// Clears slots 0 to LastSlot of a queue page, never more than the page.
VOID ClearQueue(VOID *Queue, UINT32 LastSlot, UINTN EntrySize) {
  UINTN Bytes = (UINTN{LastSlot} + 1) * EntrySize;
  if (Bytes > kQueuePageBytes) Bytes = kQueuePageBytes;
  NvmeZeroMem(Queue, Bytes);
}

}  // namespace

EFI_STATUS NvmeSetNumberOfQueues(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request) {
  if (Recovering(Controller) && Controller->SetFeaturesBusy != 0) return EFI_SUCCESS;

  Controller->SetFeaturesBusy = 1;
  PrepareAdminCommand(Request, NVME_ADMIN_SET_FEATURES);
  Request->Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
  Request->Cdw11 = kRequestedQueues;
  UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
  const EFI_STATUS Status = NvmeExecuteCommand(Controller, Request, Completion);
  Controller->SetFeaturesBusy = 0;
  return Status;
}

EFI_STATUS NvmeCreateIoQueues(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT16 QueueId,
                              UINT32 QueueSize) {
  if (Controller->IoCqBuffer == nullptr || Controller->IoSqBuffer == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
  const UINT32 Cdw10 = (QueueSize << 16) | QueueId;
  EFI_STATUS Status = EFI_SUCCESS;

  NvmeZeroMem(Request, sizeof(NVME_COMMAND_REQUEST));
  ClearQueue(Controller->IoCqBuffer, Controller->IoCqSize, sizeof(NVME_CQ_ENTRY));
  if (!(Recovering(Controller) && Controller->CreateIoCqBusy != 0)) {
    Controller->CreateIoCqBusy = 1;
    PrepareAdminCommand(Request, NVME_ADMIN_CREATE_IO_CQ);
    Request->Prp1 = Controller->IoCqDeviceAddress;
    Request->Cdw10 = Cdw10;
    Request->Cdw11 = kQueuePhysicallyContiguous;
    Status = NvmeExecuteCommand(Controller, Request, Completion);
    Controller->CreateIoCqBusy = 0;

    if (!EFI_ERROR(Status)) {
      NvmeZeroMem(Request, sizeof(NVME_COMMAND_REQUEST));
      ClearQueue(Controller->IoSqBuffer, Controller->IoSqSize, NVME_COMMAND_REQUEST_ENTRY_SIZE);
      if (!(Recovering(Controller) && Controller->CreateIoSqBusy != 0)) {
        Controller->CreateIoSqBusy = 1;
        PrepareAdminCommand(Request, NVME_ADMIN_CREATE_IO_SQ);
        Request->Prp1 = Controller->IoSqDeviceAddress;
        Request->Cdw10 = Cdw10;
        Request->Cdw11 = (UINT32{QueueId} << 16) | kQueuePhysicallyContiguous;
        Status = NvmeExecuteCommand(Controller, Request, Completion);
        Controller->CreateIoSqBusy = 0;
      }
    }
  }

  // Whatever happened, the I/O queue pair starts over at slot 0.
  NVME_QUEUE_STATE *State = Controller->QueueState;
  State->IoPhase &= static_cast<UINT8>(~1u);
  State->IoCqHead = 0;
  NvmeZeroMem(State->Reserved16, sizeof(State->Reserved16));
  State->IoSqHead = 0;
  State->IoSqTail = 0;
  return Status;
}
