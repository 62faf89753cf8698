// Starts an EFI application (a boot loader) as the boot option: loaded with
// LoadImage from the file's bytes as \EFI\BOOT\BOOTX64.EFI of the boot
// device, given its scripted keys, started with StartImage and watched (its
// console, its Block I/O requests, how it ended). Bounded: one that makes
// no Block I/O request and reads no key for the idle limit is stopped, when
// it asks for a key with none left or, spinning in its own code, at the
// next 100 ms alarm.
#pragma once

#include "efi/types.h"
#include "tools/nvmebus/boot_options.h"
#include "tools/nvmebus/report.h"

namespace host {
class FirmwareEnvironment;
}

namespace nvmebus {

// Runs options.app_path with `parent` (the driver's image) as its parent
// image. Returns StartImage's status (LoadImage's when it did not load).
EFI_STATUS RunApplication(host::FirmwareEnvironment &env, EFI_HANDLE parent, const BootOptions &options,
                          ApplicationReport *report);

// The report's lines for the application stage.
std::vector<std::string> ApplicationEvents(const ApplicationReport &report);

}  // namespace nvmebus
