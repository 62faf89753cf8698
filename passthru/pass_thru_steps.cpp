// The steps the admin and I/O rules of the pass-through share: the opcode
// table lookup, the transfer limit, the PRP entries of mapped data, the
// vendor-specific rule and the execution itself.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/registers.h"
#include "passthru/pass_thru_command.h"

namespace {

constexpr UINT64 kLargestTransferLength = 0xFFFFFFFFu;

bool Offered(const NvmePassThruRule &Rule, const NVME_CONTROLLER_INFO *Controller) {
  switch (Rule.Offer) {
    case NvmeOffer::kAlways: return true;
    case NvmeOffer::kNever: return false;
    case NvmeOffer::kOacs: return (NvmeRead16(Controller->IdentifyController, NVME_IDCTRL_OACS) & Rule.OacsBit) != 0;
    case NvmeOffer::kVersion1_2_1: return Controller->Version >= NVME_VERSION_1_2_1;
  }
  return false;
}

}  // namespace

EFI_STATUS NvmeApplyOpcodeRule(const NvmePassThruRule *Rules, UINTN Count, NvmePassThruCommand &C) {
  const UINT8 Opcode = C.Request->Opcode;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const NvmePassThruRule &Rule = Rules[Index];
    if (Opcode < Rule.First || Opcode > Rule.Last) continue;
    if (!Offered(Rule, C.Controller) || Rule.Then == nullptr) return EFI_UNSUPPORTED;
    if (!C.Flagged(Rule.Required)) return EFI_INVALID_PARAMETER;
    return Rule.Then(C);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS NvmePassThruExecute(NvmePassThruCommand &C) {
  // The call holds the controller's shared request, at TPL_CALLBACK.
  return NvmeExecuteClaimedCommand(C.Controller, C.Request, C.Completion);
}

EFI_STATUS NvmePassThruCheckMdts(NvmePassThruCommand &C) {
  const UINT8 Mdts = NvmeRead8(C.Controller->IdentifyController, NVME_IDCTRL_MDTS);
  if (Mdts == 0) return EFI_SUCCESS;
  // A limit beyond 32 bits limits no 32-bit TransferLength.
  if (Mdts >= 32) return EFI_SUCCESS;
  const UINT64 Limit = UINT64{C.Controller->MinPageSize} << Mdts;
  if (Limit > kLargestTransferLength || C.Length <= Limit) return EFI_SUCCESS;
  C.SetLength(static_cast<UINT32>(Limit));
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS NvmePassThruBuildPrp(NvmePassThruCommand &C, NVME_NAMESPACE_INFO *Namespace) {
  if (!C.HasData()) return EFI_SUCCESS;
  UINT64 Described = 0;
  VOID *ListHost = nullptr;
  const EFI_STATUS Status =
      Namespace != nullptr
          ? NvmeBuildPrp(C.Controller, C.Request, C.Length, C.BusAddress, Namespace, nullptr, nullptr, &Described)
          : NvmeBuildPrp(C.Controller, C.Request, C.Length, C.BusAddress, nullptr, &ListHost,
                         C.ControllerListMapping, &Described);
  // One PRP-list page describes only so much; the controller must never be
  // told of more than the entries cover.
  if (Status == EFI_BAD_BUFFER_SIZE || (!EFI_ERROR(Status) && Described < C.Length)) {
    C.SetLength(static_cast<UINT32>(Described));
    return EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(Status)) return Status;
  C.Described = Described;
  return EFI_SUCCESS;
}

EFI_STATUS NvmePassThruCheckVendor(NvmePassThruCommand &C, UINTN FormatOffset) {
  if (NvmeRead8(C.Controller->IdentifyController, FormatOffset) != NVME_NVSCC_STANDARD_FORMAT) return EFI_SUCCESS;
  // In the standard format the controller moves CDW10 (as sent: 0 unless
  // the caller flagged it) dwords through the data pointer, so more than
  // the caller's buffer would have it reach memory never mapped for it
  // (bus address 0 without a buffer): refused, nothing sent.
  const UINT64 DataBytes = UINT64{C.Request->Cdw10} * 4;
  if (DataBytes > C.Length) return C.NeedLength(DataBytes);
  if (C.Length != 0) {
    const UINT64 Needed = UINT64{C.Request->Cdw10 >> 16} * 4 + 4;
    if (C.Length < Needed) return C.NeedLength(Needed);
  }
  // CDW11 dwords of metadata would go through MPTR, which stays 0.
  if (C.Request->Cdw11 != 0) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
