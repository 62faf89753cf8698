// Per-controller instance of the NVM Express pass-through protocol: the
// protocol interface first, so a member reaches its instance from This, then
// the controller it serves.
#pragma once

#include "efi/protocol/nvme_pass_thru.h"
#include "efi/types.h"

struct NVME_CONTROLLER_INFO;

struct NVME_PASS_THRU_INSTANCE {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL PassThru;
  NVME_CONTROLLER_INFO *Controller;
  // The handle the protocol is installed on.
  EFI_HANDLE ControllerHandle;
};
static_assert(sizeof(NVME_PASS_THRU_INSTANCE) == 56);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru) == 0);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru.Mode) == 0);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru.PassThru) == 8);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru.GetNextNamespace) == 16);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru.BuildDevicePath) == 24);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, PassThru.GetNamespace) == 32);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, Controller) == 40);
static_assert(offsetof(NVME_PASS_THRU_INSTANCE, ControllerHandle) == 48);
