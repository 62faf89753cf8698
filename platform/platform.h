// The driver's platform duties: what the entry point, Start and the
// release functions call beyond bringing controllers up and publishing
// namespaces. Each duty lives in a file of its own under platform/.
#pragma once

#include "efi/efi.h"
#include "efi/runtime_services.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/security_state.h"
#include "nvmebus/namespace_info.h"
#include "nvmebus/tcg_discovery.h"
#include "nvme/identify.h"

// ---- TCG storage and ATA password security at boot time ----------------
//
// Every security command is one Security Send or Receive addressed to the
// controller (NSID 0): the commands concern the drive, not a namespace,
// and need none. A controller is security-capable when its Identify
// Controller data has OACS bit 0 (Security Send and Receive); the queries
// below answer EFI_UNSUPPORTED for any other. Markers on handles are tested
// with NvmeProtocolOnHandle (protocol_lookup.h) with no agent and no
// controller handle.

// Size of every security reply buffer but the ATA status.
inline constexpr UINTN NVME_SECURITY_BUFFER_SIZE = 512;
// Entries of the supported protocol list a 512-byte buffer can hold.
inline constexpr UINTN NVME_SECURITY_LIST_MAX_ENTRIES = 504;

// The supported security protocol list (protocol 00h) into the caller's
// 512-byte Buffer, zero-filled first. Statuses: EFI_UNSUPPORTED (not
// security-capable, or a null Buffer); otherwise that of the receive.
EFI_STATUS NvmeGetSupportedSecurityProtocols(NVME_CONTROLLER_INFO *Controller, UINT8 *Buffer);

// TCG Level 0 discovery (protocol 01h, ComID 0001h) merged into Record.
// Statuses: EFI_UNSUPPORTED (not security-capable, or a null Record);
// EFI_OUT_OF_RESOURCES (no reply buffer); otherwise that of the receive
// (Record is merged into only on success).
EFI_STATUS NvmeTcgLevel0Discovery(NVME_CONTROLLER_INFO *Controller, TCG_DISCOVERY_RECORD *Record);

// Merges a 512-byte Level 0 reply into Record: the Locking feature's flags
// byte and the Block SID Authentication feature's state. The walk never
// reads outside the 512 bytes, whatever the reply's lengths say. No status.
VOID NvmeParseLevel0Discovery(TCG_DISCOVERY_RECORD *Record, const UINT8 *Reply);

// Fills State (the ATA password status word) and refreshes the discovery
// record cached on the controller, whose interface field it points at the
// first namespace's storage security protocol (null without a namespace);
// the supported list is read once and cached. Each listed protocol is
// acted on once, however often the list repeats it; nothing is read for a
// controller a security hook took. Statuses: EFI_UNSUPPORTED (not
// security-capable, null State, an empty list, or a cached list and no
// command issued); the status of a failed allocation; the status of the
// first receive that failed (the query stops there); otherwise that of the
// last security command issued.
EFI_STATUS NvmeGetSecurityState(NVME_CONTROLLER_INFO *Controller, NVME_SECURITY_STATE *State);

// The ready-to-boot actions for one controller: ATA FREEZE LOCK when a
// status word was read and shows the drive neither locked nor frozen, and
// Block SID when AllowBlockSid and the drive reports the feature with SID
// neither set nor blocked; each only when no hook or marker takes that
// work, and nothing when the state query failed. No status; the statuses
// of the two commands are ignored.
VOID NvmeTcgReadyToBootActions(NVME_CONTROLLER_INFO *Controller, BOOLEAN AllowBlockSid);

// A TPer reset (protocol 02h, ComID 0004h) when the drive lists protocol
// 02h. Statuses: EFI_UNSUPPORTED (no Security Send/Receive, an empty list);
// EFI_OUT_OF_RESOURCES; the status of a failed list read; EFI_SUCCESS when
// 02h is not listed; otherwise that of the reset (EFI_TIMEOUT when the
// drive does not complete it within 10 seconds).
EFI_STATUS NvmeTcgTperReset(NVME_CONTROLLER_INFO *Controller);

// Start, first time for a controller: when a memory overwrite is requested
// (gMorControl bit 0), Level 0 discovery into a record of its own and a
// TPer reset when Locking is enabled, once per drive and boot (a drive
// connected again is not reset again). No status.
VOID NvmeTcgResetOnMemoryOverwrite(NVME_CONTROLLER_INFO *Controller);

// Start, when no security hook took the controller: creates the driver's
// one ready-to-boot event of the TCG actions into gTcgReadyToBootEvent
// (the caller checks it is still null). Statuses: those of CreateEventEx
// (the global stays null on failure).
EFI_STATUS NvmeTcgArmReadyToBoot(VOID);

// The notify function of gTcgReadyToBootEvent, run at every ready-to-boot
// signal (one before each boot option): the ready-to-boot actions for every
// managed security-capable controller that has not had them this boot and
// that no hook took. The event stays open.
VOID EFIAPI NvmeTcgReadyToBootNotify(EFI_EVENT Event, VOID *Context);

// One drive in gTcgBootDriveList (tcg_boot_drives.cpp): the controller
// handle and the serial and model numbers recognise it across reconnects.
inline constexpr UINTN NVME_TCG_DRIVE_IDENTITY_BYTES = NVME_IDCTRL_SN_LENGTH + NVME_IDCTRL_MN_LENGTH;
struct NVME_TCG_BOOT_DRIVE {
  LIST_ENTRY Link;
  EFI_HANDLE ControllerHandle;
  UINT8 Identity[NVME_TCG_DRIVE_IDENTITY_BYTES];  // Identify Controller bytes 4-63
  UINT8 Flags;                                    // NVME_TCG_DRIVE_*
};
static_assert(sizeof(NVME_TCG_BOOT_DRIVE) == 88);
// The memory-overwrite TPer reset was sent.
inline constexpr UINT8 NVME_TCG_DRIVE_TPER_RESET = 0x01;
// The ready-to-boot actions were carried out on the current connection.
inline constexpr UINT8 NVME_TCG_DRIVE_READY_TO_BOOT_ACTIONS = 0x02;
// A security hook took the drive at the Start of its current connection.
inline constexpr UINT8 NVME_TCG_DRIVE_HOOK_TOOK = 0x04;
// Whether Controller's drive has Flag this boot.
BOOLEAN NvmeTcgDriveHas(const NVME_CONTROLLER_INFO *Controller, UINT8 Flag);
// Sets or clears Flag for Controller's drive, making its entry when a flag
// is set for the first time (nothing is remembered when that allocation
// fails).
VOID NvmeTcgDriveSet(const NVME_CONTROLLER_INFO *Controller, UINT8 Flag, BOOLEAN Set);
// The controller's record goes: what held for that connection only is
// forgotten, and an entry with nothing left to remember is freed.
VOID NvmeTcgDriveReleased(const NVME_CONTROLLER_INFO *Controller);

// "TpmServFlags": the platform's TPM support keeps a flags structure in
// memory and publishes its address in this boot-time variable. The driver
// writes two fields, calls TPM_SERV_PROTOCOL member 0 and reads whether
// Block SID may be sent. TRUE (Block SID allowed) when the variable is not
// usable or its address is refused (see tpm_serv_flags.cpp); nothing is
// written through a refused address. No status.
BOOLEAN NvmeTpmServFlagsAllowBlockSid(VOID);

// ---- SMM handoff (smm_handoff.cpp) -----------------------------------------

// Notify function of the handoff trigger's installation: sends one message
// per controller (the first 32 handles of NVME_CONTROLLER_INFO_PROTOCOL,
// leaving out a controller whose first Start is still running) and one per
// namespace to the companion SMM driver, each with its whole header,
// registering each namespace with the legacy disk service on the way, then
// closes Event.
// After ready to boot (the communicate buffer released) it sends nothing
// and only closes Event.
VOID EFIAPI NvmeSmmHandoffNotify(EFI_EVENT Event, VOID *Context);
// Sends the message of MessageLength bytes already in the communicate
// buffer, behind the header it writes. Nothing is sent when no SMM
// communication protocol exists; the answer of Communicate is not looked
// at. No status.
VOID NvmeSmmCommunicate(UINT64 MessageLength);

// ---- Legacy disk registration (legacy_disk.cpp) ----------------------------

// Hands one namespace with 512-byte blocks to the legacy disk service,
// with its geometry, its block count as the total sector count and the
// next device number. No status: without the service, for another block
// size, once the device numbers 1 to 255 are all handed out, or when the
// records cannot be allocated nothing is registered and no number is used.
VOID NvmeRegisterLegacyDisk(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace);
// Fills the namespace's legacy geometry from its master boot record and
// the boot sector of its boot partition; every path leaves the record with
// heads and sectors (a geometry it held already, else the defaults: 255
// heads, 63 sectors per track). EFI_SUCCESS (also when a malformed
// partition table or an unusable boot sector gives the defaults);
// EFI_NOT_FOUND when block 0 is unreadable or has no boot signature, or
// the boot sector cannot be read (the defaults in each case); the status
// of the page allocation (the defaults); EFI_INVALID_PARAMETER for a
// namespace without media (the defaults).
EFI_STATUS NvmeComputeLegacyGeometry(NVME_NAMESPACE_INFO *Namespace);
// Takes heads, sectors per track and cylinders from a FAT or NTFS boot
// sector (512 bytes at Sector; byte 57 is overwritten), the cylinders from
// the record's LegacyTotalSectors. EFI_SUCCESS; EFI_NOT_FOUND for a sector
// without boot signature, an unrecognised file system, heads (a 16-bit
// field) of 0 or above 255, or sectors per track (16-bit too) of 0 or
// above 63 (nothing written then).
EFI_STATUS NvmeGeometryFromBootSector(NVME_NAMESPACE_INFO *Namespace, UINT8 *Sector);

// ---- PCI I/O arrival (pci_arrival.cpp) -------------------------------------

// Notify function of every EFI_PCI_IO_PROTOCOL installation: for each new
// handle of the registration since the last run, an NVM Express function
// whose handle carries PCI_DEVICE_HOOK_PROTOCOL has the hook's member 1
// called with 0; one without the hook yet is kept for the hook's arrival.
// Nothing else is touched.
VOID EFIAPI NvmePciIoArrivalNotify(EFI_EVENT Event, VOID *Context);
// Notify function of every PCI_DEVICE_HOOK_PROTOCOL installation: a hook
// put on an NVMe function that arrived without one has its member 1
// called with 0, once for that function.
VOID EFIAPI NvmePciDeviceHookNotify(EFI_EVENT Event, VOID *Context);

// ---- Host memory buffer ------------------------------------------------------

// Get Features of the host memory buffer attributes into Buffer (4096
// bytes); the completion entry goes to Completion (16 bytes). Statuses:
// those of NvmeExecuteAdminCommand (the mapping of Buffer, the PRP entries
// and the command).
EFI_STATUS NvmeGetHmbAttributes(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, VOID *Completion);
// Enable 1 gives the controller one buffer of host memory (its minimum when
// it states one, else its preference up to 8 MiB; from PCI I/O
// AllocateBuffer, mapped as a common buffer) and turns the feature on;
// Enable 0 turns it off with the disabling command prepared at the enable
// and returns the memory. Statuses: EFI_SUCCESS (also for a disable the
// controller reports as done already, the buffer then kept); EFI_NOT_FOUND
// without Identify Controller data; EFI_UNSUPPORTED when the controller
// prefers no buffer (HMPRE 0); EFI_NOT_READY for a disable without a buffer
// held; EFI_OUT_OF_RESOURCES for memory, a mapping or the exit events that
// could not be had; the status of Map or of a command. A failed enable
// holds nothing unless the controller may have taken the buffer and could
// be neither told to give it back nor stopped; a failed disable keeps the
// buffer.
EFI_STATUS NvmeSetHostMemoryBuffer(NVME_CONTROLLER_INFO *Controller, UINT8 Enable);
// The release of a controller record: a buffer still held is returned when
// ControllerStopped (the controller is disabled and bus mastering is off),
// otherwise left allocated and mapped for good, since the controller may
// still write to it. Either way the record forgets it. No status.
VOID NvmeForgetHostMemoryBuffer(NVME_CONTROLLER_INFO *Controller, BOOLEAN ControllerStopped);
// Stops every DMA of a controller that would not give its buffer back:
// CC.EN cleared, CSTS.RDY awaited for CAP.TO, bus mastering off, and the
// controller marked failed. TRUE when RDY dropped and bus mastering went
// off. Uses no memory service.
BOOLEAN NvmeStopControllerDma(NVME_CONTROLLER_INFO *Controller);
// ExitBootServices and legacy boot: every buffer lent is disabled with its
// prepared command, or its controller stopped (NvmeStopControllerDma) when
// that fails; the records then forget the buffers, whose memory now
// belongs to what boots. Allocates, frees, maps and unmaps nothing.
VOID EFIAPI NvmeHmbExitNotify(EFI_EVENT Event, VOID *Context);

// ---- Shutdown at reset -------------------------------------------------------

// The one reference of a running controller on the shutdown at reset,
// held in gResetReferenceList: a second take or a second drop does
// nothing. The first reference of all registers NvmeResetNotify with the
// reset notification protocol, or, without that protocol, joins the reset
// event group at TPL_NOTIFY; the last one undoes what was done. A take
// whose registration or whose pool allocation fails takes nothing. No
// status.
VOID NvmeTakeResetReference(NVME_CONTROLLER_INFO *Controller);
VOID NvmeDropResetReference(NVME_CONTROLLER_INFO *Controller);
// The reset notification: shuts every managed controller down.
VOID EFIAPI NvmeResetNotify(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
// Normal shutdown of every managed controller (NvmeShutDownController),
// the notify function of the reset group's event.
VOID EFIAPI NvmeShutdownControllers(EFI_EVENT Event, VOID *Context);
// One controller: the host memory buffer back, the I/O queue pair deleted
// when it can be, then CC.SHN set (unless the controller is disabled) and
// CSTS.SHST awaited within NvmeShutdownPolls, whatever the deletions did.
// Request is scratch space for the commands.
VOID NvmeShutDownController(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request);
// The 1 ms polls the shutdown may take: the largest of RTD3E rounded up to
// milliseconds (at most 60 s of it), CAP.TO x 500 ms and 10 s.
UINT32 NvmeShutdownPolls(const NVME_CONTROLLER_INFO *Controller);

// ---- Ready to boot -----------------------------------------------------------

// Advances the pre-boot software load count of the progress marker on
// every managed controller that can save it (saturating at 255). No status.
VOID NvmeUpdateProgressMarker(VOID);
// Ready to boot: the progress marker, then the three runtime pools of the
// SMM handoff are freed and their globals cleared, then the event is
// closed.
VOID EFIAPI NvmeReadyToBootNotify(EFI_EVENT Event, VOID *Context);
