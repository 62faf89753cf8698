// Definitions of the driver-wide globals declared in nvmebus/globals.h.
#include "nvmebus/globals.h"

#include "efi/protocol/driver_binding.h"

constinit EFI_SYSTEM_TABLE *gST = nullptr;
constinit EFI_BOOT_SERVICES *gBS = nullptr;
constinit EFI_RUNTIME_SERVICES *gRT = nullptr;

constinit LIST_ENTRY gDmaBufferSetList = NVME_LIST_HEAD_INIT(gDmaBufferSetList);
constinit UINT8 gEndOfDxeDone = 0;
constinit BLOCK_WRITE_POLICY_PROTOCOL *gBlockWritePolicy = nullptr;

constinit VOID *gSmmCommBuffer = nullptr;
constinit VOID *gIdentifyRuntimeCopy = nullptr;
constinit VOID *gMediaRuntimeCopy = nullptr;
constinit EFI_PHYSICAL_ADDRESS gSmmReservedPage = 0;

constinit EFI_EVENT gPciIoNotifyEvent = nullptr;
constinit VOID *gPciIoNotifyRegistration = nullptr;

constinit UINT8 gMorControl = 0xFE;

constinit CONTROLLER_START_HOOK_PROTOCOL *gControllerStartHook = nullptr;
constinit PASSWORD_SECURITY_HOOK_PROTOCOL *gPasswordSecurityHook = nullptr;
constinit TCG_SECURITY_HOOK_PROTOCOL *gTcgSecurityHook = nullptr;

constinit EFI_EVENT gTcgReadyToBootEvent = nullptr;
constinit EFI_EVENT gHmbExitBootServicesEvent = nullptr;
constinit EFI_EVENT gHmbLegacyBootEvent = nullptr;
constinit UINT8 gResetNotifyCount = 0;
constinit EFI_EVENT gResetEvent = nullptr;
constinit UINT8 gLegacyDeviceNumber = 1;

constinit PCD_PROTOCOL *gPcdProtocol = nullptr;
constinit EFI_STATUS_CODE_RUNTIME_PROTOCOL *gStatusCodeProtocol = nullptr;

constinit UINT64 gTimeStampFrequency = NVME_TIME_STAMP_FREQUENCY_UNKNOWN;

// The values above, written again. A driver image starts from them at every
// load; a statically linked driver (host builds) keeps its globals for the
// life of the process and calls this before it starts in a new environment.
VOID NvmeRestoreLoadTimeGlobals(VOID) {
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  NvmeListInitialize(&gDmaBufferSetList);
  gEndOfDxeDone = 0;
  gBlockWritePolicy = nullptr;
  gSmmCommBuffer = nullptr;
  gIdentifyRuntimeCopy = nullptr;
  gMediaRuntimeCopy = nullptr;
  gSmmReservedPage = 0;
  gPciIoNotifyEvent = nullptr;
  gPciIoNotifyRegistration = nullptr;
  gMorControl = 0xFE;
  gControllerStartHook = nullptr;
  gPasswordSecurityHook = nullptr;
  gTcgSecurityHook = nullptr;
  gTcgReadyToBootEvent = nullptr;
  gHmbExitBootServicesEvent = nullptr;
  gHmbLegacyBootEvent = nullptr;
  gResetNotifyCount = 0;
  gResetEvent = nullptr;
  gLegacyDeviceNumber = 1;
  gPcdProtocol = nullptr;
  gStatusCodeProtocol = nullptr;
  gTimeStampFrequency = NVME_TIME_STAMP_FREQUENCY_UNKNOWN;
  gNvmeDriverBinding.ImageHandle = nullptr;
  gNvmeDriverBinding.DriverBindingHandle = nullptr;
}
