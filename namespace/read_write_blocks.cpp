// The block data path: checks a request against the namespace's media, cuts
// it into commands the controller accepts (MDTS, one PRP-list page), maps
// each piece for bus mastering, handles the namespace's metadata (separate
// buffer or interleaved extended LBAs, protection information) and sends NVM
// Read, Write or Compare commands on the I/O queue.
#include "controller/controller.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvmebus/command_request.h"
#include "nvmebus/memory.h"

namespace {

constexpr UINT32 kCdw12LimitedRetry = 1u << 31;
constexpr UINT32 kCdw12ProtectionAction = 1u << 29;
constexpr UINT32 kCommandTimeoutMs = 1000;
// With MDTS 0 (no limit reported) a piece carries at most 1024 blocks.
constexpr UINT32 kNoMdtsBlockShift = 10;

// Largest number of data bytes one piece may carry. MDTS counts every byte
// moved through the data pointer, so with extended LBAs the metadata
// interleaved with each block (InterleavedMetadata) counts against it too:
// the limit is then the whole blocks that fit with their metadata. The page
// size shifted by MDTS can exceed 64 bits for a controller that reports a
// large MDTS; such a controller sets no practical limit, so the value
// saturates and the PRP list page or the bounce buffer bounds the piece.
UINT64 NvmeTransferLimit(const NVME_CONTROLLER_INFO *Controller, UINT32 BlockSize, UINT64 InterleavedMetadata) {
  const UINT8 Mdts = Controller->IdentifyController != nullptr
                         ? NvmeRead8(Controller->IdentifyController, NVME_IDCTRL_MDTS)
                         : 0;
  if (Mdts == 0) return UINT64{BlockSize} << kNoMdtsBlockShift;
  const UINT64 Page = Controller->MinPageSize;
  if (Mdts >= 64 || (Page >> (64 - Mdts)) != 0) return ~UINT64{0};
  const UINT64 Bytes = Page << Mdts;
  if (InterleavedMetadata == 0) return Bytes;
  return (Bytes / (BlockSize + InterleavedMetadata)) * BlockSize;
}

UINT64 NvmeMin(UINT64 A, UINT64 B) { return A < B ? A : B; }

// Maps one of the namespace's metadata buffers (common buffer, whole size)
// for the duration of a request.
EFI_STATUS NvmeMapMetadataBuffer(EFI_PCI_IO_PROTOCOL *PciIo, VOID *Buffer, UINT64 Size, UINT64 *MappedSize,
                                 EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  UINTN Bytes = Size;
  *MappedSize = Size;
  EFI_STATUS Status = PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Bytes, DeviceAddress, Mapping);
  if (EFI_ERROR(Status)) {
    *Mapping = nullptr;
    return Status;
  }
  *MappedSize = Bytes;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_INFO *Namespace, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, VOID *Completion, UINT8 Opcode) {
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;

  // Parameter checks, in this order.
  if (MediaId != Media->MediaId) return EFI_MEDIA_CHANGED;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Media->IoAlign > 1 && (reinterpret_cast<UINTN>(Buffer) % Media->IoAlign) != 0) return EFI_INVALID_PARAMETER;
  const UINT32 BlockSize = Media->BlockSize;
  // No non-zero size is a multiple of a zero block size (a namespace
  // without blocks); nothing is ever divided by it.
  if (BlockSize == 0 || (BufferSize % BlockSize) != 0) return EFI_BAD_BUFFER_SIZE;
  // Lba + blocks > LastBlock + 1, written so that neither side can wrap.
  const UINT64 RequestBlocks = BufferSize / BlockSize;
  if (Lba > Media->LastBlock || RequestBlocks - 1 > Media->LastBlock - Lba) return EFI_INVALID_PARAMETER;
  // A null buffer is "aligned" but is no memory to transfer to or from.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;

  NVME_CONTROLLER_INFO *Controller = Namespace->Controller;
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;

  const UINT8 *IdNs = Namespace->IdentifyNamespace;
  const UINT8 Flbas = NvmeRead8(IdNs, NVME_IDNS_FLBAS);
  const UINT64 MetadataSize = NvmeLbafMetadataSize(IdNs, NvmeFlbasFormatIndex(Flbas));
  const BOOLEAN Protection = NvmeDpsProtectionEnabled(NvmeRead8(IdNs, NVME_IDNS_DPS));
  const BOOLEAN Extended = Namespace->ExtendedLbaBuffer != nullptr;
  const BOOLEAN Separate = Namespace->MetadataBuffer != nullptr;
  const BOOLEAN ToController = Opcode != NVME_IO_READ;

  EFI_STATUS Status = EFI_SUCCESS;
  VOID *MetadataMapping = nullptr;
  VOID *ExtendedMapping = nullptr;
  VOID *PieceMapping = nullptr;
  VOID *ListMapping = nullptr;

  UINT64 CurrentLba = Lba;
  UINT8 *Current = static_cast<UINT8 *>(Buffer);
  UINT64 Remaining = BufferSize;
  UINT64 Length = BufferSize;
  const UINT64 Limit = NvmeTransferLimit(Controller, BlockSize, Extended ? MetadataSize : 0);

  if (Separate) {
    Status = NvmeMapMetadataBuffer(PciIo, Namespace->MetadataBuffer, Namespace->MetadataBufferSize,
                                   &Namespace->MetadataBufferMappedSize, &Namespace->MetadataBufferDeviceAddress,
                                   &MetadataMapping);
    Namespace->MetadataBufferMapping = MetadataMapping;
    if (EFI_ERROR(Status)) goto Done;
  }
  if (Extended) {
    Status = NvmeMapMetadataBuffer(PciIo, Namespace->ExtendedLbaBuffer, Namespace->ExtendedLbaBufferSize,
                                   &Namespace->ExtendedLbaBufferMappedSize,
                                   &Namespace->ExtendedLbaBufferDeviceAddress, &ExtendedMapping);
    Namespace->ExtendedLbaBufferMapping = ExtendedMapping;
    if (EFI_ERROR(Status)) goto Done;
  }

  while (Length != 0) {
    Length = NvmeMin(Length, Limit);

    // Data blocks this piece proposes; with extended LBAs the bounce buffer
    // holds each of them followed by its metadata.
    const UINT64 ProposedBlocks = Length / BlockSize;
    EFI_PHYSICAL_ADDRESS DataAddress = 0;
    if (Extended) {
      Length = NvmeMin(Length + ProposedBlocks * MetadataSize, Namespace->ExtendedLbaBufferMappedSize);
      DataAddress = Namespace->ExtendedLbaBufferDeviceAddress;
    }
    if (Separate) {
      Length = NvmeMin(Length, Namespace->MetadataBufferMappedSize);
      // The controller moves MS bytes per block through MPTR: no more blocks
      // than their metadata fits the mapped buffer, also when MS exceeds the
      // block size.
      if (MetadataSize != 0) {
        Length = NvmeMin(Length, (Namespace->MetadataBufferMappedSize / MetadataSize) * BlockSize);
      }
      if (Length < BlockSize) {
        Status = EFI_DEVICE_ERROR;
        goto Done;
      }
    }

    if (!Extended) {
      UINTN Bytes = Length;
      Status = PciIo->Map(PciIo, ToController ? EfiPciIoOperationBusMasterRead : EfiPciIoOperationBusMasterWrite,
                          Current, &Bytes, &DataAddress, &PieceMapping);
      if (EFI_ERROR(Status)) {
        PieceMapping = nullptr;
        goto Done;
      }
      Length = Bytes;
    }

    NvmeZeroMem(Request, sizeof(*Request));
    Request->Opcode = Opcode;
    Request->AdminQueue = 0;
    Request->QueueId = Controller->IoQueueId;
    Request->Timeout = kCommandTimeoutMs;

    UINT64 Described = 0;
    Status = NvmeBuildPrp(Controller, Request, Length, DataAddress, Namespace, &Namespace->PrpListHostAddress,
                          &ListMapping, &Described);
    if (EFI_ERROR(Status)) goto Done;

    // The whole blocks the described bytes hold (each with its metadata when
    // interleaved), never more than the piece proposed. A piece must carry
    // at least one: a shortened mapping or a limit below one block would
    // otherwise make NLB wrap to 65535.
    const UINT64 Blocks =
        Extended ? NvmeMin(Described / (BlockSize + MetadataSize), ProposedBlocks) : Described / BlockSize;
    if (Blocks == 0) {
      Status = EFI_DEVICE_ERROR;
      goto Done;
    }

    if (ToController) {
      if (Extended) {
        UINT8 *Bounce = static_cast<UINT8 *>(Namespace->ExtendedLbaBuffer);
        for (UINT64 I = 0; I < Blocks; ++I) {
          UINT8 *Slot = Bounce + I * (BlockSize + MetadataSize);
          NvmeCopyMem(Slot, Current + I * BlockSize, BlockSize);
          NvmeZeroMem(Slot + BlockSize, MetadataSize);
        }
      } else if (Separate) {
        NvmeZeroMem(Namespace->MetadataBuffer, Blocks * MetadataSize);
      }
    }

    Request->Nsid = Namespace->NamespaceId;
    Request->Mptr = Separate ? Namespace->MetadataBufferDeviceAddress : 0;
    Request->Cdw10 = static_cast<UINT32>(CurrentLba);
    Request->Cdw11 = static_cast<UINT32>(CurrentLba >> 32);
    Request->Cdw12 = kCdw12LimitedRetry | (Protection ? kCdw12ProtectionAction : 0) | static_cast<UINT32>(Blocks - 1);

    {
      UINT8 LocalCompletion[NVME_COMPLETION_BUFFER_SIZE];
      Status = NvmeExecuteCommand(Controller, Request, Completion != nullptr ? Completion : LocalCompletion);
    }
    if (EFI_ERROR(Status)) goto Done;

    if (Extended) {
      // Back to data bytes: the next piece proposes the blocks this one did
      // not carry.
      Length = ProposedBlocks * BlockSize;
      if (!ToController) {
        const UINT8 *Bounce = static_cast<const UINT8 *>(Namespace->ExtendedLbaBuffer);
        for (UINT64 I = 0; I < Blocks; ++I) {
          NvmeCopyMem(Current + I * BlockSize, Bounce + I * (BlockSize + MetadataSize), BlockSize);
        }
      }
    }

    const UINT64 Moved = Blocks * BlockSize;
    CurrentLba += Blocks;
    Current += Moved;
    Remaining -= Moved;
    Length -= Moved;
    // The next piece proposes what this one did not cover; a fragment of
    // less than one block (a mapping or PRP list ending inside a block) is
    // no piece of its own, so the next one proposes everything left.
    if (Length < BlockSize) Length = Remaining;

    if (PieceMapping != nullptr) {
      PciIo->Unmap(PciIo, PieceMapping);
      PieceMapping = nullptr;
    }
    if (ListMapping != nullptr) {
      PciIo->Unmap(PciIo, ListMapping);
      ListMapping = nullptr;
    }
  }

Done:
  if (PieceMapping != nullptr) PciIo->Unmap(PciIo, PieceMapping);
  if (ListMapping != nullptr) PciIo->Unmap(PciIo, ListMapping);
  if (MetadataMapping != nullptr) PciIo->Unmap(PciIo, MetadataMapping);
  if (ExtendedMapping != nullptr) PciIo->Unmap(PciIo, ExtendedMapping);
  // After a failed read the caller's buffer holds the blocks of the pieces
  // completed before the failure and zeros from the failed piece on, so
  // nothing in it can be mistaken for data the controller delivered.
  // Cleared after the unmaps, once the device can no longer reach it.
  if (EFI_ERROR(Status) && !ToController) NvmeZeroMem(Current, Remaining);
  return Status;
}
