// The command engine: one synchronous command at a time per queue. A
// command is copied into the submission queue, the tail doorbell rung, and
// the completion queue polled until the entry with the command's CID, queue
// identifier and expected phase tag arrives. A timeout, a fatal controller
// status or a completion that breaks the queue rules makes the engine reset
// the controller once; the command itself is not sent again.
#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT64 kPollsPerMillisecond = 100;
constexpr UINT64 kPollMicroseconds = 10;

// The queue pair a request goes to and its bookkeeping in the queue state.
struct QueuePair {
  UINT8 *Submission;
  volatile UINT8 *Completion;
  UINT32 SqLastSlot;
  UINT32 CqLastSlot;
  UINT16 *CommandId;
  UINT16 *SqHead;
  UINT16 *SqTail;
  UINT16 *CqHead;
  UINT8 *Phase;
};

QueuePair SelectQueuePair(NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request) {
  NVME_QUEUE_STATE *State = Controller->QueueState;
  if (Request->AdminQueue != 0) {
    return {static_cast<UINT8 *>(Controller->AdminSqBuffer), static_cast<volatile UINT8 *>(Controller->AdminCqBuffer),
            Controller->AdminSqSize, Controller->AdminCqSize, &State->AdminCommandId, &State->AdminSqHead,
            &State->AdminSqTail, &State->AdminCqHead, &State->AdminPhase};
  }
  return {static_cast<UINT8 *>(Controller->IoSqBuffer), static_cast<volatile UINT8 *>(Controller->IoCqBuffer),
          Controller->IoSqSize, Controller->IoCqSize, &State->IoCommandId, &State->IoSqHead,
          &State->IoSqTail, &State->IoCqHead, &State->IoPhase};
}

UINT16 NextSlot(UINT16 Slot, UINT32 LastSlot) { return Slot >= LastSlot ? 0 : static_cast<UINT16>(Slot + 1); }

bool QueueIsFull(const QueuePair &Queue) {
  return (*Queue.SqTail == Queue.SqLastSlot && *Queue.SqHead == 0) || UINT32{*Queue.SqTail} + 1 == *Queue.SqHead;
}

// The 16-bit field at Offset of the completion entry, read from the queue
// page as the controller wrote it.
UINT16 ReadCompletionField(volatile const UINT8 *Entry, UINTN Offset) {
  return static_cast<UINT16>(Entry[Offset] | (Entry[Offset + 1] << 8));
}

// Statuses after which the controller is reset.
bool NeedsRecovery(EFI_STATUS Status) {
  return Status == EFI_TIMEOUT || Status == EFI_ABORTED || Status == EFI_PROTOCOL_ERROR;
}

// Runs a recovery reset on behalf of the engine and records its outcome
// when the controller was operational; a reset started while one is already
// under way is refused and leaves the state as it is.
EFI_STATUS RecoverController(NVME_CONTROLLER_INFO *Controller) {
  const UINT32 Before = Controller->ControllerState;
  const EFI_STATUS Status = NvmeResetController(Controller);
  if (Before == NVME_CONTROLLER_STATE_OPERATIONAL) {
    Controller->ControllerState = EFI_ERROR(Status) ? NVME_CONTROLLER_STATE_FAILED : NVME_CONTROLLER_STATE_OPERATIONAL;
  }
  return Status;
}

}  // namespace

EFI_STATUS NvmeWaitForCompletion(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, VOID *Completion) {
  const QueuePair Queue = SelectQueuePair(Controller, Request);
  const bool Unlimited = Request->Timeout == 0;
  UINT64 Budget = UINT64{Request->Timeout} * kPollsPerMillisecond;

  // A new pass through the completion queue starts at slot 0, and the
  // controller inverts the phase tag on every pass.
  if (*Queue.CqHead == 0) *Queue.Phase ^= 1u;

  volatile const UINT8 *Entry = Queue.Completion + UINTN{*Queue.CqHead} * sizeof(NVME_CQ_ENTRY);
  for (;;) {
    // The phase tag first: the rest of the entry is only valid once it has
    // turned.
    const UINT16 Status = ReadCompletionField(Entry, offsetof(NVME_CQ_ENTRY, Status));
    if (NvmeStatusPhase(Status) == (*Queue.Phase & 1u) &&
        ReadCompletionField(Entry, offsetof(NVME_CQ_ENTRY, Cid)) == *Queue.CommandId &&
        ReadCompletionField(Entry, offsetof(NVME_CQ_ENTRY, Sqid)) == Request->QueueId) {
      break;
    }
    if (NvmeCstsCfs(NvmeReadRegister(Controller, NVME_REG_CSTS)) != 0) return EFI_ABORTED;
    NvmeDelay(kPollMicroseconds);
    if (!Unlimited && --Budget == 0) return EFI_TIMEOUT;
  }

  NVME_CQ_ENTRY Copy;
  for (UINTN Index = 0; Index < sizeof(Copy); ++Index) reinterpret_cast<UINT8 *>(&Copy)[Index] = Entry[Index];
  NvmeCopyMem(Completion, &Copy, sizeof(Copy));
  // The command is complete and its identifier used up, whatever follows.
  ++*Queue.CommandId;

  // A submission queue head beyond the queue's last slot cannot be true;
  // nothing from this entry moves the heads or reaches a doorbell.
  if (Copy.Sqhd > Queue.SqLastSlot) return EFI_PROTOCOL_ERROR;

  // The submission head is the controller's; the completion head counts the
  // completions consumed, one per command that was waited for.
  *Queue.SqHead = Copy.Sqhd;
  *Queue.CqHead = NextSlot(*Queue.CqHead, Queue.CqLastSlot);
  NvmeWriteRegister(Controller, NvmeCqHeadDoorbell(Request->QueueId, Controller->DoorbellStride), *Queue.CqHead);

  return NvmeStatusIsError(Copy.Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeExecuteCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                     VOID *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller->ControllerState == NVME_CONTROLLER_STATE_FAILED) return EFI_DEVICE_ERROR;

  // The queue bookkeeping first: the queue pair is found through it.
  if (Controller->QueueState == nullptr) return EFI_DEVICE_ERROR;
  const QueuePair Queue = SelectQueuePair(Controller, Request);
  if (Queue.Submission == nullptr || Queue.Completion == nullptr) return EFI_DEVICE_ERROR;

  if (QueueIsFull(Queue) && EFI_ERROR(RecoverController(Controller))) return EFI_OUT_OF_RESOURCES;

  Request->Cid = *Queue.CommandId;
  NvmeCopyMem(Queue.Submission + UINTN{*Queue.SqTail} * NVME_COMMAND_REQUEST_ENTRY_SIZE, Request,
              NVME_COMMAND_REQUEST_ENTRY_SIZE);
  *Queue.SqTail = NextSlot(*Queue.SqTail, Queue.SqLastSlot);
  NvmeWriteRegister(Controller, NvmeSqTailDoorbell(Request->QueueId, Controller->DoorbellStride), *Queue.SqTail);

  // An Asynchronous Event Request completes only when an event happens; it
  // is not waited for. Its identifier stays in use, so the next command
  // takes the next one.
  if (Request->Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST) {
    ++*Queue.CommandId;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = NvmeWaitForCompletion(Controller, Request, Completion);
  if (NeedsRecovery(Status) && Controller->ControllerState == NVME_CONTROLLER_STATE_OPERATIONAL) {
    (void)RecoverController(Controller);
  }
  // A completion that broke the queue rules is a device error to the caller.
  if (Status == EFI_PROTOCOL_ERROR) Status = EFI_DEVICE_ERROR;
  return Status;
}
