// The PassThru member: checks the caller's packet, asks the write policy
// about a command that changes blocks, builds a private request from the
// packet, maps the data buffer in the direction the opcode moves data, and
// hands the command to the rules of its queue. Whatever way the call ends,
// the request is freed and the mappings and the bounce buffer released.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "controller/scoped_mapping.h"
#include "nvme/opcodes.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/pass_thru_instance.h"
#include "passthru/pass_thru.h"
#include "passthru/pass_thru_command.h"

namespace {

// The packet's own checks after This and Packet, in this order.
// EFI_INVALID_PARAMETER for the first that fails.
EFI_STATUS CheckPacket(const EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                       const EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet) {
  if (Packet->TransferLength != 0 && Packet->TransferBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->NvmeCmd == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->QueueType > NVME_IO_QUEUE) return EFI_INVALID_PARAMETER;
  if (Packet->NvmeCompletion == nullptr) return EFI_INVALID_PARAMETER;
  // IoAlign constrains where the buffer starts, not how long it is.
  const UINT32 IoAlign = This->Mode != nullptr ? This->Mode->IoAlign : 0;
  if (Packet->TransferBuffer != nullptr && IoAlign > 1 &&
      reinterpret_cast<UINTN>(Packet->TransferBuffer) % IoAlign != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The command dwords the caller flagged valid; the others stay 0. CDW2 and
// CDW3 are never passed on.
VOID FillRequest(NVME_COMMAND_REQUEST *Request, const EFI_NVM_EXPRESS_COMMAND &Cmd, UINT8 QueueType,
                 UINT64 CommandTimeout) {
  Request->Opcode = static_cast<UINT8>(Cmd.Cdw0.Opcode);
  Request->Flags = static_cast<UINT8>(Cmd.Cdw0.FusedOperation);
  Request->Nsid = Cmd.Nsid;
  const UINT32 Sources[] = {Cmd.Cdw10, Cmd.Cdw11, Cmd.Cdw12, Cmd.Cdw13, Cmd.Cdw14, Cmd.Cdw15};
  UINT32 *Targets[] = {&Request->Cdw10, &Request->Cdw11, &Request->Cdw12,
                       &Request->Cdw13, &Request->Cdw14, &Request->Cdw15};
  for (UINTN Index = 0; Index < 6; ++Index) {
    if ((Cmd.Flags & (CDW10_VALID << Index)) != 0) *Targets[Index] = Sources[Index];
  }
  Request->AdminQueue = QueueType == NVME_ADMIN_QUEUE ? 1 : 0;
  Request->QueueId = QueueType;
  Request->Timeout = NvmeTimeoutToMilliseconds(CommandTimeout);
}

// The bus-master operation for the data an opcode moves (its bits 1:0).
EFI_PCI_IO_PROTOCOL_OPERATION OperationFor(UINT8 Opcode) {
  switch (NvmeOpcodeDataTransfer(Opcode)) {
    case NVME_XFER_CONTROLLER_TO_HOST: return EfiPciIoOperationBusMasterWrite;
    case NVME_XFER_BIDIRECTIONAL: return EfiPciIoOperationBusMasterCommonBuffer;
    default: return EfiPciIoOperationBusMasterRead;
  }
}

// I/O Read, Write and Compare go through the block path, which maps the
// caller's buffer itself.
bool UsesBlockPath(UINT8 QueueType, UINT8 Opcode) {
  return QueueType == NVME_IO_QUEUE &&
         (Opcode == NVME_IO_READ || Opcode == NVME_IO_WRITE || Opcode == NVME_IO_COMPARE);
}

// What one call holds: the request, the controller's PRP-list page mapping,
// the data mapping and the bounce buffer of a bidirectional command, all
// given back when the call ends (the mappings before the buffer).
class PassThruHoldings {
 public:
  explicit PassThruHoldings(EFI_PCI_IO_PROTOCOL *PciIo) : List(PciIo), Mapping(PciIo), PciIo_(PciIo) {}
  ~PassThruHoldings() {
    List.Release();
    Mapping.Release();
    if (Bounce != nullptr) PciIo_->FreeBuffer(PciIo_, BouncePages, Bounce);
    if (Request != nullptr) gBS->FreePool(Request);
  }
  PassThruHoldings(const PassThruHoldings &) = delete;
  PassThruHoldings &operator=(const PassThruHoldings &) = delete;

  // Pages of PCI I/O memory for Length bytes of a bidirectional command,
  // with the caller's data copied in. The status of AllocateBuffer.
  EFI_STATUS AllocateBounce(const VOID *Data, UINTN Length) {
    const UINTN Pages = EFI_SIZE_TO_PAGES(Length);
    VOID *Host = nullptr;
    const EFI_STATUS Status = PciIo_->AllocateBuffer(PciIo_, AllocateAnyPages, EfiBootServicesData, Pages, &Host, 0);
    if (EFI_ERROR(Status)) return Status;
    Bounce = Host;
    BouncePages = Pages;
    NvmeCopyMem(Bounce, Data, Length);
    return EFI_SUCCESS;
  }

  NVME_COMMAND_REQUEST *Request = nullptr;
  NvmeScopedMapping List;
  NvmeScopedMapping Mapping;
  VOID *Bounce = nullptr;
  UINTN BouncePages = 0;

 private:
  EFI_PCI_IO_PROTOCOL *PciIo_;
};

// Maps TransferLength bytes of the buffer; TransferLength becomes the
// length Map accepted. A bidirectional command's data is a common buffer,
// which PCI I/O maps only in its own memory: it goes through a bounce
// buffer of such memory. The status of AllocateBuffer or Map.
EFI_STATUS MapData(NvmePassThruCommand &C, PassThruHoldings &Holdings) {
  const EFI_PCI_IO_PROTOCOL_OPERATION Operation = OperationFor(C.Request->Opcode);
  VOID *Host = C.Buffer;
  if (Operation == EfiPciIoOperationBusMasterCommonBuffer) {
    const EFI_STATUS Status = Holdings.AllocateBounce(C.Buffer, C.Length);
    if (EFI_ERROR(Status)) return Status;
    Host = Holdings.Bounce;
  }
  UINTN Bytes = C.Length;
  const EFI_STATUS Status = Holdings.Mapping.Map(Operation, Host, &Bytes, &C.BusAddress);
  if (EFI_ERROR(Status)) return Status;
  C.Mapped = TRUE;
  if (Bytes < C.Length) C.SetLength(static_cast<UINT32>(Bytes));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  // The command's NSID is the packet's, and every call blocks.
  (void)NamespaceId;
  (void)Event;
  if (This == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's packet is read once: what is checked is what is used.
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Given;
  NvmeCopyMem(&Given, Packet, sizeof(Given));
  EFI_STATUS Status = CheckPacket(This, &Given);
  if (EFI_ERROR(Status)) return Status;
  EFI_NVM_EXPRESS_COMMAND Cmd;
  NvmeCopyMem(&Cmd, Given.NvmeCmd, sizeof(Cmd));
  // The second command of a fused pair would have to follow in the same
  // submission: one synchronous call cannot complete either.
  if (Cmd.Cdw0.FusedOperation != 0) return EFI_INVALID_PARAMETER;

  NVME_CONTROLLER_INFO *Controller = reinterpret_cast<NVME_PASS_THRU_INSTANCE *>(This)->Controller;
  // The platform's write policy is asked before the claim, as WriteBlocks
  // asks it: it may take its time, and read the disk, at the caller's TPL.
  Status = NvmePassThruCheckWritePolicy(Controller, Given.QueueType, Cmd, Given.TransferBuffer,
                                        Given.TransferLength);
  if (EFI_ERROR(Status)) return Status;
  // The namespaces' PRP-list pages and the shared request of the block
  // path are the controller's: a caller that interrupted a request of this
  // controller from a higher TPL is refused before anything is made.
  NvmeSharedRequestClaim Claim(Controller);
  if (EFI_ERROR(Claim.Status())) return Claim.Status();

  NvmePassThruCommand C = {};
  C.Controller = Controller;
  C.Packet = Packet;
  C.Cmd = Cmd;
  C.Buffer = Given.TransferBuffer;
  C.Length = Given.TransferLength;
  C.Completion = Given.NvmeCompletion;
  C.Metadata = Given.MetadataBuffer;
  const UINT8 QueueType = Given.QueueType;

  PassThruHoldings Holdings(Controller->PciIo);
  Holdings.Request =
      static_cast<NVME_COMMAND_REQUEST *>(NvmeAllocateZeroPool(EfiBootServicesData, sizeof(NVME_COMMAND_REQUEST)));
  if (Holdings.Request == nullptr) return EFI_OUT_OF_RESOURCES;
  C.Request = Holdings.Request;
  C.ControllerListMapping = Holdings.List.Slot();
  FillRequest(C.Request, C.Cmd, QueueType, Given.CommandTimeout);

  if (C.Buffer != nullptr && C.Length != 0 && !UsesBlockPath(QueueType, C.Request->Opcode)) {
    Status = MapData(C, Holdings);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = QueueType == NVME_ADMIN_QUEUE ? NvmeRunAdminPassThru(C) : NvmeRunIoPassThru(C);
  // What the controller left in the bounce buffer is the caller's data.
  if (Status == EFI_SUCCESS && Holdings.Bounce != nullptr) NvmeCopyMem(C.Buffer, Holdings.Bounce, C.Length);
  return Status;
}
