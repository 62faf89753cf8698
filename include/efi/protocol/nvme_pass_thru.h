// NVM Express pass-through protocol: caller-built NVMe commands sent to a
// controller's admin or I/O queue, and the namespace enumeration and device
// path functions that go with it.
#pragma once

#include "efi/types.h"

// Defines the binary layouts and call signatures for sending NVMe commands through a controller's
// driver. A caller fills a command, points a packet at it together with a completion and optional
// data buffers, and hands the packet to PassThru, which writes the result back through the same
// packet. Namespace numbers for those calls come from GetNextNamespace or from translating a
// device path. This type is only passed by pointer here, so a forward declaration is enough.
struct EFI_DEVICE_PATH_PROTOCOL;

inline constexpr EFI_GUID EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// ---- Mode -----------------------------------------------------------------
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
// Without this bit PassThru blocks even when the caller supplies an Event, so test it before
// relying on asynchronous completion.
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM = 0x0008;

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // 0 and 1 both mean no alignment requirement. Any other value is a power of two that must divide
  // the start address of the transfer and metadata buffers: with 4, an address ending in 0x2 is
  // not acceptable.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE) == 12);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_MODE, Attributes) == 0);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_MODE, IoAlign) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_MODE, NvmeVersion) == 8);

// ---- Command packet ---------------------------------------------------------

// QueueType of a command packet.
inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;

// Command dword 0 as the caller gives it: opcode and fused operation. The
// command identifier and PRP/SGL selection are the pass-through's to set.
struct NVME_CDW0 {
  // The fields fill the dword from bit 0 upwards: opcode in bits 0-7, fused operation in bits 8-9
  // and the remaining 22 bits reserved. Opcode 0x06 with no fusing therefore gives 0x00000006.
  // Clear the reserved bits instead of leaving stack contents in them.
  UINT32 Opcode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
};
static_assert(sizeof(NVME_CDW0) == 4);

// Flags of EFI_NVM_EXPRESS_COMMAND: which command dwords the caller set.
inline constexpr UINT8 CDW2_VALID = 0x01;
// One bit per optional dword, to be ORed together: a command using dwords 10 and 11 sets 0x04 |
// 0x08 = 0x0C. Dwords 4 to 9 have no bit because they carry the metadata and data pointers, which
// are derived from the packet's buffers.
inline constexpr UINT8 CDW3_VALID = 0x02;
inline constexpr UINT8 CDW10_VALID = 0x04;
inline constexpr UINT8 CDW11_VALID = 0x08;
inline constexpr UINT8 CDW12_VALID = 0x10;
inline constexpr UINT8 CDW13_VALID = 0x20;
inline constexpr UINT8 CDW14_VALID = 0x40;
inline constexpr UINT8 CDW15_VALID = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  // Three bytes of padding follow, which puts Nsid at offset 8. The struct is therefore a
  // description of a command and cannot be copied directly into a 64-byte submission queue entry.
  UINT8 Flags;
  // The namespace is also an argument of PassThru, so keep the two values in step when building a
  // packet.
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw0) == 0);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw2) == 12);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw3) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw11) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw12) == 28);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw13) == 32);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw14) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw15) == 40);

// The four dwords of the completion queue entry.
struct EFI_NVM_EXPRESS_COMPLETION {
  // Command-specific result; its meaning depends on the opcode that was sent.
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  // In the NVMe completion format the low 16 bits hold the command identifier, bit 16 the phase
  // tag and the bits above it the status field.
  UINT32 DW3;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_COMPLETION, DW0) == 0);
static_assert(offsetof(EFI_NVM_EXPRESS_COMPLETION, DW1) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_COMPLETION, DW2) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMPLETION, DW3) == 12);

// CommandTimeout is in 100 ns units; 0 waits without limit.
struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  // Five seconds, for example, is 50,000,000 units.
  UINT64 CommandTimeout;
  VOID *TransferBuffer;
  // A byte count, not a block count. Four bytes of padding follow to align the next pointer.
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  // Both structures are referenced, not embedded. For a non-blocking command they, the packet and
  // the data buffers must stay valid until the event is signalled.
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, CommandTimeout) == 0);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferBuffer) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataLength) == 32);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion) == 48);

// ---- Protocol ---------------------------------------------------------------
struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// NamespaceId 0 addresses the controller itself and 0xFFFFFFFF all namespaces. A null Event
// requests blocking operation.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               EFI_EVENT Event);
// NamespaceId is both input and output. Start with 0xFFFFFFFF to get the first namespace, then
// pass each result back in until EFI_NOT_FOUND ends the walk.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         UINT32 *NamespaceId);
// Allocates a single device path node, not a full path. The caller appends it to the controller's
// path and releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// The inverse of BuildDevicePath: it reads the namespace number out of an NVMe namespace node.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    UINT32 *NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, Mode) == 0);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNextNamespace) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, BuildDevicePath) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNamespace) == 32);
