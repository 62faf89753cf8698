// The data members of every namespace's EFI_BLOCK_IO_PROTOCOL: ReadBlocks,
// WriteBlocks (after asking the platform's block write policy) and
// FlushBlocks. Each finds its namespace record from the embedded interface
// and holds its controller's shared request, at TPL_CALLBACK, for the whole
// request: a caller that interrupts a request of the same controller from a
// higher TPL is refused with EFI_NOT_READY, nothing sent.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "namespace/namespace.h"
#include "nvme/opcodes.h"
#include "nvmebus/command_request.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"

namespace {

constexpr UINT32 kFlushTimeoutMs = 1000;

NVME_NAMESPACE_INFO *NvmeNamespaceFromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  return NVME_RECORD_FROM(This, NVME_NAMESPACE_INFO, BlockIo);
}

// A write on a platform with a block write policy: only a refusal of the
// policy stops it; any other answer, error or not, lets it go on. Out of
// line, so that a write on a platform without a policy hands over to the
// data path at once.
__attribute__((noinline)) EFI_STATUS NvmeWriteAfterPolicy(BLOCK_WRITE_POLICY_PROTOCOL *Policy,
                                                          EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                                          UINTN BufferSize, VOID *Buffer) {
  if (Policy->CheckWrite(Policy, This, Lba, BufferSize) == EFI_ACCESS_DENIED) return EFI_ACCESS_DENIED;
  return NvmeBlockIoTransfer(This, MediaId, Lba, BufferSize, Buffer, NVME_IO_WRITE);
}

}  // namespace

EFI_STATUS EFIAPI NvmeBlockIoReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        VOID *Buffer) {
  return NvmeBlockIoTransfer(This, MediaId, Lba, BufferSize, Buffer, NVME_IO_READ);
}

EFI_STATUS EFIAPI NvmeBlockIoWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         VOID *Buffer) {
  // The policy is asked before the claim: it is the platform's, and may
  // take its time at the caller's TPL.
  BLOCK_WRITE_POLICY_PROTOCOL *Policy = gBlockWritePolicy;
  if (Policy != nullptr) return NvmeWriteAfterPolicy(Policy, This, MediaId, Lba, BufferSize, Buffer);
  return NvmeBlockIoTransfer(This, MediaId, Lba, BufferSize, Buffer, NVME_IO_WRITE);
}

EFI_STATUS EFIAPI NvmeBlockIoFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceFromBlockIo(This);
  NVME_CONTROLLER_INFO *Controller = Namespace->Controller;
  NvmeSharedRequestClaim Claim(Controller);
  if (EFI_ERROR(Claim.Status())) return Claim.Status();
  NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;

  NvmeZeroMem(Request, sizeof(*Request));
  Request->Opcode = NVME_IO_FLUSH;
  Request->Nsid = Namespace->NamespaceId;
  Request->AdminQueue = 0;
  Request->QueueId = Controller->IoQueueId;
  Request->Timeout = kFlushTimeoutMs;

  UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
  return NvmeExecuteClaimedCommand(Controller, Request, Completion);
}
