// The security commands of a self-encrypting drive at boot time: the
// supported protocol list, TCG Level 0 discovery, the security state query
// with its two buffers cached on the controller record, the ready-to-boot
// freeze lock and Block SID, and the TPer reset.
//
// Every command is a Security Send or Receive addressed to the controller
// (NSID 0): they concern the drive, so a controller without a namespace
// gets them too. SecurityProtocolSpecificData is given with its two bytes
// exchanged (the command takes it big-endian), so the drive sees ComID
// 0001h for discovery, 0004h for TPer reset, 0005h for Block SID and
// operation 0005h (FREEZE LOCK) for protocol EFh. Every command has a time
// limit of 10 seconds: a drive that never answers holds the boot no longer.
#include "namespace/namespace.h"
#include "nvme/opcodes.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/memory.h"
#include "nvmebus/namespace_list.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "platform/platform.h"

namespace {

constexpr UINT8 kProtocolInformation = 0x00;
constexpr UINT8 kProtocolTcgDiscovery = 0x01;
constexpr UINT8 kProtocolTcgReset = 0x02;
constexpr UINT8 kProtocolAtaPassword = 0xEF;

// Byte-exchanged ComIDs and operation codes.
constexpr UINT16 kSpecificList = 0x0000;
constexpr UINT16 kSpecificLevel0 = 0x0100;
constexpr UINT16 kSpecificTperReset = 0x0400;
constexpr UINT16 kSpecificBlockSid = 0x0500;
constexpr UINT16 kSpecificAtaStatus = 0x0000;
constexpr UINT16 kSpecificFreezeLock = 0x0500;

constexpr UINT64 kTenSeconds = 100000000;  // in 100 ns units
constexpr UINTN kAtaStatusBytes = 16;
constexpr UINTN kListCountOffset = 6;
constexpr UINTN kListEntriesOffset = 8;
constexpr UINT16 kAtaLockedOrFrozen = ATA_SECURITY_LOCKED | ATA_SECURITY_FROZEN;
constexpr UINT8 kBlockSidHardwareResetFlag = 0x01;

// A boot-services pool buffer freed when it goes out of scope.
class PoolBuffer {
 public:
  explicit PoolBuffer(UINTN Size) {
    VOID *Buffer = nullptr;
    Status_ = gBS->AllocatePool(EfiBootServicesData, Size, &Buffer);
    if (!EFI_ERROR(Status_)) {
      Bytes_ = static_cast<UINT8 *>(Buffer);
      NvmeZeroMem(Bytes_, Size);
    }
  }
  ~PoolBuffer() {
    if (Bytes_ != nullptr) gBS->FreePool(Bytes_);
  }
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  EFI_STATUS Status() const { return Status_; }
  UINT8 *Bytes() const { return Bytes_; }

 private:
  EFI_STATUS Status_ = EFI_OUT_OF_RESOURCES;
  UINT8 *Bytes_ = nullptr;
};

BOOLEAN SecurityCapable(const NVME_CONTROLLER_INFO *Controller) {
  return Controller != nullptr && NvmeStorageSecuritySupported(Controller) ? TRUE : FALSE;
}

NVME_NAMESPACE_INFO *FirstNamespace(NVME_CONTROLLER_INFO *Controller) {
  if (NvmeListIsEmpty(&Controller->NamespaceList)) return nullptr;
  return NvmeNamespaceFromLink(Controller->NamespaceList.ForwardLink);
}

// The storage security interface platform components reach through the
// cached discovery record: the first namespace's, null without one.
EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *FirstInterface(NVME_CONTROLLER_INFO *Controller) {
  NVME_NAMESPACE_INFO *Namespace = FirstNamespace(Controller);
  return Namespace != nullptr ? &Namespace->StorageSecurity : nullptr;
}

EFI_STATUS Receive(NVME_CONTROLLER_INFO *Controller, UINT8 Protocol, UINT16 Specific, UINTN Size, UINT8 *Buffer) {
  NvmeZeroMem(Buffer, Size);
  return NvmeSecurityCommand(Controller, NVME_ADMIN_SECURITY_RECEIVE, kTenSeconds, Protocol, Specific, Size, Buffer,
                             EfiPciIoOperationBusMasterWrite);
}

EFI_STATUS Send(NVME_CONTROLLER_INFO *Controller, UINT8 Protocol, UINT16 Specific, UINTN Size, UINT8 *Buffer) {
  return NvmeSecurityCommand(Controller, NVME_ADMIN_SECURITY_SEND, kTenSeconds, Protocol, Specific, Size, Buffer,
                             EfiPciIoOperationBusMasterRead);
}

// Entries of a supported protocol list, no more than its buffer can hold.
UINTN ListCount(const UINT8 *List) {
  const UINTN Count = static_cast<UINTN>((List[kListCountOffset] << 8) | List[kListCountOffset + 1]);
  return Count < NVME_SECURITY_LIST_MAX_ENTRIES ? Count : NVME_SECURITY_LIST_MAX_ENTRIES;
}

// The protocols of a list the boot-time work acts on, each once however
// often the list names it: which of them were met already.
struct ListedProtocols {
  BOOLEAN TcgDiscovery = FALSE;
  BOOLEAN AtaPassword = FALSE;
};

BOOLEAN MarkerOn(EFI_HANDLE Handle, const EFI_GUID *Marker) {
  return NvmeProtocolOnHandle(Handle, Marker, nullptr, nullptr);
}

BOOLEAN HookTook(const NVME_CONTROLLER_INFO *Controller) {
  return NvmeTcgDriveHas(Controller, NVME_TCG_DRIVE_HOOK_TOOK);
}

// Block SID may go to a drive that reported the feature with SID neither
// changed from its manufactured value nor already blocked. A locked drive
// gets it too: unlocking goes through the Locking SP's own authorities,
// which Block SID leaves alone, and a locked drive whose SID is still the
// manufactured one is otherwise open to a revert that erases it.
BOOLEAN BlockSidWanted(const TCG_DISCOVERY_RECORD *Record) {
  return Record != nullptr && Record->BlockSidFeatureCode == TCG_FEATURE_BLOCK_SID &&
         (Record->BlockSidState & (TCG_SID_VALUE_STATE | TCG_SID_BLOCKED_STATE)) == 0;
}

// The ATA status read of the query: the TCG marker on the controller
// handle, or a hook that took the controller, keeps it away.
BOOLEAN AtaWorkAllowed(NVME_CONTROLLER_INFO *Controller) {
  return !HookTook(Controller) && !MarkerOn(Controller->ControllerHandle, &TCG_SECURITY_MARKER_GUID);
}

BOOLEAN TcgWorkAllowed(NVME_CONTROLLER_INFO *Controller) {
  return !HookTook(Controller) && !MarkerOn(Controller->ControllerHandle, &PASSWORD_SECURITY_MARKER_GUID);
}

// The query, telling also whether the ATA status word was read: only a
// word actually read can call for FREEZE LOCK.
EFI_STATUS QuerySecurityState(NVME_CONTROLLER_INFO *Controller, NVME_SECURITY_STATE *State, BOOLEAN *AtaRead) {
  *AtaRead = FALSE;
  if (!SecurityCapable(Controller) || State == nullptr) return EFI_UNSUPPORTED;
  NvmeZeroMem(State, sizeof(*State));

  EFI_STATUS Result = EFI_UNSUPPORTED;
  if (Controller->SecurityProtocolList == nullptr) {
    VOID *List = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, NVME_SECURITY_BUFFER_SIZE, &List);
    if (EFI_ERROR(Status)) return Status;
    Controller->SecurityProtocolList = static_cast<UINT8 *>(List);
    // The list stays cached even when this read fails: it is never read again.
    Result = NvmeGetSupportedSecurityProtocols(Controller, Controller->SecurityProtocolList);
    if (EFI_ERROR(Result)) return Result;
  }
  const UINT8 *List = Controller->SecurityProtocolList;
  const UINTN Count = ListCount(List);
  if (Count == 0) return EFI_UNSUPPORTED;

  // In list order, each protocol once.
  ListedProtocols Done;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINT8 Protocol = List[kListEntriesOffset + Index];
    if (Protocol == kProtocolAtaPassword && !Done.AtaPassword) {
      Done.AtaPassword = TRUE;
      if (!AtaWorkAllowed(Controller)) continue;
      PoolBuffer Reply(kAtaStatusBytes);
      if (EFI_ERROR(Reply.Status())) return Reply.Status();
      Result = Receive(Controller, kProtocolAtaPassword, kSpecificAtaStatus, kAtaStatusBytes, Reply.Bytes());
      if (EFI_ERROR(Result)) return Result;
      State->AtaSecurityStatus = static_cast<UINT16>((Reply.Bytes()[8] << 8) | Reply.Bytes()[9]);
      *AtaRead = TRUE;
    } else if (Protocol == kProtocolTcgDiscovery && !Done.TcgDiscovery) {
      Done.TcgDiscovery = TRUE;
      if (!TcgWorkAllowed(Controller)) continue;
      if (Controller->TcgDiscovery == nullptr) {
        VOID *Record = nullptr;
        EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(TCG_DISCOVERY_RECORD), &Record);
        if (EFI_ERROR(Status)) return Status;
        NvmeZeroMem(Record, sizeof(TCG_DISCOVERY_RECORD));
        Controller->TcgDiscovery = static_cast<TCG_DISCOVERY_RECORD *>(Record);
      }
      Controller->TcgDiscovery->StorageSecurity = FirstInterface(Controller);
      Result = NvmeTcgLevel0Discovery(Controller, Controller->TcgDiscovery);
      if (EFI_ERROR(Result)) return Result;
    }
  }
  return Result;
}

}  // namespace

EFI_STATUS NvmeGetSupportedSecurityProtocols(NVME_CONTROLLER_INFO *Controller, UINT8 *Buffer) {
  if (!SecurityCapable(Controller) || Buffer == nullptr) return EFI_UNSUPPORTED;
  return Receive(Controller, kProtocolInformation, kSpecificList, NVME_SECURITY_BUFFER_SIZE, Buffer);
}

EFI_STATUS NvmeTcgLevel0Discovery(NVME_CONTROLLER_INFO *Controller, TCG_DISCOVERY_RECORD *Record) {
  if (!SecurityCapable(Controller) || Record == nullptr) return EFI_UNSUPPORTED;
  PoolBuffer Reply(NVME_SECURITY_BUFFER_SIZE);
  if (EFI_ERROR(Reply.Status())) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status =
      Receive(Controller, kProtocolTcgDiscovery, kSpecificLevel0, NVME_SECURITY_BUFFER_SIZE, Reply.Bytes());
  if (!EFI_ERROR(Status)) NvmeParseLevel0Discovery(Record, Reply.Bytes());
  return Status;
}

EFI_STATUS NvmeGetSecurityState(NVME_CONTROLLER_INFO *Controller, NVME_SECURITY_STATE *State) {
  BOOLEAN AtaRead = FALSE;
  return QuerySecurityState(Controller, State, &AtaRead);
}

VOID NvmeTcgReadyToBootActions(NVME_CONTROLLER_INFO *Controller, BOOLEAN AllowBlockSid) {
  if (!SecurityCapable(Controller)) return;
  NVME_SECURITY_STATE State;
  BOOLEAN AtaRead = FALSE;
  if (EFI_ERROR(QuerySecurityState(Controller, &State, &AtaRead))) return;
  const UINT8 *List = Controller->SecurityProtocolList;
  if (List == nullptr) return;
  const UINTN Count = ListCount(List);

  // The freeze lock looks for the marker on the namespace child too, the
  // status read of the query on the controller handle only.
  const NVME_NAMESPACE_INFO *First = FirstNamespace(Controller);
  const BOOLEAN ChildMarked = First != nullptr && MarkerOn(First->ChildHandle, &TCG_SECURITY_MARKER_GUID);
  ListedProtocols Done;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINT8 Protocol = List[kListEntriesOffset + Index];
    if (Protocol == kProtocolAtaPassword && !Done.AtaPassword) {
      Done.AtaPassword = TRUE;
      // Only on a status word read now. A locked drive must keep taking its
      // unlock (and aborts FREEZE LOCK); a frozen one is done.
      if (!AtaRead || ChildMarked || (State.AtaSecurityStatus & kAtaLockedOrFrozen) != 0) continue;
      (void)Send(Controller, kProtocolAtaPassword, kSpecificFreezeLock, 0, nullptr);
    } else if (Protocol == kProtocolTcgDiscovery && !Done.TcgDiscovery) {
      Done.TcgDiscovery = TRUE;
      if (!AllowBlockSid || !TcgWorkAllowed(Controller) || !BlockSidWanted(Controller->TcgDiscovery)) continue;
      PoolBuffer Payload(NVME_SECURITY_BUFFER_SIZE);
      if (EFI_ERROR(Payload.Status())) return;
      Payload.Bytes()[0] = kBlockSidHardwareResetFlag;
      (void)Send(Controller, kProtocolTcgReset, kSpecificBlockSid, NVME_SECURITY_BUFFER_SIZE, Payload.Bytes());
    }
  }
}

EFI_STATUS NvmeTcgTperReset(NVME_CONTROLLER_INFO *Controller) {
  if (!SecurityCapable(Controller)) return EFI_UNSUPPORTED;
  PoolBuffer Buffer(NVME_SECURITY_BUFFER_SIZE);
  if (EFI_ERROR(Buffer.Status())) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = Receive(Controller, kProtocolInformation, kSpecificList, NVME_SECURITY_BUFFER_SIZE,
                              Buffer.Bytes());
  if (EFI_ERROR(Status)) return Status;
  const UINTN Count = ListCount(Buffer.Bytes());
  if (Count == 0) return EFI_UNSUPPORTED;
  BOOLEAN Listed = FALSE;
  for (UINT16 Index = 0; Index < Count && !Listed; ++Index) {
    Listed = Buffer.Bytes()[kListEntriesOffset + Index] == kProtocolTcgReset ? TRUE : FALSE;
  }
  if (!Listed) return Status;
  NvmeZeroMem(Buffer.Bytes(), NVME_SECURITY_BUFFER_SIZE);
  return Send(Controller, kProtocolTcgReset, kSpecificTperReset, NVME_SECURITY_BUFFER_SIZE, Buffer.Bytes());
}

VOID NvmeTcgResetOnMemoryOverwrite(NVME_CONTROLLER_INFO *Controller) {
  if ((gMorControl & 0x01) == 0) return;
  // Once per drive and boot: a second reset would lock again what the
  // platform unlocked since the first.
  if (NvmeTcgDriveHas(Controller, NVME_TCG_DRIVE_TPER_RESET)) return;
  TCG_DISCOVERY_RECORD Discovery;
  NvmeZeroMem(&Discovery, sizeof(Discovery));
  if (EFI_ERROR(NvmeTcgLevel0Discovery(Controller, &Discovery))) return;
  if ((Discovery.LockingFeature & TCG_LOCKING_ENABLED) == 0) return;
  (void)NvmeTcgTperReset(Controller);
  NvmeTcgDriveSet(Controller, NVME_TCG_DRIVE_TPER_RESET, TRUE);
}

VOID NvmeTcgNamespaceLeaving(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace) {
  TCG_DISCOVERY_RECORD *Record = Controller->TcgDiscovery;
  if (Record == nullptr || Record->StorageSecurity != &Namespace->StorageSecurity) return;
  Record->StorageSecurity = FirstInterface(Controller);
}
