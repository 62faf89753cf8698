// I/O commands of the pass-through, held to the I/O opcode table below.
// Read, Write and Compare are not sent as received: they run through the
// block path of the namespace, which sizes, splits and maps them itself.
#include "controller/controller.h"
#include "namespace/lba_format.h"
#include "namespace/namespace.h"
#include "nvme/opcodes.h"
#include "passthru/pass_thru_command.h"

namespace {

constexpr UINT8 kCdw10And11 = CDW10_VALID | CDW11_VALID;
constexpr UINT8 kCdw10To12 = CDW10_VALID | CDW11_VALID | CDW12_VALID;
constexpr UINT8 kCompareCdws = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW14_VALID | CDW15_VALID;
constexpr UINT8 kReadWriteCdws = kCompareCdws | CDW13_VALID;
// The block path's media: a namespace record's media never changes.
constexpr UINT32 kMediaId = 0;

EFI_STATUS Execute(NvmePassThruCommand &C) { return NvmePassThruExecute(C); }

// Read, Write and Compare: the blocks from LBA CDW11:CDW10 that
// TransferLength covers, through the namespace's block path; NLB and the
// rest of the caller's command are not used. The block path carries no
// metadata of the caller's: on a format with metadata a MetadataBuffer is
// refused, nothing sent, rather than dropped.
EFI_STATUS BlockPath(NvmePassThruCommand &C) {
  NVME_NAMESPACE_INFO *Namespace = NvmeFindNamespace(C.Controller, C.Cmd.Nsid);
  if (Namespace == nullptr) return EFI_INVALID_PARAMETER;
  NVME_LBA_FORMAT Format;
  if (C.Metadata != nullptr && NvmeGetLbaFormat(Namespace->IdentifyNamespace, &Format) && Format.MetadataSize != 0) {
    return EFI_UNSUPPORTED;
  }
  const EFI_LBA Lba = (UINT64{C.Cmd.Cdw11} << 32) | C.Cmd.Cdw10;
  return NvmeReadWriteBlocks(Namespace, kMediaId, Lba, C.Length, C.Buffer, C.Completion, C.Request->Opcode);
}

// Mapped data of an I/O command: held to the transfer limit and described
// by PRP entries in the page of the namespace the command names.
EFI_STATUS DescribeData(NvmePassThruCommand &C) {
  EFI_STATUS Status = NvmePassThruCheckMdts(C);
  if (EFI_ERROR(Status)) return Status;
  NVME_NAMESPACE_INFO *Namespace = NvmeFindNamespace(C.Controller, C.Cmd.Nsid);
  if (Namespace == nullptr) return EFI_INVALID_PARAMETER;
  return NvmePassThruBuildPrp(C, Namespace);
}

// Dataset Management: the controller reads NR + 1 ranges of 16 bytes
// (CDW10 bits 7:0 zero-based) through the data pointer, so a command
// without that much mapped data would have it read memory it was never
// given (bus address 0 without a buffer); it is refused, nothing sent.
constexpr UINT32 kDsmRangeBytes = 16;

EFI_STATUS DatasetManagement(NvmePassThruCommand &C) {
  const UINT32 RangeBytes = ((C.Cmd.Cdw10 & 0xFFu) + 1u) * kDsmRangeBytes;
  if (!C.HasData() || C.Length < RangeBytes) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = DescribeData(C);
  if (EFI_ERROR(Status)) return Status;
  return Execute(C);
}

// Vendor-specific I/O: the vendor length rule, and data described as for
// Dataset Management, so that the controller gets a data pointer for the
// mapping rather than none.
EFI_STATUS Vendor(NvmePassThruCommand &C) {
  EFI_STATUS Status = NvmePassThruCheckVendor(C, NVME_IDCTRL_NVSCC);
  if (EFI_ERROR(Status)) return Status;
  if (C.HasData()) {
    Status = DescribeData(C);
    if (EFI_ERROR(Status)) return Status;
  }
  return Execute(C);
}

using enum NvmeOffer;

// The I/O opcode table. Opcodes without a row are refused.
//  opcodes         offered when        required        rule
constexpr NvmePassThruRule kIoRules[] = {
    {0x00, 0x00, kAlways, 0, 0, Execute},  // Flush
    {0x01, 0x02, kAlways, 0, kReadWriteCdws, BlockPath},  // Write, Read
    {0x04, 0x04, kAlways, 0, kCdw10To12, Execute},  // Write Uncorrectable
    {0x05, 0x05, kAlways, 0, kCompareCdws, BlockPath},  // Compare
    {0x08, 0x08, kAlways, 0, kCompareCdws, Execute},  // Write Zeroes
    {0x09, 0x09, kAlways, 0, kCdw10And11, DatasetManagement},
    {0x80, 0xFF, kAlways, 0, 0, Vendor},
};

}  // namespace

EFI_STATUS NvmeRunIoPassThru(NvmePassThruCommand &C) {
  return NvmeApplyOpcodeRule(kIoRules, sizeof(kIoRules) / sizeof(kIoRules[0]), C);
}
