// Admin commands of the pass-through: a data buffer is first held to the
// controller's transfer limit and described by PRP entries, then the
// command is held to the admin opcode table below. Every refusal comes
// before the controller sees the command.
#include "controller/controller.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_list.h"
#include "passthru/pass_thru_command.h"

namespace {

constexpr UINT8 kCdw10 = CDW10_VALID;
constexpr UINT8 kCdw10And11 = CDW10_VALID | CDW11_VALID;
constexpr UINT32 kIdentifyLength = 4096;
constexpr UINT32 kNamespaceDataLength = 4096;
// Select field (CDW10 bits 3:0) of Namespace Management and Attachment.
constexpr UINT32 kSelectMask = 0xF;
constexpr UINT32 kManagementCreate = 0;
constexpr UINT32 kManagementDelete = 1;
constexpr UINT32 kAttachmentAttach = 0;
constexpr UINT32 kAttachmentDetach = 1;
// Sanitize Action, CDW10 bits 2:0.
constexpr UINT32 kSanitizeActionMask = 0x7;
constexpr UINT32 kSanitizeExitFailureMode = 1;
constexpr UINT32 kSanitizeBlockErase = 2;
constexpr UINT32 kSanitizeOverwrite = 3;
constexpr UINT32 kSanitizeCryptoErase = 4;
constexpr UINT32 kSanicapActions = NVME_SANICAP_CRYPTO_ERASE | NVME_SANICAP_BLOCK_ERASE | NVME_SANICAP_OVERWRITE;

// Bytes a command with a dword count of Count moves: Count is zero-based.
constexpr UINT64 DwordCountBytes(UINT64 Count) { return Count * 4 + 4; }

EFI_STATUS Execute(NvmePassThruCommand &C) { return NvmePassThruExecute(C); }

// The one length a command's data must have: corrected when it differs.
EFI_STATUS RequireLength(NvmePassThruCommand &C, UINT32 Length) {
  if (C.Length == Length) return EFI_SUCCESS;
  C.SetLength(Length);
  return EFI_BAD_BUFFER_SIZE;
}

// Get Log Page: controllers before 1.2.1 know no CDW11 to CDW13 fields.
// The length follows from the dword count, NUMDL (CDW10 bits 31:16) with
// NUMDU (CDW11 bits 15:0) above it when the caller gave CDW11; CDW11 bits
// 31:16 are the Log Specific Identifier, no part of the length.
constexpr UINT32 kNumduMask = 0xFFFF;

EFI_STATUS GetLogPage(NvmePassThruCommand &C) {
  if (C.Controller->Version < NVME_VERSION_1_2_1 &&
      (C.Cmd.Flags & (CDW11_VALID | CDW12_VALID | CDW13_VALID)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Numdu = C.Flagged(CDW11_VALID) ? UINT64{C.Cmd.Cdw11 & kNumduMask} : 0;
  const UINT64 Needed = DwordCountBytes((Numdu << 16) | (C.Cmd.Cdw10 >> 16));
  if (!C.HasBuffer() || C.Length < Needed) return C.NeedLength(Needed);
  return Execute(C);
}

EFI_STATUS Identify(NvmePassThruCommand &C) {
  if (C.Length < kIdentifyLength) {
    C.SetLength(kIdentifyLength);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!C.HasBuffer()) return EFI_INVALID_PARAMETER;
  return Execute(C);
}

// The bytes Get or Set Features moves through the data pointer for the
// features whose value is a data structure; 0 for the rest (no data, or a
// feature the driver does not know). Get Features of the supported
// capabilities (Select 011b) answers in completion DW0 alone.
UINT32 FeatureDataBytes(UINT8 Opcode, UINT32 Cdw10, UINT32 Cdw11) {
  const bool Get = Opcode == NVME_ADMIN_GET_FEATURES;
  if (Get && NvmeGetFeaturesSelect(Cdw10) == NVME_FEATURES_SEL_SUPPORTED) return 0;
  switch (NvmeFeaturesFid(Cdw10)) {
    case NVME_FID_LBA_RANGE_TYPE:
      // Set Features carries the NUM + 1 ranges CDW11 names.
      return Get ? NVME_FEATURE_LBA_RANGE_TYPE_BYTES
                 : ((Cdw11 & NVME_FEATURE_LBA_RANGE_NUM_MASK) + 1) * NVME_FEATURE_LBA_RANGE_ENTRY_BYTES;
    case NVME_FID_AUTONOMOUS_POWER_STATE: return NVME_FEATURE_APST_BYTES;
    case NVME_FID_HOST_MEMORY_BUFFER: return Get ? NVME_FEATURE_HMB_ATTRIBUTES_BYTES : 0;
    case NVME_FID_TIMESTAMP: return NVME_FEATURE_TIMESTAMP_BYTES;
    case NVME_FID_PREDICTABLE_LATENCY_CONFIG: return NVME_FEATURE_PREDICTABLE_LATENCY_BYTES;
    case NVME_FID_HOST_BEHAVIOR_SUPPORT: return NVME_FEATURE_HOST_BEHAVIOR_BYTES;
    case NVME_FID_HOST_IDENTIFIER:
      return (Cdw11 & NVME_FEATURE_HOST_ID_EXHID) != 0 ? NVME_FEATURE_HOST_ID_EXTENDED_BYTES
                                                        : NVME_FEATURE_HOST_ID_BYTES;
    case NVME_FID_ENHANCED_CONTROLLER_METADATA:
    case NVME_FID_CONTROLLER_METADATA:
    case NVME_FID_NAMESPACE_METADATA: return NVME_FEATURE_HOST_METADATA_BYTES;
    default: return 0;
  }
}

// Get and Set Features. A buffer given for data must have a length. A
// feature whose value is a data structure needs a buffer that holds it:
// the controller moves the whole structure, so without one, or with a
// shorter one, it would read or write memory it was never given. Such a
// buffer is refused with TransferLength set to the structure's size. Set
// Features of the host memory buffer is the driver's own: it names a
// descriptor list by bus address, memory the driver never gave the
// controller, and a change would leave the driver's buffer state wrong.
EFI_STATUS Features(NvmePassThruCommand &C) {
  if (C.Cmd.Cdw0.Opcode == NVME_ADMIN_SET_FEATURES && NvmeFeaturesFid(C.Cmd.Cdw10) == NVME_FID_HOST_MEMORY_BUFFER) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 Needed = FeatureDataBytes(C.Cmd.Cdw0.Opcode, C.Cmd.Cdw10, C.Cmd.Cdw11);
  if (C.HasBuffer() && C.Length == 0) return C.NeedLength(Needed);
  if (Needed != 0 && (!C.HasBuffer() || C.Length < Needed)) return C.NeedLength(Needed);
  return Execute(C);
}

// Whether NamespaceId names a namespace the driver has a record of (any
// record for FFFFFFFFh). Format NVM, a namespace delete and a detach of
// such a namespace would leave its child describing a format, or a
// namespace, that is no longer there (the block path would then build
// data and metadata pointers for the old one): they are refused, nothing
// sent.
constexpr UINT32 kBroadcastNsid = 0xFFFFFFFFu;

bool HasRecord(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  if (NamespaceId == kBroadcastNsid) return !NvmeListIsEmpty(&Controller->NamespaceList);
  return NvmeFindNamespace(Controller, NamespaceId) != nullptr;
}

// A controller that reports FNA bit 0 formats every namespace whichever
// one the command names.
EFI_STATUS FormatNvm(NvmePassThruCommand &C) {
  const bool FormatsAll = (NvmeRead8(C.Controller->IdentifyController, NVME_IDCTRL_FNA) & NVME_FNA_FORMAT_ALL) != 0;
  if (HasRecord(C.Controller, FormatsAll ? kBroadcastNsid : C.Cmd.Nsid)) return EFI_UNSUPPORTED;
  return Execute(C);
}

EFI_STATUS NamespaceManagement(NvmePassThruCommand &C) {
  EFI_STATUS Status = RequireLength(C, kNamespaceDataLength);
  if (EFI_ERROR(Status)) return Status;
  switch (C.Cmd.Cdw10 & kSelectMask) {
    case kManagementDelete:
      if (HasRecord(C.Controller, C.Cmd.Nsid)) return EFI_UNSUPPORTED;
      return Execute(C);
    case kManagementCreate:
      if (C.Cmd.Nsid != 0 || !C.HasBuffer()) return EFI_INVALID_PARAMETER;
      return Execute(C);
    default: return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS FirmwareCommit(NvmePassThruCommand &C) {
  if (C.Cmd.Nsid != 0) return EFI_INVALID_PARAMETER;
  return Execute(C);
}

// NUMD (CDW10) is the dword count the PRP entries cover, never the
// caller's. A buffer that gave the command less than one dword would make
// it wrap: refused, with the one dword it needs.
constexpr UINT32 kDwordBytes = 4;

EFI_STATUS FirmwareImageDownload(NvmePassThruCommand &C) {
  if (C.Cmd.Nsid != 0 || !C.HasBuffer()) return EFI_INVALID_PARAMETER;
  const UINT64 Dwords = C.Described / kDwordBytes;
  if (Dwords == 0) return C.NeedLength(kDwordBytes);
  C.Request->Cdw10 = static_cast<UINT32>(Dwords - 1);
  return Execute(C);
}

EFI_STATUS NamespaceAttachment(NvmePassThruCommand &C) {
  EFI_STATUS Status = RequireLength(C, kNamespaceDataLength);
  if (EFI_ERROR(Status)) return Status;
  switch (C.Cmd.Cdw10 & kSelectMask) {
    case kAttachmentAttach:
      if (!C.HasBuffer()) return EFI_INVALID_PARAMETER;
      return Execute(C);
    case kAttachmentDetach:
      if (NvmeFindNamespace(C.Controller, C.Cmd.Nsid) == nullptr || !C.HasBuffer()) return EFI_INVALID_PARAMETER;
      return EFI_UNSUPPORTED;
    default: return EFI_INVALID_PARAMETER;
  }
}

// Directive Send and Receive: NUMD is CDW10. The byte count is worked out
// in 64 bits, so that a huge count cannot wrap to a small one.
EFI_STATUS Directive(NvmePassThruCommand &C) {
  if (C.Length < DwordCountBytes(C.Cmd.Cdw10)) return C.NeedLength(DwordCountBytes(C.Cmd.Cdw10));
  return Execute(C);
}

// NVMe-MI Send: the message's dword count is CDW11 (64-bit, as above).
EFI_STATUS MiSend(NvmePassThruCommand &C) {
  if (C.Length < DwordCountBytes(C.Cmd.Cdw11)) return C.NeedLength(DwordCountBytes(C.Cmd.Cdw11));
  return Execute(C);
}

// NVMe-MI Receive: the controller returns the response's dword count,
// CDW11 as sent (0 unless the caller flagged it), so a buffer shorter than
// that, or none, would have it write memory it was never given.
EFI_STATUS MiReceive(NvmePassThruCommand &C) {
  if (C.Length < DwordCountBytes(C.Request->Cdw11)) return C.NeedLength(DwordCountBytes(C.Request->Cdw11));
  return Execute(C);
}

// Security Send and Receive: the caller's length (CDW11) must be the
// buffer's, and the controller is told the length the PRP entries cover.
EFI_STATUS Security(NvmePassThruCommand &C) {
  if (C.Length != C.Cmd.Cdw11) return C.NeedLength(C.Cmd.Cdw11);
  C.Request->Cdw11 = static_cast<UINT32>(C.Described);
  return Execute(C);
}

// Each sanitize action the controller does not report in SANICAP is
// refused; leaving failure mode needs any of them.
EFI_STATUS Sanitize(NvmePassThruCommand &C) {
  const UINT32 Sanicap = NvmeRead32(C.Controller->IdentifyController, NVME_IDCTRL_SANICAP);
  UINT32 Needed = 0;
  switch (C.Cmd.Cdw10 & kSanitizeActionMask) {
    case kSanitizeExitFailureMode: Needed = kSanicapActions; break;
    case kSanitizeBlockErase: Needed = NVME_SANICAP_BLOCK_ERASE; break;
    case kSanitizeOverwrite: Needed = NVME_SANICAP_OVERWRITE; break;
    case kSanitizeCryptoErase: Needed = NVME_SANICAP_CRYPTO_ERASE; break;
    default: break;
  }
  if (Needed != 0 && (Sanicap & Needed) == 0) return EFI_UNSUPPORTED;
  return Execute(C);
}

EFI_STATUS Vendor(NvmePassThruCommand &C) {
  const EFI_STATUS Status = NvmePassThruCheckVendor(C, NVME_IDCTRL_AVSCC);
  if (EFI_ERROR(Status)) return Status;
  return Execute(C);
}

using enum NvmeOffer;

// The admin opcode table. Opcodes without a row are refused.
//  opcodes           offered when  OACS bit                 required     rule
constexpr NvmePassThruRule kAdminRules[] = {
    {0x00, 0x01, kNever, 0, 0, nullptr},  // Delete and Create I/O Submission Queue
    {0x02, 0x02, kAlways, 0, kCdw10, GetLogPage},
    {0x04, 0x05, kNever, 0, 0, nullptr},  // Delete and Create I/O Completion Queue
    {0x06, 0x06, kAlways, 0, kCdw10, Identify},
    {0x08, 0x08, kNever, 0, 0, nullptr},  // Abort
    {0x09, 0x0A, kAlways, 0, kCdw10And11, Features},  // Set and Get Features
    {0x0C, 0x0C, kNever, 0, 0, nullptr},  // Asynchronous Event Request
    {0x0D, 0x0D, kOacs, NVME_OACS_NS_MANAGEMENT, kCdw10, NamespaceManagement},
    {0x10, 0x10, kOacs, NVME_OACS_FIRMWARE, kCdw10, FirmwareCommit},
    {0x11, 0x11, kOacs, NVME_OACS_FIRMWARE, kCdw10And11, FirmwareImageDownload},
    {0x14, 0x14, kOacs, NVME_OACS_SELF_TEST, kCdw10, Execute},  // Device Self-test
    {0x15, 0x15, kOacs, NVME_OACS_NS_MANAGEMENT, kCdw10, NamespaceAttachment},
    {0x18, 0x18, kVersion1_2_1, 0, 0, Execute},  // Keep Alive
    {0x19, 0x1A, kOacs, NVME_OACS_DIRECTIVES, kCdw10And11, Directive},  // Directive Send and Receive
    {0x1C, 0x1C, kOacs, NVME_OACS_VIRTUALIZATION, kCdw10And11, Execute},  // Virtualization Management
    {0x1D, 0x1D, kOacs, NVME_OACS_NVME_MI, kCdw10And11, MiSend},
    {0x1E, 0x1E, kOacs, NVME_OACS_NVME_MI, kCdw10, MiReceive},
    {0x7C, 0x7C, kNever, 0, 0, nullptr},  // Doorbell Buffer Config
    {0x80, 0x80, kAlways, 0, kCdw10, FormatNvm},
    {0x81, 0x82, kOacs, NVME_OACS_SECURITY, kCdw10And11, Security},  // Security Send and Receive
    {0x84, 0x84, kAlways, 0, kCdw10And11, Sanitize},
    {0xC0, 0xFF, kAlways, 0, 0, Vendor},
};

// The first namespace record, whose PRP-list page serves admin commands;
// null without records.
NVME_NAMESPACE_INFO *FirstNamespace(NVME_CONTROLLER_INFO *Controller) {
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) return Namespace;
  return nullptr;
}

}  // namespace

EFI_STATUS NvmeRunAdminPassThru(NvmePassThruCommand &C) {
  if (C.HasBuffer()) {
    EFI_STATUS Status = NvmePassThruCheckMdts(C);
    if (EFI_ERROR(Status)) return Status;
    // A PRP list lives in a namespace record's page, or in the
    // controller's own page on a controller without namespace records.
    Status = NvmePassThruBuildPrp(C, FirstNamespace(C.Controller));
    if (EFI_ERROR(Status)) return Status;
  }
  return NvmeApplyOpcodeRule(kAdminRules, sizeof(kAdminRules) / sizeof(kAdminRules[0]), C);
}
