// The TPL raise and the shared-request claim of driver calls.
#include "controller/request_guards.h"

#include "nvmebus/globals.h"

namespace {

// The caller's TPL. UEFI offers no query: a raise to TPL_HIGH_LEVEL is
// allowed from every level and returns the level it came from.
EFI_TPL NvmeCurrentTpl() {
  const EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  return Current;
}

}  // namespace

NvmeCallbackTplScope::NvmeCallbackTplScope() : Previous(TPL_APPLICATION), Raised(false) {
  // Raising to a lower level is an error, so only a caller below
  // TPL_CALLBACK is raised.
  if (NvmeCurrentTpl() < TPL_CALLBACK) {
    Previous = gBS->RaiseTPL(TPL_CALLBACK);
    Raised = true;
  }
}

NvmeCallbackTplScope::~NvmeCallbackTplScope() {
  if (Raised) gBS->RestoreTPL(Previous);
}

NvmeSharedRequestClaim::NvmeSharedRequestClaim(NVME_CONTROLLER_INFO *Controller)
    : Held(nullptr), Result(EFI_SUCCESS) {
  if (Controller == nullptr) {
    Result = EFI_INVALID_PARAMETER;
    return;
  }
  // Once the TPL is raised only a caller from a higher TPL can find either
  // flag set: it interrupted a request, or a command, that is in progress
  // and must not be overwritten.
  if (Controller->SharedRequestInUse != 0 || Controller->CommandInFlight != 0) {
    Result = EFI_NOT_READY;
    return;
  }
  Controller->SharedRequestInUse = 1;
  Held = Controller;
}

NvmeSharedRequestClaim::~NvmeSharedRequestClaim() {
  if (Held != nullptr) Held->SharedRequestInUse = 0;
}
