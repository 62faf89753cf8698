// The recovery reset the command engine runs after a timeout, a fatal
// controller status or a completion that broke the queue rules: disable,
// program the admin queue again, enable, start the admin queue over, and
// repeat the setup commands. Only the engine calls it, and only the engine
// sets ControllerState afterwards.
#include "controller/controller.h"
#include "nvme/registers.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT64 kReadyPollMicroseconds = 1000;
constexpr UINT32 kPollsPerReadyTimeoutUnit = 500;

// Polls CSTS.RDY until it reads Ready, with a delay between polls; returns
// the budget left (0: timed out).
UINT32 WaitForReady(NVME_CONTROLLER_INFO *Controller, UINT32 Budget, UINT8 Ready) {
  while (Budget != 0) {
    if (NvmeCstsRdy(NvmeReadRegister(Controller, NVME_REG_CSTS)) == Ready) break;
    NvmeDelay(kReadyPollMicroseconds);
    --Budget;
  }
  return Budget;
}

}  // namespace

EFI_STATUS NvmeResetController(NVME_CONTROLLER_INFO *Controller) {
  if (Controller->DirectRegisterAccess != 0 || Controller->ControllerState == NVME_CONTROLLER_STATE_RECOVERING) {
    return EFI_DEVICE_ERROR;
  }
  Controller->ControllerState = NVME_CONTROLLER_STATE_RECOVERING;

  const UINT32 Configuration = NvmeReadRegister(Controller, NVME_REG_CC);
  const UINT32 ReadyBudget = UINT32{Controller->ReadyTimeout} * kPollsPerReadyTimeoutUnit;
  UINT32 Budget = ReadyBudget;
  if (NvmeCcEn(NvmeReadRegister(Controller, NVME_REG_CC)) != 0) {
    NvmeWriteRegister(Controller, NVME_REG_CC, 0);
    Budget = WaitForReady(Controller, Budget, 0);
  }
  if (Budget == 0) return EFI_DEVICE_ERROR;

  NvmeWriteRegister(Controller, NVME_REG_AQA, (UINT32{Controller->AdminCqSize} << 16) + Controller->AdminSqSize);
  NvmeWriteRegister(Controller, NVME_REG_ASQ, static_cast<UINT32>(Controller->AdminSqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ASQ_HI, static_cast<UINT32>(Controller->AdminSqDeviceAddress >> 32));
  NvmeWriteRegister(Controller, NVME_REG_ACQ, static_cast<UINT32>(Controller->AdminCqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ACQ_HI, static_cast<UINT32>(Controller->AdminCqDeviceAddress >> 32));
  NvmeWriteRegister(Controller, NVME_REG_CC, Configuration | NVME_CC_EN);
  if (WaitForReady(Controller, ReadyBudget, 1) == 0) return EFI_DEVICE_ERROR;

  // The admin queue starts over at slot 0; the command identifiers go on
  // counting, and the queue pages keep their old entries (the phase tag
  // tells them apart).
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
