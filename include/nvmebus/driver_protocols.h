// Interfaces the driver installs on each controller handle for other
// platform drivers: the controller record (NVME_CONTROLLER_INFO_PROTOCOL,
// whose interface is the NVME_CONTROLLER_INFO itself), the command executor,
// and the started marker (a null interface).
#pragma once

#include "efi/types.h"

struct NVME_CONTROLLER_INFO;
struct NVME_COMMAND_REQUEST;

inline constexpr EFI_GUID NVME_CONTROLLER_INFO_PROTOCOL_GUID = {
    0xAFA4CF3F, 0xAF71, 0x4C30, {0xA4, 0xFB, 0x29, 0x10, 0xE7, 0x71, 0xF9, 0xB0}};

inline constexpr EFI_GUID NVME_EXECUTE_COMMAND_PROTOCOL_GUID = {
    0xE96AB3B3, 0x373E, 0x45D1, {0xB5, 0x03, 0x9A, 0xC2, 0x94, 0xD5, 0xBF, 0x7F}};

inline constexpr EFI_GUID CONTROLLER_STARTED_MARKER_GUID = {
    0x2973D835, 0x2CFF, 0x4009, {0xA0, 0xA2, 0x4E, 0xFF, 0xBD, 0x9B, 0x1D, 0x63}};

// Runs one command to completion on Controller (the record obtained from
// NVME_CONTROLLER_INFO_PROTOCOL). Completion receives the 16-byte completion
// queue entry and is required. The interface pointer is not an argument.
typedef EFI_STATUS(EFIAPI *NVME_EXECUTE_COMMAND)(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                                 VOID *Completion);

struct NVME_EXECUTE_COMMAND_PROTOCOL {
  NVME_EXECUTE_COMMAND ExecuteCommand;
};
static_assert(sizeof(NVME_EXECUTE_COMMAND_PROTOCOL) == 8);
static_assert(offsetof(NVME_EXECUTE_COMMAND_PROTOCOL, ExecuteCommand) == 0);
