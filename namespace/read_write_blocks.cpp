// The block data path: checks a request against the namespace's media, cuts
// it into commands the controller accepts (MDTS, one PRP-list page, what Map
// maps), maps each piece for bus mastering, handles the namespace's metadata
// (separate buffer or interleaved extended LBAs, protection information) and
// sends NVM Read, Write or Compare commands on the I/O queue: without
// metadata buffers several of them in flight together, each with its own
// slice of the namespace's PRP-list page; through a metadata or bounce
// buffer one after the other.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "controller/scoped_mapping.h"
#include "namespace/lba_format.h"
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
// Protection information types whose reference tag follows the LBA.
constexpr UINT8 kPiType1 = 1;
constexpr UINT8 kPiType2 = 2;

UINT64 NvmeMin(UINT64 A, UINT64 B) { return A < B ? A : B; }

// The metadata and bounce-buffer steps stay out of line, so that the path
// of a namespace without metadata keeps its values in registers.
#define NVME_COLD __attribute__((noinline, cold))
// The single command's steps are inlined into both entries of the path.
#define NVME_ALWAYS_INLINE inline __attribute__((always_inline))

// One request: what all its pieces share, and where it has got to.
struct NvmeBlockRequest {
  NVME_NAMESPACE_INFO *Namespace;
  NVME_CONTROLLER_INFO *Controller;
  EFI_PCI_IO_PROTOCOL *PciIo;
  NVME_COMMAND_REQUEST *Command;  // the controller's shared request
  VOID *Completion;               // the caller's completion buffer, or null
  UINT8 Opcode;
  BOOLEAN ToController;  // Write and Compare move data to the controller
  UINT32 BlockSize;
  UINT64 MetadataSize;          // MS of the format in use
  BOOLEAN Extended;             // metadata interleaved, through the bounce buffer
  BOOLEAN Separate;             // metadata in the separate buffer
  BOOLEAN Protection;           // PRACT on every command
  BOOLEAN ReferenceTagIsLba;    // types 1 and 2: initial reference tag = LBA
  UINT64 Limit;                 // data bytes one piece may carry

  // Running values: the next piece starts here.
  UINT64 Lba;
  UINT8 *Buffer;
  UINT64 Remaining;  // data bytes not yet moved
  UINT64 Length;     // data bytes the next piece proposes
};

// The checks after the media and the empty request, in this order; *Blocks
// receives the request's blocks when they pass.
// EFI_INVALID_PARAMETER: a buffer not aligned to IoAlign, a range beyond the
// last block, or a null buffer; EFI_BAD_BUFFER_SIZE: not a whole number of
// blocks.
EFI_STATUS NvmeCheckRequest(const EFI_BLOCK_IO_MEDIA *Media, EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer,
                            UINT64 *Blocks) {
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
  *Blocks = RequestBlocks;
  return EFI_SUCCESS;
}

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

// Whether Length data bytes of a namespace without interleaved metadata fit
// one command. Up to 4 KiB always does: MDTS counts in minimum pages of at
// least 4 KiB, and without MDTS a command carries 1024 blocks of at least
// 512 bytes. That spares the common small request the limit's arithmetic.
constexpr UINT64 kWithinEveryLimit = 4096;
NVME_ALWAYS_INLINE BOOLEAN NvmeWithinTransferLimit(const NVME_CONTROLLER_INFO *Controller, UINT32 BlockSize,
                                                   UINT64 Length) {
  return Length <= kWithinEveryLimit || Length <= NvmeTransferLimit(Controller, BlockSize, 0);
}

// Maps one of the namespace's metadata buffers (common buffer, whole size)
// for the duration of a request. The status of Map.
EFI_STATUS NvmeMapMetadataBuffer(VOID *Buffer, UINT64 Size, UINT64 *MappedSize, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                 NvmeScopedMapping *Mapping, VOID **RecordMapping) {
  UINTN Bytes = Size;
  *MappedSize = Size;
  const EFI_STATUS Status = Mapping->Map(EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Bytes, DeviceAddress);
  *RecordMapping = Mapping->Get();
  if (EFI_ERROR(Status)) return Status;
  *MappedSize = Bytes;
  return EFI_SUCCESS;
}

// Maps the separate metadata buffer or the bounce buffer, whichever the
// namespace has, into the record's fields. The status of Map.
NVME_COLD EFI_STATUS NvmeMapMetadata(NvmeBlockRequest *R, NvmeScopedMapping *Metadata, NvmeScopedMapping *Bounce) {
  NVME_NAMESPACE_INFO *Ns = R->Namespace;
  if (R->Separate) {
    const EFI_STATUS Status =
        NvmeMapMetadataBuffer(Ns->MetadataBuffer, Ns->MetadataBufferSize, &Ns->MetadataBufferMappedSize,
                              &Ns->MetadataBufferDeviceAddress, Metadata, &Ns->MetadataBufferMapping);
    if (EFI_ERROR(Status)) return Status;
  }
  if (R->Extended) {
    return NvmeMapMetadataBuffer(Ns->ExtendedLbaBuffer, Ns->ExtendedLbaBufferSize,
                                 &Ns->ExtendedLbaBufferMappedSize, &Ns->ExtendedLbaBufferDeviceAddress, Bounce,
                                 &Ns->ExtendedLbaBufferMapping);
  }
  return EFI_SUCCESS;
}

// Cuts the proposed length of the next piece to the transfer limit and the
// room of the metadata or bounce buffer. Returns the bytes the piece moves
// through its data pointer (data, plus the interleaved metadata with
// extended LBAs) and the data blocks it proposes; 0 when the metadata room
// cannot hold one block. Without extended LBAs the proposal itself is cut,
// so that what a shorter piece leaves of it is proposed next.
UINT64 NvmeCutPiece(NvmeBlockRequest *R, UINT64 *ProposedBlocks) {
  const NVME_NAMESPACE_INFO *Ns = R->Namespace;
  R->Length = NvmeMin(R->Length, R->Limit);
  *ProposedBlocks = R->Length / R->BlockSize;
  if (R->Extended) {
    // The bounce buffer holds each block followed by its metadata.
    return NvmeMin(R->Length + *ProposedBlocks * R->MetadataSize, Ns->ExtendedLbaBufferMappedSize);
  }
  UINT64 Length = R->Length;
  if (R->Separate) {
    Length = NvmeMin(Length, Ns->MetadataBufferMappedSize);
    // The controller moves MS bytes per block through MPTR: no more blocks
    // than their metadata fits the mapped buffer, also when MS exceeds the
    // block size.
    if (R->MetadataSize != 0) {
      Length = NvmeMin(Length, (Ns->MetadataBufferMappedSize / R->MetadataSize) * R->BlockSize);
    }
    if (Length < R->BlockSize) return 0;
  }
  R->Length = Length;
  return Length;
}

// The direction of a mapping of the caller's data: bus-master read for
// Write and Compare (the controller reads it), bus-master write for Read.
EFI_PCI_IO_PROTOCOL_OPERATION NvmeDataOperation(BOOLEAN ToController) {
  return ToController ? EfiPciIoOperationBusMasterRead : EfiPciIoOperationBusMasterWrite;
}

// Maps the caller's buffer for one piece in its direction. *Length becomes what Map mapped. The
// status of Map.
EFI_STATUS NvmeMapPiece(NvmeBlockRequest *R, UINT64 *Length, EFI_PHYSICAL_ADDRESS *DataAddress,
                        NvmeScopedMapping *Mapping) {
  UINTN Bytes = *Length;
  const EFI_STATUS Status = Mapping->Map(NvmeDataOperation(R->ToController), R->Buffer, &Bytes, DataAddress);
  if (EFI_ERROR(Status)) return Status;
  *Length = Bytes;
  return EFI_SUCCESS;
}

// Fills PRP1/PRP2 for exactly the whole blocks (each with its interleaved
// metadata) of the Length bytes at DataAddress, and no more than the data
// blocks the piece proposed. PRP entries built for a longer length than the
// command carries would be read differently by the controller: built for a
// list, PRP2 names the list page, which a command that fits in two pages
// takes for its second data page. A list goes to the namespace's own list
// page, mapped for the namespace's life, so no mapping is made here.
// *Blocks receives the blocks described. EFI_DEVICE_ERROR when less than one block remains (NLB would wrap);
// otherwise the status of NvmeBuildPrp.
EFI_STATUS NvmeDescribePiece(NvmeBlockRequest *R, UINT64 Length, EFI_PHYSICAL_ADDRESS DataAddress,
                             UINT64 ProposedBlocks, UINT64 *Blocks) {
  const UINT64 Unit = R->BlockSize + (R->Extended ? R->MetadataSize : 0);
  *Blocks = NvmeMin(Length / Unit, ProposedBlocks);
  if (*Blocks == 0) return EFI_DEVICE_ERROR;
  UINT64 Described = 0;
  EFI_STATUS Status = NvmeBuildPrp(R->Controller, R->Command, *Blocks * Unit, DataAddress, R->Namespace,
                                   &R->Namespace->PrpListHostAddress, nullptr, &Described);
  if (EFI_ERROR(Status)) return Status;
  if (Described == *Blocks * Unit) return EFI_SUCCESS;
  // The list page was full before the blocks ended: describe the whole
  // blocks it holds, once more so that the entries match the command.
  *Blocks = Described / Unit;
  if (*Blocks == 0) return EFI_DEVICE_ERROR;
  return NvmeBuildPrp(R->Controller, R->Command, *Blocks * Unit, DataAddress, R->Namespace,
                      &R->Namespace->PrpListHostAddress, nullptr, &Described);
}

// Before a Write or Compare: the caller's blocks into the bounce buffer,
// each followed by zeroed metadata, or zeroed separate metadata. Metadata
// is never taken from the caller.
NVME_COLD void NvmeStageOutgoing(const NvmeBlockRequest *R, UINT64 Blocks) {
  const NVME_NAMESPACE_INFO *Ns = R->Namespace;
  if (R->Extended) {
    UINT8 *Bounce = static_cast<UINT8 *>(Ns->ExtendedLbaBuffer);
    for (UINT64 I = 0; I < Blocks; ++I) {
      UINT8 *Slot = Bounce + I * (R->BlockSize + R->MetadataSize);
      NvmeCopyMem(Slot, R->Buffer + I * R->BlockSize, R->BlockSize);
      NvmeZeroMem(Slot + R->BlockSize, R->MetadataSize);
    }
  } else if (R->Separate) {
    NvmeZeroMem(Ns->MetadataBuffer, Blocks * R->MetadataSize);
  }
}

// After a Read through the bounce buffer: the data of each block back to
// the caller, dropping its metadata.
NVME_COLD void NvmeCopyFromBounce(const NvmeBlockRequest *R, UINT64 Blocks) {
  const UINT8 *Bounce = static_cast<const UINT8 *>(R->Namespace->ExtendedLbaBuffer);
  for (UINT64 I = 0; I < Blocks; ++I) {
    NvmeCopyMem(R->Buffer + I * R->BlockSize, Bounce + I * (R->BlockSize + R->MetadataSize), R->BlockSize);
  }
}

// Whether the protection information type DPS names (1 or 2) makes the
// initial reference tag follow the LBA.
BOOLEAN NvmeReferenceTagIsLba(UINT8 Dps) {
  const UINT8 PiType = NvmeDpsType(Dps);
  return PiType == kPiType1 || PiType == kPiType2;
}

// Clears the shared request and sets the opcode and the I/O queue routing.
void NvmeStartCommand(NVME_COMMAND_REQUEST *Command, UINT8 Opcode, const NVME_CONTROLLER_INFO *Controller) {
  __builtin_memset(Command, 0, sizeof(*Command));
  Command->Opcode = Opcode;
  Command->AdminQueue = 0;
  Command->QueueId = Controller->IoQueueId;
  Command->Timeout = kCommandTimeoutMs;
}
void NvmeStartCommand(const NvmeBlockRequest *R) { NvmeStartCommand(R->Command, R->Opcode, R->Controller); }

// The NVM fields of a piece of Blocks blocks at Lba. With protection
// information the controller inserts and strips the tuples (PRACT, no
// checks); for types 1 and 2 the initial reference tag is the LBA's low 32
// bits, which is what a reader checking the tags expects.
void NvmeFillNvmFields(NVME_COMMAND_REQUEST *Command, const NVME_NAMESPACE_INFO *Namespace, UINT64 MetadataAddress,
                       UINT64 Lba, UINT64 Blocks, BOOLEAN Protection, BOOLEAN ReferenceTagIsLba) {
  Command->Nsid = Namespace->NamespaceId;
  Command->Mptr = MetadataAddress;
  Command->Cdw10 = static_cast<UINT32>(Lba);
  Command->Cdw11 = static_cast<UINT32>(Lba >> 32);
  Command->Cdw12 = kCdw12LimitedRetry | (Protection ? kCdw12ProtectionAction : 0) | static_cast<UINT32>(Blocks - 1);
  Command->Cdw14 = ReferenceTagIsLba ? static_cast<UINT32>(Lba) : 0;
}
void NvmeFillNvmFields(const NvmeBlockRequest *R, UINT64 Blocks) {
  NvmeFillNvmFields(R->Command, R->Namespace, R->Separate ? R->Namespace->MetadataBufferDeviceAddress : 0, R->Lba,
                    Blocks, R->Protection, R->ReferenceTagIsLba);
}

// Moves on past a piece of Blocks blocks. The next piece proposes what
// this one did not cover; a fragment of less than one block (a mapping or
// PRP list ending inside a block) is no piece of its own, so the next one
// proposes everything left.
void NvmeAdvance(NvmeBlockRequest *R, UINT64 Blocks) {
  const UINT64 Moved = Blocks * R->BlockSize;
  R->Lba += Blocks;
  R->Buffer += Moved;
  R->Remaining -= Moved;
  R->Length -= Moved;
  if (R->Length < R->BlockSize) R->Length = R->Remaining;
}

// One piece: cut, map, describe, stage, send, copy back, advance. Its data
// mapping is released on every way out. EFI_DEVICE_ERROR when no
// whole block fits; otherwise the status of Map, NvmeBuildPrp or
// NvmeExecuteCommand.
EFI_STATUS NvmeTransferPiece(NvmeBlockRequest *R) {
  NvmeScopedMapping PieceMapping(R->PciIo);

  UINT64 ProposedBlocks = 0;
  UINT64 Length = NvmeCutPiece(R, &ProposedBlocks);
  if (Length == 0) return EFI_DEVICE_ERROR;

  // With extended LBAs the controller moves the bounce buffer, mapped for
  // the whole request; otherwise the caller's buffer is mapped in place.
  EFI_PHYSICAL_ADDRESS DataAddress = 0;
  if (R->Extended) {
    DataAddress = R->Namespace->ExtendedLbaBufferDeviceAddress;
  } else {
    const EFI_STATUS Status = NvmeMapPiece(R, &Length, &DataAddress, &PieceMapping);
    if (EFI_ERROR(Status)) return Status;
    R->Length = Length;
  }

  NvmeStartCommand(R);
  UINT64 Blocks = 0;
  EFI_STATUS Status = NvmeDescribePiece(R, Length, DataAddress, ProposedBlocks, &Blocks);
  if (EFI_ERROR(Status)) return Status;

  if (R->ToController && (R->Extended || R->Separate)) NvmeStageOutgoing(R, Blocks);
  NvmeFillNvmFields(R, Blocks);
  UINT8 LocalCompletion[NVME_COMPLETION_BUFFER_SIZE];
  Status = NvmeExecuteClaimedCommand(R->Controller, R->Command,
                                     R->Completion != nullptr ? R->Completion : LocalCompletion);
  if (EFI_ERROR(Status)) return Status;

  if (R->Extended) {
    // Back to data bytes: the next piece proposes the blocks this one did
    // not carry.
    R->Length = ProposedBlocks * R->BlockSize;
    if (!R->ToController) NvmeCopyFromBounce(R, Blocks);
  }
  NvmeAdvance(R, Blocks);
  return EFI_SUCCESS;
}

// Every piece of the request, with the metadata or bounce buffer mapped
// for the whole of it. The status of the first failure, or EFI_SUCCESS.
EFI_STATUS NvmeTransferPieces(NvmeBlockRequest *R) {
  NvmeScopedMapping BounceMapping(R->PciIo);
  NvmeScopedMapping MetadataMapping(R->PciIo);
  EFI_STATUS Status = R->Separate || R->Extended ? NvmeMapMetadata(R, &MetadataMapping, &BounceMapping) : EFI_SUCCESS;
  while (!EFI_ERROR(Status) && R->Length != 0) Status = NvmeTransferPiece(R);
  return Status;
}

// The commands of a request in flight together. Each command has its own
// mapping of its piece of the caller's buffer, and its PRP list, when it
// needs one, in the slice of the namespace's list page that belongs to its
// place. Pieces next to each other may share a host page (several of them,
// when Map maps less than a page), and an IOMMU that grants access per page
// revokes it at the first Unmap of any mapping of it: a piece's mapping is
// therefore released only in order, once the piece and every later one
// that starts on its last page are done, so that no page is revoked while
// a command in flight may still reach it.
constexpr UINT32 kRunRing = 64;  // pieces between the oldest mapping held and the next
static_assert((kRunRing & (kRunRing - 1)) == 0);

struct NvmeRun {
  NvmeBlockRequest *R;
  UINT64 SliceEntries;  // list entries of one place
  UINT8 *Start;         // the request's first byte
  UINT32 Mapped = 0;    // pieces mapped (the next piece's index)
  UINT32 Released = 0;  // pieces whose mapping is released, all in order
  UINT64 FailedOffset = ~UINT64{0};  // where the first piece with an error starts
  VOID *Mapping[kRunRing];
  UINT64 Offset[kRunRing];  // where each piece starts in the request
  bool Done[kRunRing];

  explicit NvmeRun(NvmeBlockRequest *Request) : R(Request), Start(Request->Buffer) {}
  ~NvmeRun() {
    while (Released != Mapped) Release();
  }
  NvmeRun(const NvmeRun &) = delete;
  NvmeRun &operator=(const NvmeRun &) = delete;

  void Release() {
    VOID *&Slot = Mapping[Released % kRunRing];
    if (Slot != nullptr) R->PciIo->Unmap(R->PciIo, Slot);
    Slot = nullptr;
    ++Released;
  }
  // Whether the page where piece Index ends may still be reached: the
  // piece, or a later one mapped that starts on that page, is not done.
  // (Earlier pieces are released first, so they are all done.)
  bool LastPageInUse(UINT32 Index) const {
    if (!Done[Index % kRunRing]) return true;
    if (Index + 1 == Mapped) return false;
    const UINTN Base = reinterpret_cast<UINTN>(Start);
    const UINTN LastPage = (Base + Offset[(Index + 1) % kRunRing] - 1) / EFI_PAGE_SIZE;
    for (UINT32 Later = Index + 1; Later != Mapped; ++Later) {
      if ((Base + Offset[Later % kRunRing]) / EFI_PAGE_SIZE != LastPage) break;
      if (!Done[Later % kRunRing]) return true;
    }
    return false;
  }
  // The releases the pieces done so far allow.
  void ReleaseDone() {
    while (Released != Mapped && !LastPageInUse(Released)) Release();
  }
};

// One piece as the piece loop cuts it: proposed, mapped, described in the
// place's slice, and the request moved on past it.
EFI_STATUS NvmeFillRunCommand(VOID *Context, UINT32 Index, UINT32 Place, NVME_COMMAND_REQUEST *Command,
                              BOOLEAN *Last) {
  NvmeRun *Run = static_cast<NvmeRun *>(Context);
  NvmeBlockRequest *R = Run->R;
  if (Run->Mapped - Run->Released == kRunRing) return EFI_NOT_READY;
  NVME_NAMESPACE_INFO *Ns = R->Namespace;

  UINT64 ProposedBlocks = 0;
  UINT64 Length = NvmeCutPiece(R, &ProposedBlocks);
  NvmeScopedMapping Mapping(R->PciIo);
  EFI_PHYSICAL_ADDRESS DataAddress = 0;
  EFI_STATUS Status = NvmeMapPiece(R, &Length, &DataAddress, &Mapping);
  if (EFI_ERROR(Status)) return Status;
  R->Length = Length;
  const UINT64 Blocks = NvmeMin(Length / R->BlockSize, ProposedBlocks);
  if (Blocks == 0) return EFI_DEVICE_ERROR;

  NvmeStartCommand(Command, R->Opcode, R->Controller);
  const UINT64 SliceStart = UINT64{Place} * Run->SliceEntries;
  Status = NvmeBuildPrpInSlice(R->Controller, Command, Blocks * R->BlockSize, DataAddress,
                               static_cast<UINT64 *>(Ns->PrpListHostAddress) + SliceStart,
                               Ns->PrpListDeviceAddress + SliceStart * sizeof(UINT64), Run->SliceEntries);
  if (EFI_ERROR(Status)) return Status;
  NvmeFillNvmFields(Command, Ns, 0, R->Lba, Blocks, R->Protection, R->ReferenceTagIsLba);

  const UINT32 Slot = Index % kRunRing;
  Run->Mapping[Slot] = Mapping.Get();
  *Mapping.Slot() = nullptr;  // the run holds it from here
  Run->Offset[Slot] = static_cast<UINT64>(R->Buffer - Run->Start);
  Run->Done[Slot] = false;
  ++Run->Mapped;
  NvmeAdvance(R, Blocks);
  *Last = R->Remaining == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

VOID NvmeRunCommandDone(VOID *Context, UINT32 Index, BOOLEAN Failed) {
  NvmeRun *Run = static_cast<NvmeRun *>(Context);
  Run->Done[Index % kRunRing] = true;
  if (Failed) Run->FailedOffset = NvmeMin(Run->FailedOffset, Run->Offset[Index % kRunRing]);
  Run->ReleaseDone();
}

// How many commands of the request may be in flight together: as many as
// the namespace's PRP-list page holds slices for, one slice being the
// entries the longest command needs. 0 or 1: one command at a time.
UINT32 NvmeRunPlaces(const NvmeBlockRequest *R, UINT64 *SliceEntries) {
  const UINT64 PageSize = R->Controller->PageSize;
  if (R->Namespace->PrpListHostAddress == nullptr || PageSize == 0 || R->Limit < R->BlockSize) return 0;
  *SliceEntries = (R->Limit + PageSize - 1) / PageSize;
  if (*SliceEntries == 0) return 0;
  return static_cast<UINT32>(NvmeMin(PageSize / sizeof(UINT64) / *SliceEntries, 32));
}

// A request without metadata buffers in several commands in flight
// together, cut into pieces as the piece loop cuts it. After a failure
// the request stands at the start of the first piece that failed or may
// not have completed (the oldest piece whose mapping was still held), so
// that the caller clears a read's buffer from there; every mapping is
// released before the caller sees it.
EFI_STATUS NvmeTransferTogether(NvmeBlockRequest *R, UINT32 Places, UINT64 SliceEntries) {
  NvmeRun Run(R);
  Run.SliceEntries = SliceEntries;
  UINT8 LocalCompletion[NVME_COMPLETION_BUFFER_SIZE];
  const EFI_STATUS Status =
      NvmeExecuteIoCommands(R->Controller, Places, kCommandTimeoutMs, NvmeFillRunCommand, NvmeRunCommandDone, &Run,
                            R->Completion != nullptr ? R->Completion : LocalCompletion);
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  const UINT64 Reached = static_cast<UINT64>(R->Buffer - Run.Start);
  UINT64 Rewind = NvmeMin(Reached, Run.FailedOffset);
  if (Run.Released != Run.Mapped) Rewind = NvmeMin(Rewind, Run.Offset[Run.Released % kRunRing]);
  R->Buffer = Run.Start + Rewind;
  R->Remaining += Reached - Rewind;
  return Status;
}

// A request one command carries in place, the common case: a namespace
// without metadata buffers and a request of Blocks blocks within the
// transfer limit, which Map maps whole and the PRP entries describe whole.
// It takes the same steps as the piece loop for its one piece, without the
// loop's bookkeeping. FALSE when the request turns out not to be one (a
// shorter mapping, a PRP list page that cannot describe it all): nothing is
// sent then and nothing stays mapped, and the piece loop takes the request
// from the start. TRUE otherwise, with the request's status in *Status.
NVME_ALWAYS_INLINE BOOLEAN NvmeTransferWhole(NVME_NAMESPACE_INFO *Namespace, EFI_LBA Lba, UINTN Length,
                                             UINT64 Blocks, VOID *Buffer, VOID *Completion, UINT8 Opcode,
                                             EFI_STATUS *Status) {
  NVME_CONTROLLER_INFO *Controller = Namespace->Controller;
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  NvmeScopedMapping Mapping(PciIo);
  UINTN Bytes = Length;
  EFI_PHYSICAL_ADDRESS DataAddress = 0;
  *Status = Mapping.Map(NvmeDataOperation(Opcode != NVME_IO_READ), Buffer, &Bytes, &DataAddress);
  if (EFI_ERROR(*Status)) return TRUE;
  if (Bytes != Length) return FALSE;

  NVME_COMMAND_REQUEST *Command = Controller->CommandRequest;
  NvmeStartCommand(Command, Opcode, Controller);
  UINT64 Described = 0;
  *Status = NvmeBuildPrp(Controller, Command, Bytes, DataAddress, Namespace, &Namespace->PrpListHostAddress,
                         nullptr, &Described);
  if (EFI_ERROR(*Status)) return TRUE;
  if (Described != Bytes) return FALSE;

  const UINT8 Dps = NvmeRead8(Namespace->IdentifyNamespace, NVME_IDNS_DPS);
  NvmeFillNvmFields(Command, Namespace, 0, Lba, Blocks, NvmeDpsProtectionEnabled(Dps) ? TRUE : FALSE,
                    NvmeReferenceTagIsLba(Dps));
  UINT8 LocalCompletion[NVME_COMPLETION_BUFFER_SIZE];
  *Status = NvmeExecuteClaimedCommand(Controller, Command, Completion != nullptr ? Completion : LocalCompletion);
  return TRUE;
}

// A request in pieces, with its metadata or bounce buffer: everything the
// single command does not carry. Out of line, so that the single command's
// path keeps its values in registers.
__attribute__((noinline)) EFI_STATUS NvmeTransferInPieces(NVME_NAMESPACE_INFO *Namespace, EFI_LBA Lba,
                                                          UINTN BufferSize, VOID *Buffer, VOID *Completion,
                                                          UINT8 Opcode) {
  NVME_LBA_FORMAT Format;
  if (!NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format)) return EFI_DEVICE_ERROR;
  NvmeBlockRequest R;
  R.Namespace = Namespace;
  R.Controller = Namespace->Controller;
  R.PciIo = R.Controller->PciIo;
  R.Command = R.Controller->CommandRequest;
  R.Completion = Completion;
  R.Opcode = Opcode;
  R.ToController = Opcode != NVME_IO_READ;
  R.BlockSize = Namespace->BlockIo.Media->BlockSize;
  R.MetadataSize = Format.MetadataSize;
  R.Extended = Namespace->ExtendedLbaBuffer != nullptr;
  R.Separate = Namespace->MetadataBuffer != nullptr;
  R.Protection = Format.Protected;
  R.ReferenceTagIsLba = NvmeReferenceTagIsLba(NvmeRead8(Namespace->IdentifyNamespace, NVME_IDNS_DPS));
  R.Limit = NvmeTransferLimit(R.Controller, R.BlockSize, R.Extended ? R.MetadataSize : 0);
  R.Lba = Lba;
  R.Buffer = static_cast<UINT8 *>(Buffer);
  R.Remaining = BufferSize;
  R.Length = BufferSize;

  // Without metadata buffers, several commands in flight together when
  // the list page has room for more than one; through the metadata or
  // bounce buffer (one region for one command), one at a time.
  UINT64 SliceEntries = 0;
  const UINT32 Places = R.Extended || R.Separate ? 0 : NvmeRunPlaces(&R, &SliceEntries);
  const EFI_STATUS Status = Places > 1 ? NvmeTransferTogether(&R, Places, SliceEntries) : NvmeTransferPieces(&R);
  // After a failed read the caller's buffer holds the blocks of the pieces
  // completed before the failure and zeros from the failed piece on, so
  // nothing in it can be mistaken for data the controller delivered.
  // Cleared after every mapping is released, once the device can no longer
  // reach it.
  if (EFI_ERROR(Status) && !R.ToController) NvmeZeroMem(R.Buffer, R.Remaining);
  return Status;
}

// The data path, for both of its entries.
NVME_ALWAYS_INLINE EFI_STATUS NvmeTransfer(NVME_NAMESPACE_INFO *Namespace, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer, VOID *Completion, UINT8 Opcode) {
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;
  if (MediaId != Media->MediaId) return EFI_MEDIA_CHANGED;
  if (BufferSize == 0) return EFI_SUCCESS;
  UINT64 Blocks = 0;
  EFI_STATUS Status = NvmeCheckRequest(Media, Lba, BufferSize, Buffer, &Blocks);
  if (EFI_ERROR(Status)) return Status;

  NVME_LBA_FORMAT Format;
  if (!NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format)) return EFI_DEVICE_ERROR;
  if (Namespace->ExtendedLbaBuffer == nullptr && Namespace->MetadataBuffer == nullptr &&
      NvmeWithinTransferLimit(Namespace->Controller, Media->BlockSize, BufferSize) &&
      NvmeTransferWhole(Namespace, Lba, BufferSize, Blocks, Buffer, Completion, Opcode, &Status)) {
    // A failed read leaves zeros in the whole buffer, as the piece loop
    // leaves them from its failed piece on.
    if (EFI_ERROR(Status) && Opcode == NVME_IO_READ) NvmeZeroMem(Buffer, BufferSize);
    return Status;
  }
  return NvmeTransferInPieces(Namespace, Lba, BufferSize, Buffer, Completion, Opcode);
}

}  // namespace

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_INFO *Namespace, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, VOID *Completion, UINT8 Opcode) {
  return NvmeTransfer(Namespace, MediaId, Lba, BufferSize, Buffer, Completion, Opcode);
}

EFI_STATUS NvmeBlockIoTransfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, UINT8 Opcode) {
  NVME_NAMESPACE_INFO *Namespace = NVME_RECORD_FROM(This, NVME_NAMESPACE_INFO, BlockIo);
  NvmeSharedRequestClaim Claim(Namespace->Controller);
  if (EFI_ERROR(Claim.Status())) return Claim.Status();
  return NvmeTransfer(Namespace, MediaId, Lba, BufferSize, Buffer, nullptr, Opcode);
}
