// The controllers the driver manages now: every handle with
// NVME_CONTROLLER_INFO_PROTOCOL, in the order the firmware lists them. The
// platform duties that run from events walk them:
//
//   NvmeManagedControllers Controllers;
//   for (UINTN Index = 0; Index < Controllers.Count(); ++Index) {
//     NVME_CONTROLLER_INFO *Controller = Controllers.At(Index);  // null: skip
//
// The handle buffer is freed when the object goes.
#pragma once

#include "controller/controller.h"
#include "efi/efi.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

class NvmeManagedControllers {
 public:
  NvmeManagedControllers() {
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, nullptr, &HandleCount,
                                          &Handles))) {
      Handles = nullptr;
      HandleCount = 0;
    }
    if (Handles == nullptr) HandleCount = 0;
  }
  ~NvmeManagedControllers() {
    if (Handles != nullptr) gBS->FreePool(Handles);
  }
  NvmeManagedControllers(const NvmeManagedControllers &) = delete;
  NvmeManagedControllers &operator=(const NvmeManagedControllers &) = delete;

  UINTN Count() const { return HandleCount; }
  // The record on handle Index, or null when the handle no longer has one.
  NVME_CONTROLLER_INFO *At(UINTN Index) const {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &Interface))) {
      return nullptr;
    }
    return static_cast<NVME_CONTROLLER_INFO *>(Interface);
  }

 private:
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
};

// Calls Action(Controller, Request) for every controller the driver
// manages, with one zeroed command request of the walk's own (the action
// overwrites it as it needs). Nothing is done without a controller or when
// the request cannot be allocated; the request is freed afterwards.
template <typename Action>
VOID NvmeForEachManagedController(Action &&Do) {
  NvmeManagedControllers Controllers;
  if (Controllers.Count() == 0) return;
  VOID *Request = NvmeAllocateZeroPool(EfiBootServicesData, sizeof(NVME_COMMAND_REQUEST));
  if (Request == nullptr) return;
  for (UINTN Index = 0; Index < Controllers.Count(); ++Index) {
    if (NVME_CONTROLLER_INFO *Controller = Controllers.At(Index)) {
      Do(Controller, static_cast<NVME_COMMAND_REQUEST *>(Request));
    }
  }
  gBS->FreePool(Request);
}
