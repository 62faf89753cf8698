// Definitions of the driver-wide globals declared in nvmebus/globals.h.
#include "nvmebus/globals.h"

#include "driver/driver.h"

// Every driver global with its type and its value at load, in one list: the
// definitions below and NvmeRestoreLoadTimeGlobals are both made from it, so
// a global added here is restored too. A global declared in
// nvmebus/globals.h belongs in this list.
#define NVME_DRIVER_GLOBALS(X)                                                    \
  X(EFI_SYSTEM_TABLE *, gST, nullptr)                                             \
  X(EFI_BOOT_SERVICES *, gBS, nullptr)                                            \
  X(EFI_RUNTIME_SERVICES *, gRT, nullptr)                                         \
  X(LIST_ENTRY, gDmaBufferSetList, NVME_LIST_HEAD_INIT(gDmaBufferSetList))        \
  X(UINT8, gEndOfDxeDone, 0)                                                      \
  X(BLOCK_WRITE_POLICY_PROTOCOL *, gBlockWritePolicy, nullptr)                    \
  X(VOID *, gSmmCommBuffer, nullptr)                                              \
  X(VOID *, gIdentifyRuntimeCopy, nullptr)                                        \
  X(VOID *, gMediaRuntimeCopy, nullptr)                                           \
  X(EFI_PHYSICAL_ADDRESS, gSmmReservedPage, 0)                                    \
  X(EFI_EVENT, gPciIoNotifyEvent, nullptr)                                        \
  X(VOID *, gPciIoNotifyRegistration, nullptr)                                    \
  X(EFI_EVENT, gPciHookNotifyEvent, nullptr)                                      \
  X(VOID *, gPciHookNotifyRegistration, nullptr)                                  \
  X(LIST_ENTRY, gPciArrivalsAwaitingHook, NVME_LIST_HEAD_INIT(gPciArrivalsAwaitingHook)) \
  X(UINT8, gMorControl, 0xFE)                                                     \
  X(CONTROLLER_START_HOOK_PROTOCOL *, gControllerStartHook, nullptr)              \
  X(PASSWORD_SECURITY_HOOK_PROTOCOL *, gPasswordSecurityHook, nullptr)            \
  X(TCG_SECURITY_HOOK_PROTOCOL *, gTcgSecurityHook, nullptr)                      \
  X(EFI_EVENT, gTcgReadyToBootEvent, nullptr)                                     \
  X(LIST_ENTRY, gTcgBootDriveList, NVME_LIST_HEAD_INIT(gTcgBootDriveList))        \
  X(EFI_EVENT, gHmbExitBootServicesEvent, nullptr)                                \
  X(EFI_EVENT, gHmbLegacyBootEvent, nullptr)                                      \
  X(LIST_ENTRY, gHmbLeaseList, NVME_LIST_HEAD_INIT(gHmbLeaseList))                \
  X(UINT8, gResetNotifyCount, 0)                                                  \
  X(LIST_ENTRY, gResetReferenceList, NVME_LIST_HEAD_INIT(gResetReferenceList))    \
  X(EFI_EVENT, gResetEvent, nullptr)                                              \
  X(EFI_RESET_NOTIFICATION_PROTOCOL *, gResetNotification, nullptr)               \
  X(UINT8, gLegacyDeviceNumber, 1)                                                \
  X(NVME_STARTING_CONTROLLER *, gStartingControllers, nullptr)                   \
  X(PCD_PROTOCOL *, gPcdProtocol, nullptr)                                        \
  X(EFI_STATUS_CODE_RUNTIME_PROTOCOL *, gStatusCodeProtocol, nullptr)            \
  X(UINT64, gTimeStampFrequency, NVME_TIME_STAMP_FREQUENCY_UNKNOWN)             \
  X(EFI_EVENT, gWaitTimerEvent, nullptr)                                          \
  X(UINT8, gWaitTimerInUse, 0)

#define NVME_DEFINE_GLOBAL(Type, Name, LoadValue) constinit Type Name = LoadValue;
NVME_DRIVER_GLOBALS(NVME_DEFINE_GLOBAL)
#undef NVME_DEFINE_GLOBAL

// A driver image starts from the load values at every load; a statically
// linked driver (host builds) keeps its globals for the life of the process
// and calls this before it starts in a new environment.
VOID NvmeRestoreLoadTimeGlobals(VOID) {
#define NVME_RESTORE_GLOBAL(Type, Name, LoadValue) Name = LoadValue;
  NVME_DRIVER_GLOBALS(NVME_RESTORE_GLOBAL)
#undef NVME_RESTORE_GLOBAL
  NvmeRestoreProtocolInstances();
}
