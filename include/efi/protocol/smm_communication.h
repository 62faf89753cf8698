// SMM communication protocol: hands a buffer to handlers in System
// Management Mode. The buffer starts with a header naming the handler.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// Start of every communicate buffer. MessageLength counts the bytes of Data.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, HeaderGuid) == 0);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);

// Bytes before Data.
inline constexpr UINTN EFI_SMM_COMMUNICATE_HEADER_SIZE = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// CommSize: in, the size of the whole buffer, header included; out, the
// size the handler returned.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);
static_assert(offsetof(EFI_SMM_COMMUNICATION_PROTOCOL, Communicate) == 0);
