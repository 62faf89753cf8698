// One PassThru call as the opcode rules see it, and the steps the rules of
// both queues share. Internal to passthru/.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"

struct NvmePassThruCommand {
  NVME_CONTROLLER_INFO *Controller;
  // The request sent to the controller: private to the call.
  NVME_COMMAND_REQUEST *Request;
  // The caller's command, read once; the rules look only at this copy.
  EFI_NVM_EXPRESS_COMMAND Cmd;
  // The caller's TransferBuffer (a host address; null for none).
  VOID *Buffer;
  // The current TransferLength; every change is also written to the packet.
  UINT32 Length;
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet;
  VOID *Completion;
  // The data mapping: made for a buffer with a non-zero length. Only a
  // mapped buffer ever gives the command a data pointer.
  BOOLEAN Mapped;
  EFI_PHYSICAL_ADDRESS BusAddress;
  // Bytes the command's PRP entries describe (0 without data).
  UINT64 Described;
  // The caller's MetadataBuffer (null for none). No command carries it:
  // those that would move metadata are refused.
  VOID *Metadata;
  // Where a PRP list in the controller's own list page keeps its mapping
  // (admin commands of a controller without namespace records); released
  // when the call ends.
  VOID **ControllerListMapping;

  bool HasBuffer() const { return Buffer != nullptr; }
  bool HasData() const { return Mapped && Length != 0; }
  bool Flagged(UINT8 Cdws) const { return (Cmd.Flags & Cdws) == Cdws; }
  // Writes an acceptable length back to the caller.
  void SetLength(UINT32 Value) {
    Length = Value;
    Packet->TransferLength = Value;
  }
  // Refuses a length that cannot carry the command: TransferLength becomes
  // the Needed bytes (the largest 32-bit length when they do not fit).
  EFI_STATUS NeedLength(UINT64 Needed) {
    SetLength(Needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Needed));
    return EFI_BAD_BUFFER_SIZE;
  }
};

// What makes a controller offer an opcode of the tables.
enum class NvmeOffer : UINT8 {
  kAlways,
  kNever,        // the driver keeps the command to itself: EFI_UNSUPPORTED
  kOacs,         // the OACS bit of the row
  kVersion1_2_1  // VS at least 1.2.1
};

// One row of an opcode table: opcodes First to Last, when the controller
// offers them, with the command dwords the caller must have flagged valid,
// and the row's own rule, which ends in executing the command or refusing
// it. Then is null for rows of kNever.
struct NvmePassThruRule {
  UINT8 First;
  UINT8 Last;
  NvmeOffer Offer;
  UINT16 OacsBit;
  UINT8 Required;
  EFI_STATUS (*Then)(NvmePassThruCommand &C);
};

// Applies the row of Opcode in Rules (Count rows): EFI_UNSUPPORTED when
// the controller does not offer it, EFI_INVALID_PARAMETER for an opcode
// without a row or a required dword not flagged, else the row's rule.
EFI_STATUS NvmeApplyOpcodeRule(const NvmePassThruRule *Rules, UINTN Count, NvmePassThruCommand &C);

// The admin queue's rules: the MDTS limit and PRP entries of a data
// buffer, then the admin opcode table. The status of the whole call.
EFI_STATUS NvmeRunAdminPassThru(NvmePassThruCommand &C);
// The I/O queue's opcode table. The status of the whole call.
EFI_STATUS NvmeRunIoPassThru(NvmePassThruCommand &C);

// Sends the request and waits: the command engine's status, with the
// completion entry in the caller's NvmeCompletion.
EFI_STATUS NvmePassThruExecute(NvmePassThruCommand &C);
// The controller's transfer limit: EFI_BAD_BUFFER_SIZE with TransferLength
// set to the minimum page size x 2^MDTS when it is longer; else EFI_SUCCESS.
EFI_STATUS NvmePassThruCheckMdts(NvmePassThruCommand &C);
// PRP entries for the mapped data, with Namespace's PRP-list page for a
// list (the controller's own page, its mapping held in
// ControllerListMapping, for a null Namespace). EFI_BAD_BUFFER_SIZE with TransferLength set to the length the
// entries could describe when they cannot describe all of it; the PRP
// builder's other statuses. Without mapped data nothing is built.
EFI_STATUS NvmePassThruBuildPrp(NvmePassThruCommand &C, NVME_NAMESPACE_INFO *Namespace);
// The vendor-specific rule, for the format byte of the queue's commands in
// Identify Controller (AVSCC for admin, NVSCC for I/O). In the standard
// format a TransferLength below the CDW10 sent x 4 (the bytes the
// controller moves), or a non-zero one below (bits 31:16 of that CDW10) x 4
// + 4, gives EFI_BAD_BUFFER_SIZE with the length needed; a CDW11 sent
// other than 0 (metadata dwords, moved through a metadata pointer the
// pass-through never gives) gives EFI_UNSUPPORTED.
EFI_STATUS NvmePassThruCheckVendor(NvmePassThruCommand &C, UINTN FormatOffset);

// The platform's block write policy for a command that changes a
// namespace's data, asked as WriteBlocks asks it (the namespace's Block
// I/O, the first LBA, the bytes) before the controller's request is
// claimed: Write (TransferLength bytes from CDW11:CDW10), Write Zeroes and
// Write Uncorrectable (NLB + 1 blocks), Dataset Management with Deallocate
// (each range of the caller's buffer), Format NVM and Sanitize (every block
// of each namespace they reach). EFI_ACCESS_DENIED when the policy refuses
// any of them, or when a namespace they reach has no record to ask about;
// else EFI_SUCCESS (also without a policy, and for every other command).
// Only the dwords the caller flagged are read.
EFI_STATUS NvmePassThruCheckWritePolicy(NVME_CONTROLLER_INFO *Controller, UINT8 QueueType,
                                        const EFI_NVM_EXPRESS_COMMAND &Cmd, const VOID *Buffer, UINT32 Length);
