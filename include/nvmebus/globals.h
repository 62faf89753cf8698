// Driver-wide globals. Each is constant-initialised (null or its fixed
// starting value at load), so the image needs no constructors.
#pragma once

#include "efi/system_table.h"
#include "nvmebus/list.h"

// The system table handed to the entry point, and its two service tables.
// Stored by _ModuleEntryPoint before anything else runs.
extern constinit EFI_SYSTEM_TABLE *gST;
extern constinit EFI_BOOT_SERVICES *gBS;
extern constinit EFI_RUNTIME_SERVICES *gRT;

// The NVME_DMA_BUFFER_SET records, one per NVMe PCI function; sets are
// appended and never removed.
extern constinit LIST_ENTRY gDmaBufferSetList;
// 1 once the End-of-DXE notification has run; never cleared.
extern constinit UINT8 gEndOfDxeDone;

struct BLOCK_WRITE_POLICY_PROTOCOL;
// The platform's block write policy, located by Start; null until found.
extern constinit BLOCK_WRITE_POLICY_PROTOCOL *gBlockWritePolicy;

struct CONTROLLER_START_HOOK_PROTOCOL;
struct PASSWORD_SECURITY_HOOK_PROTOCOL;
struct TCG_SECURITY_HOOK_PROTOCOL;
struct PCD_PROTOCOL;
struct EFI_STATUS_CODE_RUNTIME_PROTOCOL;
struct EFI_RESET_NOTIFICATION_PROTOCOL;
struct EFI_DRIVER_BINDING_PROTOCOL;
struct EFI_COMPONENT_NAME2_PROTOCOL;

// The driver's two protocol instances, installed together on a handle of
// their own by the entry point. Writable data: the firmware writes
// DriverBindingHandle, and conformance tools patch members.
extern constinit EFI_DRIVER_BINDING_PROTOCOL gNvmeDriverBinding;
extern constinit EFI_COMPONENT_NAME2_PROTOCOL gNvmeComponentName2;

// Runtime memory set aside at entry for the SMM handoff: a 4952-byte
// communication buffer, a 4096-byte Identify Controller copy, a 48-byte
// media copy (all three freed at ready to boot) and one reserved page that
// is never freed.
extern constinit VOID *gSmmCommBuffer;
extern constinit VOID *gIdentifyRuntimeCopy;
extern constinit VOID *gMediaRuntimeCopy;
extern constinit EFI_PHYSICAL_ADDRESS gSmmReservedPage;

// The PCI I/O arrival notification: its event and registration key.
extern constinit EFI_EVENT gPciIoNotifyEvent;
extern constinit VOID *gPciIoNotifyRegistration;
// The notification of PCI device hook installations (a hook a platform
// component installs on a function after its PCI I/O): its event and
// registration key, and the NVMe functions that arrived without a hook
// yet (NVME_PCI_ARRIVAL records, boot-services pool, each freed when its
// hook is called).
extern constinit EFI_EVENT gPciHookNotifyEvent;
extern constinit VOID *gPciHookNotifyRegistration;
extern constinit LIST_ENTRY gPciArrivalsAwaitingHook;

// "MemoryOverwriteRequestControl" as read at entry; 0FEh (bit 0 clear) when
// the variable is absent or not one byte long. Bit 0 requests a memory
// overwrite.
extern constinit UINT8 gMorControl;

// Platform hooks, located by Start on first use; null until found.
extern constinit CONTROLLER_START_HOOK_PROTOCOL *gControllerStartHook;
extern constinit PASSWORD_SECURITY_HOOK_PROTOCOL *gPasswordSecurityHook;
extern constinit TCG_SECURITY_HOOK_PROTOCOL *gTcgSecurityHook;

// The driver's own ready-to-boot TCG actions; created at most once and
// kept open, as ready to boot is signalled again before each boot option.
extern constinit EFI_EVENT gTcgReadyToBootEvent;
// What the boot-time security work did to each drive this boot
// (NVME_TCG_BOOT_DRIVE, platform/platform.h), so that a drive connected
// again is known again. An entry that remembers only what held for one
// connection goes when that controller is released; the others stay for
// the boot.
extern constinit LIST_ENTRY gTcgBootDriveList;
// Exit-boot-services and legacy-boot events of the host memory buffer.
extern constinit EFI_EVENT gHmbExitBootServicesEvent;
extern constinit EFI_EVENT gHmbLegacyBootEvent;
// The host memory buffers lent to controllers, each with its disabling
// command ready, so that those events can take them back without memory
// services.
extern constinit LIST_ENTRY gHmbLeaseList;
// References on the shutdown-at-reset registration, the running
// controllers that hold them (one NVME_RESET_REFERENCE each: the record's
// layout is shared with the SMM side and has no byte of the driver's to
// spare), and the event of the fallback reset group.
extern constinit UINT8 gResetNotifyCount;
extern constinit LIST_ENTRY gResetReferenceList;
extern constinit EFI_EVENT gResetEvent;
// The reset notification protocol instance the shutdown is registered
// with; null when the event group is used or nothing is registered.
extern constinit EFI_RESET_NOTIFICATION_PROTOCOL *gResetNotification;
// Next legacy disk number: 1 to 255, and 0 once all of them are handed out.
extern constinit UINT8 gLegacyDeviceNumber;

// A controller whose first Start is still running: its record protocol is
// on the handle from the admin queues on, but its Identify data, namespace
// list, I/O queues and namespaces come later. Each such Start links one
// entry on its own stack for as long as it runs (the chain holds nested
// Starts of other controllers too); the SMM handoff leaves these
// controllers out.
struct NVME_STARTING_CONTROLLER {
  NVME_STARTING_CONTROLLER *Next;
  EFI_HANDLE Controller;
};
extern constinit NVME_STARTING_CONTROLLER *gStartingControllers;

// Cached PCD_PROTOCOL and status code protocol; null until found, and a
// failed lookup is tried again at the next use.
extern constinit PCD_PROTOCOL *gPcdProtocol;
extern constinit EFI_STATUS_CODE_RUNTIME_PROTOCOL *gStatusCodeProtocol;

// The time-stamp-counter frequency in Hz that the delay derived from CPUID
// at its first use: 0 when none can be derived (the delay then waits with
// Stall), NVME_TIME_STAMP_FREQUENCY_UNKNOWN until then.
inline constexpr UINT64 NVME_TIME_STAMP_FREQUENCY_UNKNOWN = ~UINT64{0};
extern constinit UINT64 gTimeStampFrequency;
// Without a counter frequency, the timer event on which a completion wait
// keeps its limit in firmware time (created at the first controller
// bring-up, kept for the boot; null when it could not be had), and 1 while
// a wait has it set, so that a wait nested inside that one does without.
extern constinit EFI_EVENT gWaitTimerEvent;
extern constinit UINT8 gWaitTimerInUse;

// Writes every global above back to its load-time value. Only a statically
// linked driver (host builds) needs it, before it starts in a new firmware
// environment; a loaded image gets fresh globals at every load.
// NvmeRestoreRuntimeGlobals (runtime/) restores the runtime's globals;
// NvmeRestoreLoadTimeGlobals (driver/) those and the two protocol
// instances.
VOID NvmeRestoreRuntimeGlobals(VOID);
VOID NvmeRestoreLoadTimeGlobals(VOID);
