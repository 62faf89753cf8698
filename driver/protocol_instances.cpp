// The driver's two protocol instances. Both are writable data: the firmware
// writes DriverBindingHandle when it installs the binding, the entry point
// writes ImageHandle, and conformance tools patch members.
#include "driver/driver.h"
#include "nvmebus/globals.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gNvmeDriverBinding = {
    NvmeBindingSupported, NvmeBindingStart, NvmeBindingStop, NVME_DRIVER_BINDING_VERSION, nullptr, nullptr,
};

constinit EFI_COMPONENT_NAME2_PROTOCOL gNvmeComponentName2 = {
    NvmeGetDriverName,
    NvmeGetControllerName,
    NVME_SUPPORTED_LANGUAGES,
};
