// The recovery reset the command engine runs after a timeout, a fatal
// controller status or a completion that broke the queue rules: disable,
// program the admin queue again, enable, start the admin queue over, and
// repeat the setup commands. Only the engine calls it, and only the engine
// sets ControllerState afterwards.
#include "controller/controller.h"
#include "nvme/registers.h"
#include "nvme/queue_entries.h"
#include "nvmebus/memory.h"

EFI_STATUS NvmeResetController(NVME_CONTROLLER_INFO *Controller) {
  if (Controller->DirectRegisterAccess != 0 || Controller->ControllerState == NVME_CONTROLLER_STATE_RECOVERING) {
    return EFI_DEVICE_ERROR;
  }
  Controller->ControllerState = NVME_CONTROLLER_STATE_RECOVERING;

  // A controller still becoming ready gets its ready time before EN is
  // cleared. CAP.TO 0 leaves no time for either wait.
  const UINT32 ReadyPolls = NvmeReadyTimeoutPolls(Controller);
  if (NvmeCcEn(NvmeReadRegister(Controller, NVME_REG_CC)) != 0) {
    NvmeWaitBeforeClearingEnable(Controller, NvmePollWithDelay);
    NvmeWriteRegister(Controller, NVME_REG_CC, 0);
    if (EFI_ERROR(NvmeWaitForStatus(Controller, NVME_CSTS_RDY, 0, ReadyPolls, NvmePollWithDelay))) {
      return EFI_DEVICE_ERROR;
    }
  } else if (ReadyPolls == 0) {
    return EFI_DEVICE_ERROR;
  }

  // The controller is disabled and posts nothing more: the admin completion
  // page is cleared now. A command that timed out may have completed on the
  // way here; its entry, left in the page, could carry the phase tag the
  // first command after the reset waits for, and would stand at the head
  // of the queue that the reset's own waits do not clear.
  if (Controller->AdminCqBuffer != nullptr) {
    NvmeZeroMem(Controller->AdminCqBuffer, (UINTN{Controller->AdminCqSize} + 1) * sizeof(NVME_CQ_ENTRY));
  }

  NvmeWriteRegister(Controller, NVME_REG_AQA, (UINT32{Controller->AdminCqSize} << 16) + Controller->AdminSqSize);
  NvmeWriteRegister(Controller, NVME_REG_ASQ, static_cast<UINT32>(Controller->AdminSqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ASQ_HI, static_cast<UINT32>(Controller->AdminSqDeviceAddress >> 32));
  NvmeWriteRegister(Controller, NVME_REG_ACQ, static_cast<UINT32>(Controller->AdminCqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ACQ_HI, static_cast<UINT32>(Controller->AdminCqDeviceAddress >> 32));
  // The configuration the driver set at bring-up, not CC as read now: a
  // function-level or subsystem reset underneath the driver clears CC, and
  // an enable without queue entry sizes is refused with a fatal status.
  NvmeWriteRegister(Controller, NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
  if (EFI_ERROR(NvmeWaitForStatus(Controller, NVME_CSTS_RDY, NVME_CSTS_RDY, ReadyPolls, NvmePollWithDelay))) {
    return EFI_DEVICE_ERROR;
  }

  // The admin queue starts over at slot 0; the command identifiers go on
  // counting. The submission page keeps its old entries, which the
  // controller reads only up to the new tail.
  NVME_QUEUE_STATE *State = Controller->QueueState;
  State->AdminPhase &= static_cast<UINT8>(~1u);
  State->AdminCqHead = 0;
  NvmeZeroMem(State->Reserved6, sizeof(State->Reserved6));
  State->AdminSqHead = 0;
  State->AdminSqTail = 0;

  NVME_COMMAND_REQUEST Request;
  EFI_STATUS Status = NvmeSetNumberOfQueues(Controller, &Request);
  if (EFI_ERROR(Status)) return Status;
  if (Controller->IoQueueId == 1) return NvmeCreateIoQueues(Controller, &Request, 1, Controller->IoSqSize);
  return EFI_SUCCESS;
}
