// The data members of every namespace's EFI_BLOCK_IO_PROTOCOL: ReadBlocks,
// WriteBlocks (after asking the platform's block write policy) and
// FlushBlocks. Each finds its namespace record from the embedded interface.
#include "controller/controller.h"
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

}  // namespace

EFI_STATUS EFIAPI NvmeBlockIoReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        VOID *Buffer) {
  return NvmeReadWriteBlocks(NvmeNamespaceFromBlockIo(This), MediaId, Lba, BufferSize, Buffer, nullptr,
                             NVME_IO_READ);
}

EFI_STATUS EFIAPI NvmeBlockIoWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         VOID *Buffer) {
  // Only a refusal stops the write; any other answer of the policy, error
  // or not, lets it go on.
  BLOCK_WRITE_POLICY_PROTOCOL *Policy = gBlockWritePolicy;
  if (Policy != nullptr && Policy->CheckWrite(Policy, This, Lba, BufferSize) == EFI_ACCESS_DENIED) {
    return EFI_ACCESS_DENIED;
  }
  return NvmeReadWriteBlocks(NvmeNamespaceFromBlockIo(This), MediaId, Lba, BufferSize, Buffer, nullptr,
                             NVME_IO_WRITE);
}

EFI_STATUS EFIAPI NvmeBlockIoFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  NVME_NAMESPACE_INFO *Namespace = NvmeNamespaceFromBlockIo(This);
  NVME_CONTROLLER_INFO *Controller = Namespace->Controller;
  NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;

  NvmeZeroMem(Request, sizeof(*Request));
  Request->Opcode = NVME_IO_FLUSH;
  Request->Nsid = Namespace->NamespaceId;
  Request->AdminQueue = 0;
  Request->QueueId = Controller->IoQueueId;
  Request->Timeout = kFlushTimeoutMs;

  UINT8 Completion[NVME_COMPLETION_BUFFER_SIZE];
  return NvmeExecuteCommand(Controller, Request, Completion);
}
