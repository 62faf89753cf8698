// Guards a call into the driver holds for its span, so that no other call
// can overlap it on the same controller: the raise to TPL_CALLBACK keeps
// every notification at TPL_CALLBACK or below (where UEFI lets callers use
// the driver's protocols) out until the call ends, and the claim of the
// controller's shared request refuses a caller that interrupts a request
// from a higher TPL. Both are small objects on the caller's stack.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/globals.h"

// Raises the TPL to TPL_CALLBACK for the object's life when the caller runs
// below it, and restores the caller's level when it goes. A caller already
// at TPL_CALLBACK or above keeps its level: it is never lowered.
//
// UEFI offers no query of the current TPL, but a raise to TPL_HIGH_LEVEL is
// allowed from every level and returns the level it came from; restoring
// that level at once ends the look. Every RestoreTPL is given the level its
// own RaiseTPL returned. Inline: every block request passes here.
class NvmeCallbackTplScope {
 public:
  NvmeCallbackTplScope() : Previous(CurrentLevel()), Raised(Previous < TPL_CALLBACK) {
    // This raise returns the level just looked at, which Previous holds
    // already (nothing runs in between that could leave the level changed).
    if (Raised) (void)gBS->RaiseTPL(TPL_CALLBACK);
  }
  ~NvmeCallbackTplScope() {
    if (Raised) gBS->RestoreTPL(Previous);
  }
  NvmeCallbackTplScope(const NvmeCallbackTplScope &) = delete;
  NvmeCallbackTplScope &operator=(const NvmeCallbackTplScope &) = delete;

 private:
  static EFI_TPL CurrentLevel() {
    const EFI_TPL Level = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(Level);
    return Level;
  }

  EFI_TPL Previous;
  bool Raised;
};

// A request's hold, at TPL_CALLBACK, on its controller's shared
// CommandRequest and on its namespaces' metadata, bounce and PRP-list
// fields (block reads, writes and flushes use them). Status():
// EFI_SUCCESS when held; EFI_NOT_READY when another such request or a
// command of the controller is in progress (this caller interrupted it
// from a higher TPL), nothing being held then; EFI_INVALID_PARAMETER for a
// null controller. The hold ends with the object.
//
// Once the TPL is raised only a caller from a higher TPL can find either
// flag set: it interrupted a request, or a command, that is in progress and
// must not be overwritten.
class NvmeSharedRequestClaim {
 public:
  explicit NvmeSharedRequestClaim(NVME_CONTROLLER_INFO *Controller) : Held(nullptr), Result(EFI_SUCCESS) {
    if (Controller == nullptr) {
      Result = EFI_INVALID_PARAMETER;
    } else if (Controller->SharedRequestInUse != 0 || Controller->CommandInFlight != 0) {
      Result = EFI_NOT_READY;
    } else {
      Controller->SharedRequestInUse = 1;
      Held = Controller;
    }
  }
  ~NvmeSharedRequestClaim() {
    if (Held != nullptr) Held->SharedRequestInUse = 0;
  }
  NvmeSharedRequestClaim(const NvmeSharedRequestClaim &) = delete;
  NvmeSharedRequestClaim &operator=(const NvmeSharedRequestClaim &) = delete;

  EFI_STATUS Status() const { return Result; }

 private:
  NvmeCallbackTplScope Tpl;  // first: the claim is taken at TPL_CALLBACK
  NVME_CONTROLLER_INFO *Held;
  EFI_STATUS Result;
};
