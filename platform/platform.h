// The driver's duties toward the platform's power and boot flow, called by
// the driver entry, Start and the controller release, and run from the
// events and callbacks they register.
#pragma once

#include "efi/efi.h"
#include "efi/runtime_services.h"
#include "nvmebus/controller_info.h"

// ---- Host memory buffer ------------------------------------------------------

// Get Features of the host memory buffer attributes into Buffer (4096
// bytes); the completion entry goes to Completion (16 bytes). Statuses:
// those of NvmeExecuteAdminCommand (the mapping of Buffer, the PRP entries
// and the command).
EFI_STATUS NvmeGetHmbAttributes(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, VOID *Completion);
// Enable 1 gives the controller one buffer of host memory (its minimum when
// it states one, else its preference up to 8 MiB) and turns the feature on;
// Enable 0 turns it off and returns the memory. Statuses: EFI_SUCCESS
// (also for a disable the controller reports as done already, the buffer
// then kept); EFI_NOT_FOUND without Identify Controller data;
// EFI_UNSUPPORTED when the controller prefers no buffer (HMPRE 0);
// EFI_NOT_READY for a disable without a buffer held; EFI_OUT_OF_RESOURCES
// for a pool, pages or a mapping that could not be had; the status of Map
// or of a command. A failed enable holds nothing; a failed disable keeps
// the buffer.
EFI_STATUS NvmeSetHostMemoryBuffer(NVME_CONTROLLER_INFO *Controller, UINT8 Enable);
// ExitBootServices and legacy boot: disables the buffer of every managed
// controller, then closes the event that fired.
VOID EFIAPI NvmeHmbExitNotify(EFI_EVENT Event, VOID *Context);

// ---- Shutdown at reset -------------------------------------------------------

// Add TRUE takes one reference on the shutdown-at-reset registration, FALSE
// drops one (nothing at 0). The first reference registers NvmeResetNotify
// with the reset notification protocol, or, without that protocol, joins
// the reset event group; the last one undoes that. No status.
VOID NvmeRegisterResetShutdown(BOOLEAN Add);
// The reset notification: shuts every managed controller down.
VOID EFIAPI NvmeResetNotify(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
// Normal shutdown of every managed controller: the host memory buffer back,
// the I/O queue pair deleted, CC.SHN set and CSTS.SHST awaited within the
// controller's budget. Given an event (the reset group's), closes it first.
VOID EFIAPI NvmeShutdownControllers(EFI_EVENT Event, VOID *Context);

// ---- Ready to boot -----------------------------------------------------------

// Advances the pre-boot software load count of the progress marker on
// every managed controller that can save it (saturating at 255). No status.
VOID NvmeUpdateProgressMarker(VOID);
// Ready to boot: the progress marker, then the three runtime pools of the
// SMM handoff are freed and their globals cleared, then the event is
// closed.
VOID EFIAPI NvmeReadyToBootNotify(EFI_EVENT Event, VOID *Context);
