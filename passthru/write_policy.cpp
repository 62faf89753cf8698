// The block write policy for pass-through commands: every command that
// changes a namespace's blocks asks the platform's policy with the same
// arguments a WriteBlocks of those blocks gives it, so that the policy
// cannot be passed by the pass-through.
#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"
#include "nvmebus/platform_protocols.h"
#include "passthru/pass_thru_command.h"

namespace {

constexpr UINT32 kBroadcastNsid = 0xFFFFFFFFu;
// Dataset Management: NR (CDW10 bits 7:0, zero-based), the Deallocate
// attribute (CDW11 bit 2) and the 16-byte ranges (length in blocks at
// byte 4, first LBA at byte 8).
constexpr UINT32 kDsmRangeCountMask = 0xFF;
constexpr UINT32 kDsmDeallocate = 1u << 2;
constexpr UINT32 kDsmRangeBytes = 16;
constexpr UINTN kDsmRangeLengthOffset = 4;
constexpr UINTN kDsmRangeLbaOffset = 8;
constexpr UINT32 kNlbMask = 0xFFFF;  // CDW12 bits 15:0, zero-based

// The dword the caller flagged valid, else 0 (what the command sends).
UINT32 Sent(const EFI_NVM_EXPRESS_COMMAND &Cmd, UINT8 Flag, UINT32 Value) {
  return (Cmd.Flags & Flag) != 0 ? Value : 0;
}

UINT64 Saturated(UINT64 Blocks, UINT32 BlockSize) {
  return Blocks <= ~UINT64{0} / (BlockSize == 0 ? 1 : BlockSize) ? Blocks * BlockSize : ~UINT64{0};
}

UINT32 BlockSizeOf(const NVME_NAMESPACE_INFO *Namespace) {
  return Namespace->BlockIo.Media != nullptr ? Namespace->BlockIo.Media->BlockSize : 0;
}

// (LastBlock + 1) x BlockSize, saturated; 0 without blocks.
UINT64 WholeBytes(const NVME_NAMESPACE_INFO *Namespace) {
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;
  if (Media == nullptr || Media->BlockSize == 0) return 0;
  if (Media->LastBlock == ~UINT64{0}) return ~UINT64{0};
  return Saturated(Media->LastBlock + 1, Media->BlockSize);
}

// Only a refusal of the policy stops the command, as for WriteBlocks.
EFI_STATUS Ask(BLOCK_WRITE_POLICY_PROTOCOL *Policy, NVME_NAMESPACE_INFO *Namespace, EFI_LBA Lba, UINT64 Bytes) {
  const UINTN Size = static_cast<UINTN>(Bytes);
  return Policy->CheckWrite(Policy, &Namespace->BlockIo, Lba, Size) == EFI_ACCESS_DENIED ? EFI_ACCESS_DENIED
                                                                                          : EFI_SUCCESS;
}

// AskAbout(Namespace) for each record NamespaceId names (all of them for
// FFFFFFFFh), up to the first refusal. A command that names no record
// cannot be asked about, and is refused.
template <typename AskAboutFn>
EFI_STATUS AskEachNamed(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId, AskAboutFn AskAbout) {
  bool Asked = false;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (NamespaceId != kBroadcastNsid && Namespace->NamespaceId != NamespaceId) continue;
    Asked = true;
    const EFI_STATUS Status = AskAbout(Namespace);
    if (EFI_ERROR(Status)) return Status;
  }
  return Asked ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

// Every block of each record NamespaceId names (all for FFFFFFFFh).
EFI_STATUS AskWhole(BLOCK_WRITE_POLICY_PROTOCOL *Policy, NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  return AskEachNamed(Controller, NamespaceId,
                      [&](NVME_NAMESPACE_INFO *Namespace) { return Ask(Policy, Namespace, 0, WholeBytes(Namespace)); });
}

// The ranges of a deallocating Dataset Management. A buffer too short for
// its ranges is left to the command's own rule, which refuses it.
EFI_STATUS AskRanges(BLOCK_WRITE_POLICY_PROTOCOL *Policy, NVME_NAMESPACE_INFO *Namespace,
                     const EFI_NVM_EXPRESS_COMMAND &Cmd, const VOID *Buffer, UINT32 Length) {
  const UINT32 Ranges = (Sent(Cmd, CDW10_VALID, Cmd.Cdw10) & kDsmRangeCountMask) + 1;
  if (Buffer == nullptr || Length < Ranges * kDsmRangeBytes) return EFI_SUCCESS;
  const UINT8 *Range = static_cast<const UINT8 *>(Buffer);
  for (UINT32 Index = 0; Index < Ranges; ++Index, Range += kDsmRangeBytes) {
    UINT32 Blocks = 0;
    EFI_LBA Lba = 0;
    NvmeCopyMem(&Blocks, Range + kDsmRangeLengthOffset, sizeof(Blocks));
    NvmeCopyMem(&Lba, Range + kDsmRangeLbaOffset, sizeof(Lba));
    const EFI_STATUS Status = Ask(Policy, Namespace, Lba, Saturated(Blocks, BlockSizeOf(Namespace)));
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckIo(BLOCK_WRITE_POLICY_PROTOCOL *Policy, NVME_CONTROLLER_INFO *Controller,
                   const EFI_NVM_EXPRESS_COMMAND &Cmd, const VOID *Buffer, UINT32 Length) {
  const UINT8 Opcode = static_cast<UINT8>(Cmd.Cdw0.Opcode);
  const bool Deallocates = Opcode == NVME_IO_DATASET_MANAGEMENT &&
                           (Sent(Cmd, CDW11_VALID, Cmd.Cdw11) & kDsmDeallocate) != 0;
  if (Opcode != NVME_IO_WRITE && Opcode != NVME_IO_WRITE_UNCORRECTABLE && Opcode != NVME_IO_WRITE_ZEROES &&
      !Deallocates) {
    return EFI_SUCCESS;
  }
  const EFI_LBA Lba = (UINT64{Sent(Cmd, CDW11_VALID, Cmd.Cdw11)} << 32) | Sent(Cmd, CDW10_VALID, Cmd.Cdw10);
  if (Opcode == NVME_IO_WRITE) {
    // The namespace the block path writes (the first record for
    // FFFFFFFFh); a Write without one is refused by its own rule.
    NVME_NAMESPACE_INFO *Namespace = NvmeFindNamespace(Controller, Cmd.Nsid);
    return Namespace != nullptr ? Ask(Policy, Namespace, Lba, Length) : EFI_SUCCESS;
  }
  // The others go to the controller with the caller's NSID: every record it
  // names is asked about.
  const UINT64 Blocks = UINT64{Sent(Cmd, CDW12_VALID, Cmd.Cdw12) & kNlbMask} + 1;
  return AskEachNamed(Controller, Cmd.Nsid, [&](NVME_NAMESPACE_INFO *Namespace) {
    return Deallocates ? AskRanges(Policy, Namespace, Cmd, Buffer, Length)
                       : Ask(Policy, Namespace, Lba, Saturated(Blocks, BlockSizeOf(Namespace)));
  });
}

}  // namespace

EFI_STATUS NvmePassThruCheckWritePolicy(NVME_CONTROLLER_INFO *Controller, UINT8 QueueType,
                                        const EFI_NVM_EXPRESS_COMMAND &Cmd, const VOID *Buffer, UINT32 Length) {
  BLOCK_WRITE_POLICY_PROTOCOL *Policy = gBlockWritePolicy;
  if (Policy == nullptr) return EFI_SUCCESS;
  if (QueueType == NVME_IO_QUEUE) return CheckIo(Policy, Controller, Cmd, Buffer, Length);
  switch (static_cast<UINT8>(Cmd.Cdw0.Opcode)) {
    case NVME_ADMIN_FORMAT_NVM: return AskWhole(Policy, Controller, Cmd.Nsid);
    case NVME_ADMIN_SANITIZE: return AskWhole(Policy, Controller, kBroadcastNsid);
    default: return EFI_SUCCESS;
  }
}
