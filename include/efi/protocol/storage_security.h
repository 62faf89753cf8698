// Storage security command protocol: security protocol IN / OUT transfers
// (for NVMe: Security Receive / Security Send) on one medium.
#pragma once

#include "efi/types.h"

// Describes the interface through which a driver exchanges security protocol payloads with a
// storage device. A caller finds the interface by this GUID, then passes it back as This with the
// media ID, protocol ID and payload buffer. The device's replies come through ReceiveData and
// requests go out through SendData.
inline constexpr EFI_GUID EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID = {
    0xC88B0B6D, 0x0DFC, 0x49A7, {0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78}};

// Declared early because both function types take a pointer to it before its members are known.
struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;

// Timeout is in 100 ns units; 0 waits without limit.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              UINT32 MediaId, UINT64 Timeout,
                                                              UINT8 SecurityProtocolId,
                                                              UINT16 SecurityProtocolSpecificData,
                                                              UINTN PayloadBufferSize, VOID *PayloadBuffer,
                                                              UINTN *PayloadTransferSize);
// Sending has no transfer size output, unlike receiving, where the reply may be shorter than the
// buffer.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                           UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                                           UINT16 SecurityProtocolSpecificData,
                                                           UINTN PayloadBufferSize, VOID *PayloadBuffer);

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};
// Two 8-byte pointers; their order is part of the binary interface.
static_assert(sizeof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL) == 16);
static_assert(offsetof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, ReceiveData) == 0);
static_assert(offsetof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, SendData) == 8);
