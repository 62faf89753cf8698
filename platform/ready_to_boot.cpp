// Ready to boot, once per boot: the pre-boot software load count of each
// controller's software progress marker goes up by one (so the drive can
// tell how often pre-boot software loaded), then the runtime memory set
// aside for the SMM handoff is released, as no handoff can follow.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "platform/managed_controllers.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kCommandTimeoutMs = 1000;
constexpr UINT32 kLoadCountMask = 0xFF;
constexpr UINT32 kLoadCountMax = 0xFF;

// One step on the request; only the opcode, CDW10 and CDW11 change between
// steps.
EFI_STATUS RunStep(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT8 Opcode, UINT32 Cdw10,
                   UINT32 Cdw11, UINT32 *Dw0) {
  Request->Opcode = Opcode;
  Request->Cdw10 = Cdw10;
  Request->Cdw11 = Cdw11;
  NVME_CQ_ENTRY Completion;
  NvmeZeroMem(&Completion, sizeof(Completion));
  const EFI_STATUS Status = NvmeExecuteCommand(Controller, Request, &Completion);
  *Dw0 = Completion.Dw0;
  return Status;
}

// Saveable marker only: a count that is not saved would be lost at the
// next controller reset, before any software could read it.
VOID AdvanceMarker(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request) {
  if (Controller->IdentifyController == nullptr) return;
  if ((NvmeRead16(Controller->IdentifyController, NVME_IDCTRL_ONCS) & NVME_ONCS_SAVE_SELECT) == 0) return;
  NvmeZeroMem(Request, sizeof(*Request));
  Request->Nsid = 0;
  Request->AdminQueue = 1;
  Request->QueueId = 0;
  Request->Timeout = kCommandTimeoutMs;
  UINT32 Dw0 = 0;
  if (EFI_ERROR(RunStep(Controller, Request, NVME_ADMIN_GET_FEATURES,
                        NvmeGetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, NVME_FEATURES_SEL_SUPPORTED), 0,
                        &Dw0)) ||
      (Dw0 & NVME_FEATURE_CAP_SAVEABLE) == 0) {
    return;
  }
  if (EFI_ERROR(RunStep(Controller, Request, NVME_ADMIN_GET_FEATURES,
                        NvmeGetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, NVME_FEATURES_SEL_CURRENT), 0,
                        &Dw0))) {
    return;
  }
  const UINT32 Count = Dw0 & kLoadCountMask;
  if (Count >= kLoadCountMax) return;  // saturated: it stays at 255
  (void)RunStep(Controller, Request, NVME_ADMIN_SET_FEATURES,
                NvmeSetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, true), Count + 1, &Dw0);
}

VOID FreeHandoffPool(VOID **Global) {
  if (*Global != nullptr) gBS->FreePool(*Global);
  *Global = nullptr;
}

}  // namespace

VOID NvmeUpdateProgressMarker(VOID) { NvmeForEachManagedController(AdvanceMarker); }

VOID EFIAPI NvmeReadyToBootNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  NvmeUpdateProgressMarker();
  FreeHandoffPool(&gSmmCommBuffer);
  FreeHandoffPool(&gIdentifyRuntimeCopy);
  FreeHandoffPool(&gMediaRuntimeCopy);
  gBS->CloseEvent(Event);
}
