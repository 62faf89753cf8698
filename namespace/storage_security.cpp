// The members of the storage security command protocol installed on the
// namespace children of a controller that supports Security Send and
// Security Receive: each payload travels as one admin command addressed to
// the controller (NSID 0), through the controller's shared request, held
// at TPL_CALLBACK for the whole call.
//
// The caller's 16-bit SecurityProtocolSpecificData is taken in big-endian
// byte order: the SP Specific field of CDW10 (bits 23:8) is the value with
// its two bytes exchanged, so ComID 0001h is passed as 0100h.
//
// The payload is mapped whole or not at all: the controller is only ever
// told of bytes that were mapped, and CDW11 is always the payload's length.
// The protocol sets no alignment, the controller's data pointer needs
// dword alignment: a payload that starts elsewhere travels through an
// aligned pool copy.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvmebus/command_request.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINTN kLongestPayload = 0xFFFFFFFFu;  // CDW11 holds the length
constexpr UINTN kPayloadAlignment = 4;           // PRP entries are dword aligned

// A pool copy of a payload the controller cannot address where it is,
// freed when the scope ends.
class NvmeAlignedPayload {
 public:
  NvmeAlignedPayload() = default;
  ~NvmeAlignedPayload() {
    if (Copy_ != nullptr) gBS->FreePool(Copy_);
  }
  NvmeAlignedPayload(const NvmeAlignedPayload &) = delete;
  NvmeAlignedPayload &operator=(const NvmeAlignedPayload &) = delete;

  // The buffer the command uses for Payload: Payload itself when aligned,
  // else a new pool copy (of its bytes when Fill), or null when the pool
  // has no room.
  VOID *For(VOID *Payload, UINTN Size, bool Fill) {
    if (Size == 0 || reinterpret_cast<UINTN>(Payload) % kPayloadAlignment == 0) return Payload;
    Copy_ = NvmeAllocateZeroPool(EfiBootServicesData, Size);
    if (Copy_ != nullptr && Fill) NvmeCopyMem(Copy_, Payload, Size);
    return Copy_;
  }
  // After a successful receive: the copy's bytes back to the payload.
  VOID Return(VOID *Payload, UINTN Size) const {
    if (Copy_ != nullptr) NvmeCopyMem(Payload, Copy_, Size);
  }

 private:
  VOID *Copy_ = nullptr;
};

// The namespace record of This when it carries the record's signature,
// else null.
NVME_NAMESPACE_INFO *NvmeNamespaceFromStorageSecurity(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This) {
  NVME_NAMESPACE_INFO *Namespace = NVME_RECORD_FROM(This, NVME_NAMESPACE_INFO, StorageSecurity);
  return Namespace->Signature == NVME_NAMESPACE_INFO_SIGNATURE ? Namespace : nullptr;
}

// The record's medium, which stays 0 for the life of the record.
UINT32 NvmeCurrentMediaId(const NVME_NAMESPACE_INFO *Namespace) {
  return Namespace->BlockIo.Media != nullptr ? Namespace->BlockIo.Media->MediaId : 0;
}

UINT32 NvmeSecurityCdw10(UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData) {
  const UINT32 LowByte = SecurityProtocolSpecificData & 0xFFu;
  const UINT32 HighByte = SecurityProtocolSpecificData >> 8;
  return (UINT32{SecurityProtocolId} << 24) | (LowByte << 16) | (HighByte << 8);
}

}  // namespace

EFI_STATUS NvmeSecurityCommand(NVME_CONTROLLER_INFO *Controller, UINT8 Opcode, UINT64 Timeout,
                               UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                               UINTN PayloadBufferSize, VOID *PayloadBuffer,
                               EFI_PCI_IO_PROTOCOL_OPERATION Operation) {
  if (PayloadBufferSize > kLongestPayload) return EFI_DEVICE_ERROR;
  NvmeSharedRequestClaim Claim(Controller);
  if (EFI_ERROR(Claim.Status())) return Claim.Status();
  NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;
  if (Request == nullptr) return EFI_NOT_READY;

  NvmeZeroMem(Request, sizeof(*Request));
  Request->Opcode = Opcode;
  Request->Nsid = 0;
  Request->Cdw10 = NvmeSecurityCdw10(SecurityProtocolId, SecurityProtocolSpecificData);
  Request->Cdw11 = static_cast<UINT32>(PayloadBufferSize);
  Request->Timeout = NvmeTimeoutToMilliseconds(Timeout);

  const bool Receive = Operation == EfiPciIoOperationBusMasterWrite;
  NvmeAlignedPayload Aligned;
  VOID *Payload = Aligned.For(PayloadBuffer, PayloadBufferSize, !Receive);
  if (PayloadBufferSize != 0 && Payload == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
  const EFI_STATUS Status =
      NvmeExecuteAdminCommand(Controller, Request, Payload, PayloadBufferSize, Operation, Completion);
  // The arguments are checked above, so these two come only from the PRP
  // builder refusing the payload (longer than one list page describes, or
  // in need of a list the controller does not take).
  if (Status == EFI_INVALID_PARAMETER || Status == EFI_BAD_BUFFER_SIZE) return EFI_DEVICE_ERROR;
  if (Status == EFI_SUCCESS && Receive) Aligned.Return(PayloadBuffer, PayloadBufferSize);
  return Status;
}

EFI_STATUS EFIAPI NvmeStorageSecurityReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                                 UINT64 Timeout, UINT8 SecurityProtocolId,
                                                 UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                                 VOID *PayloadBuffer, UINTN *PayloadTransferSize) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (PayloadBufferSize != 0 && (PayloadBuffer == nullptr || PayloadTransferSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceFromStorageSecurity(This);
  if (Namespace == nullptr) return EFI_INVALID_PARAMETER;
  if (MediaId != NvmeCurrentMediaId(Namespace)) return EFI_MEDIA_CHANGED;

  const EFI_STATUS Status =
      NvmeSecurityCommand(Namespace->Controller, NVME_ADMIN_SECURITY_RECEIVE, Timeout, SecurityProtocolId,
                          SecurityProtocolSpecificData, PayloadBufferSize, PayloadBuffer,
                          EfiPciIoOperationBusMasterWrite);
  // The payload's length, not a count of the controller's: the payload is
  // mapped whole or the command is not sent.
  if (!EFI_ERROR(Status) && PayloadTransferSize != nullptr) *PayloadTransferSize = PayloadBufferSize;
  return Status;
}

EFI_STATUS EFIAPI NvmeStorageSecuritySendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                              UINT64 Timeout, UINT8 SecurityProtocolId,
                                              UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                              VOID *PayloadBuffer) {
  if (This == nullptr || (PayloadBufferSize != 0 && PayloadBuffer == nullptr)) return EFI_INVALID_PARAMETER;
  NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceFromStorageSecurity(This);
  if (Namespace == nullptr) return EFI_INVALID_PARAMETER;
  if (MediaId != NvmeCurrentMediaId(Namespace)) return EFI_MEDIA_CHANGED;

  return NvmeSecurityCommand(Namespace->Controller, NVME_ADMIN_SECURITY_SEND, Timeout, SecurityProtocolId,
                             SecurityProtocolSpecificData, PayloadBufferSize, PayloadBuffer,
                             EfiPciIoOperationBusMasterRead);
}

BOOLEAN NvmeStorageSecuritySupported(const NVME_CONTROLLER_INFO *Controller) {
  if (Controller == nullptr || Controller->IdentifyController == nullptr) return FALSE;
  return (NvmeRead16(Controller->IdentifyController, NVME_IDCTRL_OACS) & NVME_OACS_SECURITY) != 0;
}

VOID NvmeFillStorageSecurity(NVME_NAMESPACE_INFO *Namespace) {
  Namespace->StorageSecurity.ReceiveData = NvmeStorageSecurityReceiveData;
  Namespace->StorageSecurity.SendData = NvmeStorageSecuritySendData;
}
