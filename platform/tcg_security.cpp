// The security commands of a self-encrypting drive at boot time: the
// supported protocol list, TCG Level 0 discovery, the security state query
// with its two buffers cached on the controller record, the ready-to-boot
// freeze lock and Block SID, and the TPer reset.
//
// Everything goes through the storage security command protocol of the
// first namespace on the controller's list. SecurityProtocolSpecificData is
// passed with its two bytes exchanged (the protocol takes it big-endian),
// so the drive sees ComID 0001h for discovery, 0004h for TPer reset, 0005h
// for Block SID and operation 0005h (FREEZE LOCK) for protocol EFh.
#include "namespace/namespace.h"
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
constexpr UINT64 kNoTimeLimit = 0;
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

NVME_NAMESPACE_INFO *FirstNamespace(NVME_CONTROLLER_INFO *Controller) {
  if (NvmeListIsEmpty(&Controller->NamespaceList)) return nullptr;
  return NvmeNamespaceFromLink(Controller->NamespaceList.ForwardLink);
}

// The interface every command of a security-capable controller goes
// through; null when the controller is not security-capable.
EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *SecurityInterface(NVME_CONTROLLER_INFO *Controller) {
  if (Controller == nullptr || !NvmeStorageSecuritySupported(Controller)) return nullptr;
  NVME_NAMESPACE_INFO *Namespace = FirstNamespace(Controller);
  if (Namespace == nullptr || Namespace->StorageSecurity.ReceiveData == nullptr ||
      Namespace->StorageSecurity.SendData == nullptr) {
    return nullptr;
  }
  return &Namespace->StorageSecurity;
}

EFI_STATUS Receive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security, UINT8 Protocol, UINT16 Specific, UINTN Size,
                   UINT8 *Buffer) {
  UINTN Transferred = 0;
  NvmeZeroMem(Buffer, Size);
  return Security->ReceiveData(Security, 0, kTenSeconds, Protocol, Specific, Size, Buffer, &Transferred);
}

// Entries of a supported protocol list, no more than its buffer can hold.
UINTN ListCount(const UINT8 *List) {
  const UINTN Count = static_cast<UINTN>((List[kListCountOffset] << 8) | List[kListCountOffset + 1]);
  return Count < NVME_SECURITY_LIST_MAX_ENTRIES ? Count : NVME_SECURITY_LIST_MAX_ENTRIES;
}

BOOLEAN MarkerOn(EFI_HANDLE Handle, const EFI_GUID *Marker) {
  return NvmeProtocolOnHandle(Handle, Marker, nullptr, nullptr);
}

// Block SID may go to a drive that reported the feature with SID neither
// changed from its manufactured value nor already blocked, and that is not
// locked.
BOOLEAN BlockSidWanted(const TCG_DISCOVERY_RECORD *Record) {
  return Record != nullptr && Record->BlockSidFeatureCode == TCG_FEATURE_BLOCK_SID &&
         (Record->BlockSidState & (TCG_SID_VALUE_STATE | TCG_SID_BLOCKED_STATE)) == 0 &&
         (Record->LockingFeature & TCG_LOCKED) == 0;
}

}  // namespace

EFI_STATUS NvmeGetSupportedSecurityProtocols(NVME_CONTROLLER_INFO *Controller, UINT8 *Buffer) {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = SecurityInterface(Controller);
  if (Security == nullptr || Buffer == nullptr) return EFI_UNSUPPORTED;
  return Receive(Security, kProtocolInformation, kSpecificList, NVME_SECURITY_BUFFER_SIZE, Buffer);
}

EFI_STATUS NvmeTcgLevel0Discovery(NVME_CONTROLLER_INFO *Controller, TCG_DISCOVERY_RECORD *Record) {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = SecurityInterface(Controller);
  if (Security == nullptr || Record == nullptr) return EFI_UNSUPPORTED;
  PoolBuffer Reply(NVME_SECURITY_BUFFER_SIZE);
  if (EFI_ERROR(Reply.Status())) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Receive(Security, kProtocolTcgDiscovery, kSpecificLevel0, NVME_SECURITY_BUFFER_SIZE,
                              Reply.Bytes());
  if (!EFI_ERROR(Status)) NvmeParseLevel0Discovery(Record, Reply.Bytes());
  return Status;
}

EFI_STATUS NvmeGetSecurityState(NVME_CONTROLLER_INFO *Controller, NVME_SECURITY_STATE *State) {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = SecurityInterface(Controller);
  if (Security == nullptr || State == nullptr) return EFI_UNSUPPORTED;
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

  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINT8 Protocol = List[kListEntriesOffset + Index];
    if (Protocol == kProtocolAtaPassword && gPasswordSecurityHook == nullptr &&
        !MarkerOn(Controller->ControllerHandle, &TCG_SECURITY_MARKER_GUID)) {
      PoolBuffer Reply(kAtaStatusBytes);
      if (EFI_ERROR(Reply.Status())) return Reply.Status();
      Result = Receive(Security, kProtocolAtaPassword, kSpecificAtaStatus, kAtaStatusBytes, Reply.Bytes());
      if (!EFI_ERROR(Result)) {
        State->AtaSecurityStatus = static_cast<UINT16>((Reply.Bytes()[8] << 8) | Reply.Bytes()[9]);
      }
    } else if (Protocol == kProtocolTcgDiscovery && gTcgSecurityHook == nullptr &&
               !MarkerOn(Controller->ControllerHandle, &PASSWORD_SECURITY_MARKER_GUID)) {
      if (Controller->TcgDiscovery == nullptr) {
        VOID *Record = nullptr;
        EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(TCG_DISCOVERY_RECORD), &Record);
        if (EFI_ERROR(Status)) return Status;
        NvmeZeroMem(Record, sizeof(TCG_DISCOVERY_RECORD));
        Controller->TcgDiscovery = static_cast<TCG_DISCOVERY_RECORD *>(Record);
        Controller->TcgDiscovery->StorageSecurity = Security;
      }
      Result = NvmeTcgLevel0Discovery(Controller, Controller->TcgDiscovery);
    }
  }
  return Result;
}

VOID NvmeTcgReadyToBootActions(NVME_CONTROLLER_INFO *Controller, BOOLEAN AllowBlockSid) {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = SecurityInterface(Controller);
  if (Security == nullptr) return;
  NVME_SECURITY_STATE State;
  if (EFI_ERROR(NvmeGetSecurityState(Controller, &State))) return;
  const UINT8 *List = Controller->SecurityProtocolList;
  if (List == nullptr) return;
  const UINTN Count = ListCount(List);
  // The freeze lock looks for the marker on the namespace child, the status
  // read of the query on the controller handle.
  const EFI_HANDLE Child = FirstNamespace(Controller)->ChildHandle;

  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINT8 Protocol = List[kListEntriesOffset + Index];
    if (Protocol == kProtocolAtaPassword && gPasswordSecurityHook == nullptr &&
        !MarkerOn(Child, &TCG_SECURITY_MARKER_GUID)) {
      // A locked drive must keep taking its unlock; a frozen one is done.
      if ((State.AtaSecurityStatus & kAtaLockedOrFrozen) != 0) continue;
      (void)Security->SendData(Security, 0, kTenSeconds, kProtocolAtaPassword, kSpecificFreezeLock, 0, nullptr);
    } else if (Protocol == kProtocolTcgDiscovery && AllowBlockSid && gTcgSecurityHook == nullptr &&
               !MarkerOn(Controller->ControllerHandle, &PASSWORD_SECURITY_MARKER_GUID) &&
               BlockSidWanted(Controller->TcgDiscovery)) {
      PoolBuffer Payload(NVME_SECURITY_BUFFER_SIZE);
      if (EFI_ERROR(Payload.Status())) return;
      Payload.Bytes()[0] = kBlockSidHardwareResetFlag;
      (void)Security->SendData(Security, 0, kTenSeconds, kProtocolTcgReset, kSpecificBlockSid,
                               NVME_SECURITY_BUFFER_SIZE, Payload.Bytes());
    }
  }
}

EFI_STATUS NvmeTcgTperReset(NVME_CONTROLLER_INFO *Controller) {
  if (Controller == nullptr || !NvmeStorageSecuritySupported(Controller)) return EFI_UNSUPPORTED;
  PoolBuffer Buffer(NVME_SECURITY_BUFFER_SIZE);
  if (EFI_ERROR(Buffer.Status())) return EFI_OUT_OF_RESOURCES;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = SecurityInterface(Controller);
  if (Security == nullptr) return EFI_UNSUPPORTED;

  EFI_STATUS Status = Receive(Security, kProtocolInformation, kSpecificList, NVME_SECURITY_BUFFER_SIZE,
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
  return Security->SendData(Security, 0, kNoTimeLimit, kProtocolTcgReset, kSpecificTperReset,
                            NVME_SECURITY_BUFFER_SIZE, Buffer.Bytes());
}

VOID NvmeTcgResetOnMemoryOverwrite(NVME_CONTROLLER_INFO *Controller) {
  if ((gMorControl & 0x01) == 0) return;
  TCG_DISCOVERY_RECORD Discovery;
  NvmeZeroMem(&Discovery, sizeof(Discovery));
  if (EFI_ERROR(NvmeTcgLevel0Discovery(Controller, &Discovery))) return;
  if ((Discovery.LockingFeature & TCG_LOCKING_ENABLED) != 0) (void)NvmeTcgTperReset(Controller);
}
