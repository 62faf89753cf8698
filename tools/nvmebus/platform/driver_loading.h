// Loading the driver into a platform's firmware environment, the same way
// for every command: NvmeBusDxe.efi through the host loader, or the driver
// linked into the tool.
#pragma once

#include <string>

#include "efi/types.h"
#include "host/environment.h"
#include "tools/nvmebus/platform/boot_options.h"

namespace nvmebus {

// The image this build made (NvmeBusDxe.efi), or empty when unknown.
std::string BuiltImagePath();

// The image a run loads: the options' path, or the image of this build.
// Empty with DriverSource::kLinked. Throws BootError when there is no image
// or it is not a readable regular file.
std::string DriverImagePath(DriverSource driver, const std::string &image_path);

// Runs the driver's entry point (the image at `image`, or the linked driver
// with its load-time globals restored). Returns the entry point's status, or
// EFI_LOAD_ERROR with *load_error set when the image does not load.
EFI_STATUS LoadDriver(host::FirmwareEnvironment &env, DriverSource driver, const std::string &image,
                      EFI_HANDLE *image_handle, std::string *load_error);

}  // namespace nvmebus
