// Printable names of the firmware's values: statuses by their UEFI names,
// GUIDs by the name of the protocol (or group, or marker) they stand for,
// else in registry format.
#pragma once

#include <string>

#include "efi/types.h"

namespace nvmebus {

// "EFI_SUCCESS", "EFI_DEVICE_ERROR", ...; an unknown value in hexadecimal.
std::string StatusName(EFI_STATUS status);
// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C".
std::string GuidText(const EFI_GUID &guid);
// "EFI_BLOCK_IO_PROTOCOL", "NVME_CONTROLLER_INFO_PROTOCOL", ...; a GUID this
// project does not know in registry format.
std::string GuidName(const EFI_GUID &guid);
// True when GuidName knows the GUID.
bool KnownGuid(const EFI_GUID &guid);

}  // namespace nvmebus
