// The controller record: one per NVM Express controller the driver runs.
// It is the interface of NVME_CONTROLLER_INFO_PROTOCOL on the controller
// handle and is copied byte for byte (456 bytes) into the SMM handoff
// message, so every offset, width and gap is fixed. Reserved bytes are
// never written and stay zero (the record is zero-filled when allocated).
// The two in-use flags at 79 and 80 are set only for the span of one call
// into the driver, which runs at TPL_CALLBACK or above; code at
// TPL_CALLBACK or below, the SMM handoff's copy among it, always finds
// them zero.
#pragma once

#include "efi/protocol/pci_io.h"
#include "efi/types.h"
#include "nvmebus/list.h"

struct NVME_COMMAND_REQUEST;
struct NVME_QUEUE_STATE;
struct NVME_PASS_THRU_INSTANCE;
struct NVME_CONTROLLER_NAME_TABLE;
struct NVME_DMA_BUFFER_SET;
struct TCG_DISCOVERY_RECORD;

// "NVMC" read as a little-endian 32-bit value.
inline constexpr UINT32 NVME_CONTROLLER_INFO_SIGNATURE = 0x434D564E;

// Values of ControllerState.
inline constexpr UINT32 NVME_CONTROLLER_STATE_OPERATIONAL = 0;
inline constexpr UINT32 NVME_CONTROLLER_STATE_FAILED = 1;
inline constexpr UINT32 NVME_CONTROLLER_STATE_RECOVERING = 2;

struct NVME_CONTROLLER_INFO {
  UINT32 Signature;
  UINT8 Reserved4[4];
  // Host address of the register window: (BAR1 << 32) + (BAR0 & ~7).
  UINT64 RegisterBase;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_HANDLE ControllerHandle;

  // Capabilities decoded from CAP.
  UINT64 Cap;
  UINT32 MaxQueueEntries;          // CAP.MQES + 1
  UINT8 ContiguousQueuesRequired;  // CAP.CQR
  UINT8 ArbitrationMechanisms;     // CAP.AMS
  UINT8 ReadyTimeout;              // CAP.TO, 500 ms units
  UINT8 DoorbellStride;            // CAP.DSTRD
  UINT8 SubsystemResetSupported;   // CAP.NSSRS
  UINT8 CommandSetsSupported;      // CAP.CSS
  UINT8 Reserved50[2];
  UINT32 MinPageSize;
  UINT32 MaxPageSize;
  UINT32 PageSize;

  NVME_COMMAND_REQUEST *CommandRequest;
  UINT32 ControllerState;          // NVME_CONTROLLER_STATE_*
  UINT8 SetFeaturesBusy;
  UINT8 CreateIoCqBusy;
  UINT8 CreateIoSqBusy;
  // 1 while a command of this controller is in a queue and being waited
  // for (from the look at the queue to the end of its wait and of the
  // recovery a failed wait needs), 2 while the command
  // engine's recovery reset runs, 0 otherwise: the engine refuses every
  // other command meanwhile (a reset's own setup commands excepted).
  UINT8 CommandInFlight;
  // Non-zero while a request that uses the shared CommandRequest or a
  // namespace's metadata and PRP-list fields (a block read, write or flush)
  // is in progress: another such request is refused meanwhile.
  UINT8 SharedRequestInUse;
  UINT8 Reserved81[7];

  // Admin queue pair.
  VOID *AdminSqBuffer;
  EFI_PHYSICAL_ADDRESS AdminSqDeviceAddress;
  VOID *AdminSqMapping;
  UINT64 AdminSqPages;
  UINT8 Reserved120[8];
  VOID *AdminCqBuffer;
  EFI_PHYSICAL_ADDRESS AdminCqDeviceAddress;
  VOID *AdminCqMapping;
  UINT64 AdminCqPages;
  UINT16 AdminSqSize;              // zero-based
  UINT16 AdminCqSize;              // zero-based
  UINT16 IoQueueId;
  UINT8 Reserved166[10];

  // I/O queue pair.
  UINT64 IoSqPages;
  VOID *IoSqBuffer;
  EFI_PHYSICAL_ADDRESS IoSqDeviceAddress;
  VOID *IoSqMapping;
  UINT8 Reserved208[8];
  UINT64 IoCqPages;
  VOID *IoCqBuffer;
  EFI_PHYSICAL_ADDRESS IoCqDeviceAddress;
  VOID *IoCqMapping;
  UINT32 IoSqSize;                 // zero-based
  UINT32 IoCqSize;                 // zero-based
  UINT8 Reserved256[24];

  // Zero here; the SMM handoff copy carries a reserved page's address.
  EFI_PHYSICAL_ADDRESS SmmScratchPage;
  UINT8 Reserved288[24];
  NVME_PASS_THRU_INSTANCE *PassThruInstance;
  UINT8 Reserved320[8];
  TCG_DISCOVERY_RECORD *TcgDiscovery;
  UINT8 *SecurityProtocolList;     // 512-byte cached list
  NVME_QUEUE_STATE *QueueState;
  UINT8 DirectRegisterAccess;
  UINT8 Reserved353[7];
  UINT8 *IdentifyController;       // 4096 bytes
  NVME_CONTROLLER_NAME_TABLE *ControllerNameTable;
  UINT32 *ActiveNamespaceList;     // 2048 entries; NSIDs from entry 1 on
  UINT8 Reserved384[16];
  LIST_ENTRY NamespaceList;        // of NVME_NAMESPACE_INFO.Link
  UINT32 Version;                  // VS register
  UINT8 Reserved420[4];

  // Host memory buffer.
  EFI_PHYSICAL_ADDRESS HmbBuffer;
  VOID *HmbMapping;
  UINT64 HmbPages;

  NVME_DMA_BUFFER_SET *DmaBufferSet;
};
static_assert(sizeof(NVME_CONTROLLER_INFO) == 456);
static_assert(offsetof(NVME_CONTROLLER_INFO, Signature) == 0);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved4) == 4);
static_assert(offsetof(NVME_CONTROLLER_INFO, RegisterBase) == 8);
static_assert(offsetof(NVME_CONTROLLER_INFO, PciIo) == 16);
static_assert(offsetof(NVME_CONTROLLER_INFO, ControllerHandle) == 24);
static_assert(offsetof(NVME_CONTROLLER_INFO, Cap) == 32);
static_assert(offsetof(NVME_CONTROLLER_INFO, MaxQueueEntries) == 40);
static_assert(offsetof(NVME_CONTROLLER_INFO, ContiguousQueuesRequired) == 44);
static_assert(offsetof(NVME_CONTROLLER_INFO, ArbitrationMechanisms) == 45);
static_assert(offsetof(NVME_CONTROLLER_INFO, ReadyTimeout) == 46);
static_assert(offsetof(NVME_CONTROLLER_INFO, DoorbellStride) == 47);
static_assert(offsetof(NVME_CONTROLLER_INFO, SubsystemResetSupported) == 48);
static_assert(offsetof(NVME_CONTROLLER_INFO, CommandSetsSupported) == 49);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved50) == 50);
static_assert(offsetof(NVME_CONTROLLER_INFO, MinPageSize) == 52);
static_assert(offsetof(NVME_CONTROLLER_INFO, MaxPageSize) == 56);
static_assert(offsetof(NVME_CONTROLLER_INFO, PageSize) == 60);
static_assert(offsetof(NVME_CONTROLLER_INFO, CommandRequest) == 64);
static_assert(offsetof(NVME_CONTROLLER_INFO, ControllerState) == 72);
static_assert(offsetof(NVME_CONTROLLER_INFO, SetFeaturesBusy) == 76);
static_assert(offsetof(NVME_CONTROLLER_INFO, CreateIoCqBusy) == 77);
static_assert(offsetof(NVME_CONTROLLER_INFO, CreateIoSqBusy) == 78);
static_assert(offsetof(NVME_CONTROLLER_INFO, CommandInFlight) == 79);
static_assert(offsetof(NVME_CONTROLLER_INFO, SharedRequestInUse) == 80);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved81) == 81);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminSqBuffer) == 88);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminSqDeviceAddress) == 96);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminSqMapping) == 104);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminSqPages) == 112);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved120) == 120);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminCqBuffer) == 128);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminCqDeviceAddress) == 136);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminCqMapping) == 144);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminCqPages) == 152);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminSqSize) == 160);
static_assert(offsetof(NVME_CONTROLLER_INFO, AdminCqSize) == 162);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoQueueId) == 164);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved166) == 166);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoSqPages) == 176);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoSqBuffer) == 184);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoSqDeviceAddress) == 192);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoSqMapping) == 200);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved208) == 208);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoCqPages) == 216);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoCqBuffer) == 224);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoCqDeviceAddress) == 232);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoCqMapping) == 240);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoSqSize) == 248);
static_assert(offsetof(NVME_CONTROLLER_INFO, IoCqSize) == 252);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved256) == 256);
static_assert(offsetof(NVME_CONTROLLER_INFO, SmmScratchPage) == 280);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved288) == 288);
static_assert(offsetof(NVME_CONTROLLER_INFO, PassThruInstance) == 312);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved320) == 320);
static_assert(offsetof(NVME_CONTROLLER_INFO, TcgDiscovery) == 328);
static_assert(offsetof(NVME_CONTROLLER_INFO, SecurityProtocolList) == 336);
static_assert(offsetof(NVME_CONTROLLER_INFO, QueueState) == 344);
static_assert(offsetof(NVME_CONTROLLER_INFO, DirectRegisterAccess) == 352);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved353) == 353);
static_assert(offsetof(NVME_CONTROLLER_INFO, IdentifyController) == 360);
static_assert(offsetof(NVME_CONTROLLER_INFO, ControllerNameTable) == 368);
static_assert(offsetof(NVME_CONTROLLER_INFO, ActiveNamespaceList) == 376);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved384) == 384);
static_assert(offsetof(NVME_CONTROLLER_INFO, NamespaceList) == 400);
static_assert(offsetof(NVME_CONTROLLER_INFO, Version) == 416);
static_assert(offsetof(NVME_CONTROLLER_INFO, Reserved420) == 420);
static_assert(offsetof(NVME_CONTROLLER_INFO, HmbBuffer) == 424);
static_assert(offsetof(NVME_CONTROLLER_INFO, HmbMapping) == 432);
static_assert(offsetof(NVME_CONTROLLER_INFO, HmbPages) == 440);
static_assert(offsetof(NVME_CONTROLLER_INFO, DmaBufferSet) == 448);

// Size of the cached supported-security-protocol list.
inline constexpr UINTN NVME_SECURITY_PROTOCOL_LIST_SIZE = 512;
