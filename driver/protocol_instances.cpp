// The driver's protocol instances. All are writable data: the firmware
// writes DriverBindingHandle when it installs the binding, the entry point
// writes ImageHandle, and conformance tools patch members.
#include "controller/controller.h"
#include "driver/driver.h"
#include "nvmebus/globals.h"

namespace {

// The instances as they are at load.
constexpr EFI_DRIVER_BINDING_PROTOCOL kDriverBindingAtLoad = {
    .Supported = NvmeBindingSupported,
    .Start = NvmeBindingStart,
    .Stop = NvmeBindingStop,
    .Version = NVME_DRIVER_BINDING_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

constexpr EFI_COMPONENT_NAME2_PROTOCOL kComponentName2AtLoad = {
    .GetDriverName = NvmeGetDriverName,
    .GetControllerName = NvmeGetControllerName,
    .SupportedLanguages = NVME_SUPPORTED_LANGUAGES,
};

constexpr NVME_EXECUTE_COMMAND_PROTOCOL kSharedExecuteCommandAtLoad = {.ExecuteCommand = NvmeExecuteCommand};

}  // namespace

constinit NVME_EXECUTE_COMMAND_PROTOCOL gNvmeSharedExecuteCommand = kSharedExecuteCommandAtLoad;
constinit EFI_DRIVER_BINDING_PROTOCOL gNvmeDriverBinding = kDriverBindingAtLoad;
constinit EFI_COMPONENT_NAME2_PROTOCOL gNvmeComponentName2 = kComponentName2AtLoad;

VOID NvmeRestoreProtocolInstances(VOID) {
  gNvmeDriverBinding = kDriverBindingAtLoad;
  gNvmeComponentName2 = kComponentName2AtLoad;
  gNvmeSharedExecuteCommand = kSharedExecuteCommandAtLoad;
}
