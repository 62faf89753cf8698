// Messages handed to the companion SMM driver: one per controller carrying
// a raw copy of its NVME_CONTROLLER_INFO, one per namespace carrying a raw
// copy of its NVME_NAMESPACE_INFO. The communicate buffer is a header (the
// handler's GUID and the message length) followed by the message. Wire
// format: packed, every byte position fixed.
#pragma once

#include "efi/types.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"

// Start of the communicate buffer (the communicate header without its data).
struct SMM_HANDOFF_HEADER {
  EFI_GUID HeaderGuid;    // SMM_HANDOFF_COMMUNICATE_GUID
  UINT64 MessageLength;   // bytes of the SMM_HANDOFF_MESSAGE that follows
};
static_assert(sizeof(SMM_HANDOFF_HEADER) == 24);
static_assert(offsetof(SMM_HANDOFF_HEADER, HeaderGuid) == 0);
static_assert(offsetof(SMM_HANDOFF_HEADER, MessageLength) == 16);

inline constexpr UINTN SMM_HANDOFF_CONTROLLER_PAYLOAD_SIZE = sizeof(NVME_CONTROLLER_INFO);
inline constexpr UINTN SMM_HANDOFF_NAMESPACE_PAYLOAD_SIZE = sizeof(NVME_NAMESPACE_INFO);

#pragma pack(push, 1)
struct SMM_HANDOFF_MESSAGE {
  CHAR8 Signature[8];      // "DXETOSMM", no terminator
  UINT16 ControllerIndex;  // position of the controller in this run's handle buffer
  UINT16 Nsid;             // 0 for a controller; low 16 bits of the NSID otherwise
  UINT8 LastNamespace;     // 1 in the message of the controller's last namespace
  // The raw record copy: the first 456 bytes for a controller message, all
  // 4456 for a namespace message. Copied in and out by bytes (the records'
  // own alignment does not hold here).
  UINT8 Payload[SMM_HANDOFF_NAMESPACE_PAYLOAD_SIZE];
};
#pragma pack(pop)
static_assert(offsetof(SMM_HANDOFF_MESSAGE, Signature) == 0);
static_assert(offsetof(SMM_HANDOFF_MESSAGE, ControllerIndex) == 8);
static_assert(offsetof(SMM_HANDOFF_MESSAGE, Nsid) == 10);
static_assert(offsetof(SMM_HANDOFF_MESSAGE, LastNamespace) == 12);
static_assert(offsetof(SMM_HANDOFF_MESSAGE, Payload) == 13);
static_assert(sizeof(SMM_HANDOFF_MESSAGE) == 4469);

inline constexpr UINTN SMM_HANDOFF_MESSAGE_HEADER_SIZE = offsetof(SMM_HANDOFF_MESSAGE, Payload);
inline constexpr UINTN SMM_HANDOFF_CONTROLLER_MESSAGE_LENGTH =
    SMM_HANDOFF_MESSAGE_HEADER_SIZE + SMM_HANDOFF_CONTROLLER_PAYLOAD_SIZE;
inline constexpr UINTN SMM_HANDOFF_NAMESPACE_MESSAGE_LENGTH =
    SMM_HANDOFF_MESSAGE_HEADER_SIZE + SMM_HANDOFF_NAMESPACE_PAYLOAD_SIZE;
static_assert(SMM_HANDOFF_CONTROLLER_MESSAGE_LENGTH == 469);
static_assert(SMM_HANDOFF_NAMESPACE_MESSAGE_LENGTH == 4469);

// Size of the communicate buffer the driver allocates; the largest message
// with its header fits with room to spare.
inline constexpr UINTN SMM_HANDOFF_COMM_BUFFER_SIZE = 4952;
static_assert(sizeof(SMM_HANDOFF_HEADER) + SMM_HANDOFF_NAMESPACE_MESSAGE_LENGTH <= SMM_HANDOFF_COMM_BUFFER_SIZE);

// Sizes of the runtime copies the messages point to.
inline constexpr UINTN SMM_HANDOFF_IDENTIFY_COPY_SIZE = 4096;
inline constexpr UINTN SMM_HANDOFF_MEDIA_COPY_SIZE = 48;

// Offsets of the fields rewritten in the record copies.
static_assert(offsetof(NVME_CONTROLLER_INFO, IdentifyController) == 360);
static_assert(offsetof(NVME_CONTROLLER_INFO, SmmScratchPage) == 280);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.Media) == 4160);

// The whole communicate buffer as sent.
#pragma pack(push, 1)
struct SMM_HANDOFF_BUFFER {
  SMM_HANDOFF_HEADER Header;
  SMM_HANDOFF_MESSAGE Message;
};
#pragma pack(pop)
static_assert(offsetof(SMM_HANDOFF_BUFFER, Header) == 0);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message) == 24);
static_assert(sizeof(SMM_HANDOFF_BUFFER) == 24 + 4469);

inline constexpr CHAR8 SMM_HANDOFF_SIGNATURE[8] = {'D', 'X', 'E', 'T', 'O', 'S', 'M', 'M'};
