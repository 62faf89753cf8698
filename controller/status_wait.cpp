// The bounded waits on the controller status register: ready, not ready,
// shutdown complete. Every wait polls CSTS once per millisecond, spending the
// millisecond with the firmware's Stall or with the counter delay as its
// caller asks, and gives up after a number of polls.
#include "controller/controller.h"
#include "nvme/registers.h"
#include "nvmebus/globals.h"

namespace {

constexpr UINT32 kPollsPerReadyTimeoutUnit = 500;  // CAP.TO counts 500 ms
constexpr UINTN kPollMicroseconds = 1000;

VOID WaitOnePoll(NVME_POLL_DELAY Delay) {
  if (Delay == NvmePollWithStall) {
    (void)gBS->Stall(kPollMicroseconds);
  } else {
    NvmeDelay(kPollMicroseconds);
  }
}

}  // namespace

UINT32 NvmeReadyTimeoutPolls(const NVME_CONTROLLER_INFO *Controller) {
  return UINT32{Controller->ReadyTimeout} * kPollsPerReadyTimeoutUnit;
}

EFI_STATUS NvmeWaitForStatus(NVME_CONTROLLER_INFO *Controller, UINT32 Mask, UINT32 Value, UINT32 Polls,
                             NVME_POLL_DELAY Delay) {
  for (; Polls != 0; --Polls) {
    if ((NvmeReadRegister(Controller, NVME_REG_CSTS) & Mask) == Value) return EFI_SUCCESS;
    WaitOnePoll(Delay);
  }
  return EFI_TIMEOUT;
}

VOID NvmeWaitBeforeClearingEnable(NVME_CONTROLLER_INFO *Controller, NVME_POLL_DELAY Delay) {
  const UINT32 Status = NvmeReadRegister(Controller, NVME_REG_CSTS);
  if ((Status & (NVME_CSTS_RDY | NVME_CSTS_CFS)) != 0) return;
  (void)NvmeWaitForStatus(Controller, NVME_CSTS_RDY, NVME_CSTS_RDY, NvmeReadyTimeoutPolls(Controller), Delay);
}
