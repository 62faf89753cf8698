// The SMM handoff: when the platform installs the handoff trigger, every
// controller record and every namespace record goes to the companion SMM
// driver, one message each, through the SMM communication protocol. The
// messages carry raw copies of the records; in the copies the pointers the
// SMM side follows are turned to runtime memory (the Identify Controller
// data, the block I/O media) and the controller copy carries the address
// of the reserved page set aside for SMM.
#include "efi/protocol/smm_communication.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "nvmebus/smm_handoff.h"
#include "platform/platform.h"

namespace {

// Controllers beyond this many handles are neither sent nor registered.
constexpr UINTN kMaxHandoffControllers = 32;

// The wire format, whatever the structs in the header say: the companion
// driver reads these byte positions.
static_assert(offsetof(SMM_HANDOFF_BUFFER, Header.HeaderGuid) == 0);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Header.MessageLength) == 16);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message.Signature) == 24);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message.ControllerIndex) == 24 + 8);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message.Nsid) == 24 + 10);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message.LastNamespace) == 24 + 12);
static_assert(offsetof(SMM_HANDOFF_BUFFER, Message.Payload) == 24 + 13);
static_assert(sizeof(NVME_CONTROLLER_INFO) == 456);
static_assert(sizeof(NVME_NAMESPACE_INFO) == 4456);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == SMM_HANDOFF_MEDIA_COPY_SIZE);
static_assert(sizeof(SMM_HANDOFF_BUFFER) <= SMM_HANDOFF_COMM_BUFFER_SIZE);

SMM_HANDOFF_MESSAGE *HandoffMessage() { return &static_cast<SMM_HANDOFF_BUFFER *>(gSmmCommBuffer)->Message; }

// Writes a pointer-sized value into a record copy at Offset (the copy has
// no alignment of its own inside the packed message).
VOID WriteCopyField(UINT8 *Copy, UINTN Offset, UINT64 Value) { NvmeCopyMem(Copy + Offset, &Value, sizeof(Value)); }

// Copies Length bytes of Source into a runtime buffer, or zeros when the
// record has none to copy.
VOID FillRuntimeCopy(VOID *Copy, const VOID *Source, UINTN Length) {
  if (Source != nullptr) {
    NvmeCopyMem(Copy, Source, Length);
  } else {
    NvmeZeroMem(Copy, Length);
  }
}

// Bytes 0 to 12 of a message, all of them for every message: the SMM
// side may have written its reply over the previous one.
VOID WriteMessageHeader(SMM_HANDOFF_MESSAGE *Message, UINT16 Index, UINT16 Nsid, BOOLEAN Last) {
  NvmeCopyMem(Message->Signature, SMM_HANDOFF_SIGNATURE, sizeof(Message->Signature));
  Message->ControllerIndex = Index;
  Message->Nsid = Nsid;
  Message->LastNamespace = Last ? 1 : 0;
}

// The controller message of handle Index: bytes 0 to 468 anew, the record
// copy with its Identify pointer and scratch page rewritten.
VOID SendControllerMessage(UINT16 Index, const NVME_CONTROLLER_INFO *Controller) {
  SMM_HANDOFF_MESSAGE *Message = HandoffMessage();
  NvmeZeroMem(Message, SMM_HANDOFF_CONTROLLER_MESSAGE_LENGTH);
  WriteMessageHeader(Message, Index, 0, FALSE);
  NvmeCopyMem(Message->Payload, Controller, sizeof(NVME_CONTROLLER_INFO));
  FillRuntimeCopy(gIdentifyRuntimeCopy, Controller->IdentifyController, SMM_HANDOFF_IDENTIFY_COPY_SIZE);
  WriteCopyField(Message->Payload, offsetof(NVME_CONTROLLER_INFO, IdentifyController),
                 reinterpret_cast<UINTN>(gIdentifyRuntimeCopy));
  WriteCopyField(Message->Payload, offsetof(NVME_CONTROLLER_INFO, SmmScratchPage), gSmmReservedPage);
  NvmeSmmCommunicate(SMM_HANDOFF_CONTROLLER_MESSAGE_LENGTH);
}

// The namespace message of a namespace of controller Index, the whole
// 4469 bytes anew; LastNamespace is 1 only for the controller's last one.
VOID SendNamespaceMessage(UINT16 Index, const NVME_NAMESPACE_INFO *Namespace, BOOLEAN Last) {
  SMM_HANDOFF_MESSAGE *Message = HandoffMessage();
  WriteMessageHeader(Message, Index, static_cast<UINT16>(Namespace->NamespaceId & 0xFFFF), Last);
  NvmeCopyMem(Message->Payload, Namespace, sizeof(NVME_NAMESPACE_INFO));
  FillRuntimeCopy(gMediaRuntimeCopy, Namespace->BlockIo.Media, SMM_HANDOFF_MEDIA_COPY_SIZE);
  WriteCopyField(Message->Payload, offsetof(NVME_NAMESPACE_INFO, BlockIo.Media),
                 reinterpret_cast<UINTN>(gMediaRuntimeCopy));
  NvmeSmmCommunicate(SMM_HANDOFF_NAMESPACE_MESSAGE_LENGTH);
}

// NSZE, bytes 0 to 7 of Identify Namespace.
UINT64 NamespaceSize(const NVME_NAMESPACE_INFO *Namespace) {
  UINT64 Size = 0;
  NvmeCopyMem(&Size, Namespace->IdentifyNamespace, sizeof(Size));
  return Size;
}

// TRUE while the first Start of the controller on Handle runs: its record
// is not whole yet.
BOOLEAN BeingStarted(EFI_HANDLE Handle) {
  for (const NVME_STARTING_CONTROLLER *Entry = gStartingControllers; Entry != nullptr; Entry = Entry->Next) {
    if (Entry->Controller == Handle) return TRUE;
  }
  return FALSE;
}

VOID HandOffController(UINT16 Index, NVME_CONTROLLER_INFO *Controller) {
  SendControllerMessage(Index, Controller);
  const LIST_ENTRY *Head = &Controller->NamespaceList;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    // Registration first: the geometry it writes into the record travels
    // in the copy.
    if (NamespaceSize(Namespace) != 0) NvmeRegisterLegacyDisk(Controller, Namespace);
    SendNamespaceMessage(Index, Namespace, Namespace->Link.ForwardLink == Head ? TRUE : FALSE);
  }
}

}  // namespace

VOID NvmeSmmCommunicate(UINT64 MessageLength) {
  UINTN CommSize = static_cast<UINTN>(MessageLength) + sizeof(SMM_HANDOFF_HEADER);
  // Looked up for every message: the SMM side may come and go.
  auto *Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(
      NvmeLocateInterface(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID));
  if (Communication == nullptr) return;
  SMM_HANDOFF_HEADER *Header = &static_cast<SMM_HANDOFF_BUFFER *>(gSmmCommBuffer)->Header;
  Header->HeaderGuid = SMM_HANDOFF_COMMUNICATE_GUID;
  Header->MessageLength = MessageLength;
  Communication->Communicate(Communication, gSmmCommBuffer, &CommSize);
}

VOID EFIAPI NvmeSmmHandoffNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // Ready to boot has released the handoff memory: nothing may be sent.
  if (gSmmCommBuffer == nullptr || gIdentifyRuntimeCopy == nullptr || gMediaRuntimeCopy == nullptr) {
    gBS->CloseEvent(Event);
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    gBS->CloseEvent(Event);
    return;
  }
  // The index counts handles, not messages: a handle without a record, or
  // with a controller whose first Start has not finished (the trigger came
  // from inside that Start), leaves a gap.
  for (UINTN Index = 0; Index < Count && Index < kMaxHandoffControllers; ++Index) {
    if (BeingStarted(Handles[Index])) continue;
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &Interface)) ||
        Interface == nullptr) {
      continue;
    }
    HandOffController(static_cast<UINT16>(Index), static_cast<NVME_CONTROLLER_INFO *>(Interface));
  }
  gBS->FreePool(Handles);
  gBS->CloseEvent(Event);
}
