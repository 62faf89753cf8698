// Guards a call into the driver holds for its span, so that no other call
// can overlap it on the same controller: the raise to TPL_CALLBACK keeps
// every notification at TPL_CALLBACK or below (where UEFI lets callers use
// the driver's protocols) out until the call ends, and the claim of the
// controller's shared request refuses a caller that interrupts a request
// from a higher TPL. Both are small objects on the caller's stack.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"

// Raises the TPL to TPL_CALLBACK for the object's life when the caller runs
// below it, and restores the caller's level when it goes. A caller already
// above TPL_CALLBACK keeps its level: it is never lowered.
class NvmeCallbackTplScope {
 public:
  NvmeCallbackTplScope();
  ~NvmeCallbackTplScope();
  NvmeCallbackTplScope(const NvmeCallbackTplScope &) = delete;
  NvmeCallbackTplScope &operator=(const NvmeCallbackTplScope &) = delete;

 private:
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
class NvmeSharedRequestClaim {
 public:
  explicit NvmeSharedRequestClaim(NVME_CONTROLLER_INFO *Controller);
  ~NvmeSharedRequestClaim();
  NvmeSharedRequestClaim(const NvmeSharedRequestClaim &) = delete;
  NvmeSharedRequestClaim &operator=(const NvmeSharedRequestClaim &) = delete;

  EFI_STATUS Status() const { return Result; }

 private:
  NvmeCallbackTplScope Tpl;  // first: the claim is taken at TPL_CALLBACK
  NVME_CONTROLLER_INFO *Held;
  EFI_STATUS Result;
};
