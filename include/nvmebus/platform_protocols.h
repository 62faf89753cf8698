// Platform components outside the driver that it reaches by GUID, the marker
// protocols other components put on handles, the platform's event group and
// variable GUIDs, and the call slots of each component's interface.
//
// Every slot is EFIAPI. Argument widths chosen here where the caller's
// contract leaves them open: the "mode" argument of the hook slots (always 2)
// and the trailing zero arguments are UINTN; every status is EFI_STATUS.
#pragma once

#include "efi/protocol/block_io.h"
#include "efi/types.h"

struct NVME_CONTROLLER_INFO;
struct LEGACY_DISK_RECORD;

// ---- Components located with LocateProtocol --------------------------------

inline constexpr EFI_GUID CONTROLLER_START_HOOK_PROTOCOL_GUID = {
    0x9401BD4F, 0x1A00, 0x4990, {0xAB, 0x56, 0xDA, 0xF0, 0xE4, 0xE3, 0x48, 0xDE}};

inline constexpr EFI_GUID PASSWORD_SECURITY_HOOK_PROTOCOL_GUID = {
    0xCE6F86BB, 0xB800, 0x4C71, {0xB2, 0xD1, 0x38, 0x97, 0xA3, 0xBC, 0x1D, 0xAE}};

inline constexpr EFI_GUID TCG_SECURITY_HOOK_PROTOCOL_GUID = {
    0x734AA01D, 0x95EC, 0x45B7, {0xA2, 0x3A, 0x2D, 0x86, 0xD8, 0xFD, 0xEB, 0xB6}};

inline constexpr EFI_GUID BLOCK_WRITE_POLICY_PROTOCOL_GUID = {
    0x7F955A3E, 0xAFB5, 0x4122, {0xB9, 0x25, 0x4B, 0x11, 0x71, 0xF6, 0x93, 0xF5}};

inline constexpr EFI_GUID TPM_SERV_PROTOCOL_GUID = {
    0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};

// Only its installation matters: it starts the SMM handoff. No interface
// layout is used.
inline constexpr EFI_GUID HANDOFF_TRIGGER_PROTOCOL_GUID = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};

inline constexpr EFI_GUID LEGACY_DISK_SERVICE_PROTOCOL_GUID = {
    0xD4E79DAE, 0xAAFC, 0x4382, {0x95, 0x40, 0x3E, 0x3F, 0xA4, 0x2D, 0x42, 0x55}};

// Found with HandleProtocol on an arriving PCI handle.
inline constexpr EFI_GUID PCI_DEVICE_HOOK_PROTOCOL_GUID = {
    0x934CE8DA, 0x5E2A, 0x4184, {0x8A, 0x15, 0x8E, 0x08, 0x47, 0x98, 0x84, 0x31}};

// ---- Markers (null interfaces, tested with EFI_OPEN_PROTOCOL_TEST_PROTOCOL) ---

inline constexpr EFI_GUID CONTROLLER_START_HOOK_MARKER_GUID = {
    0xFFBD9AD2, 0xF1DB, 0x4F92, {0xA6, 0x49, 0xEB, 0x9E, 0xED, 0xEA, 0x86, 0xB5}};

inline constexpr EFI_GUID PASSWORD_SECURITY_MARKER_GUID = {
    0xF4F63529, 0x281E, 0x4040, {0xA3, 0x13, 0xC1, 0xD6, 0x76, 0x63, 0x84, 0xBE}};

inline constexpr EFI_GUID TCG_SECURITY_MARKER_GUID = {
    0xB396DA3A, 0x52B2, 0x4CD6, {0xA8, 0x9A, 0x13, 0xE7, 0xC4, 0xAE, 0x97, 0x90}};

// ---- Event group, SMM handler, variables -------------------------------------

// Joined for the shutdown at reset when no reset notification protocol exists.
inline constexpr EFI_GUID RESET_EVENT_GROUP_GUID = {
    0x62DA6A56, 0x13FB, 0x485A, {0xA8, 0xDA, 0xA3, 0xDD, 0x79, 0x12, 0xCB, 0x6B}};

// HeaderGuid of every SMM handoff message.
inline constexpr EFI_GUID SMM_HANDOFF_COMMUNICATE_GUID = {
    0xEC2BD1FD, 0xE3B0, 0x429B, {0xAD, 0xDF, 0x96, 0x57, 0x93, 0x5A, 0x36, 0x84}};

// Vendor GUID of the "TpmServFlags" variable.
inline constexpr EFI_GUID TPM_SERV_FLAGS_VARIABLE_GUID = {
    0x7D3DCEEE, 0xCBCE, 0x4EA7, {0x87, 0x09, 0x6E, 0x55, 0x2F, 0x1E, 0xDB, 0xDE}};

// Vendor GUID of the "MemoryOverwriteRequestControl" variable (platform reset
// attack mitigation).
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};

// Caller identifier of the driver's status code reports.
inline constexpr EFI_GUID NVME_DRIVER_CALLER_ID_GUID = {
    0x634E8DB5, 0xC432, 0x43BE, {0xA6, 0x53, 0x9C, 0xA2, 0x92, 0x2C, 0xC4, 0x58}};

// ---- Interfaces -----------------------------------------------------------

// Value of the second argument of every hook slot call.
inline constexpr UINTN NVME_PLATFORM_HOOK_MODE = 2;

// A slot of the start hook and of the two security hooks: called with the
// controller record and NVME_PLATFORM_HOOK_MODE.
typedef EFI_STATUS(EFIAPI *NVME_PLATFORM_HOOK_SLOT)(NVME_CONTROLLER_INFO *Controller, UINTN Mode);

// Start calls Slot2, then Slot0 when Flag is not 0; controller release calls
// Slot1 when Flag is not 0 and the start hook marker is on the controller.
struct CONTROLLER_START_HOOK_PROTOCOL {
  NVME_PLATFORM_HOOK_SLOT Slot0;
  NVME_PLATFORM_HOOK_SLOT Slot1;
  NVME_PLATFORM_HOOK_SLOT Slot2;
  UINT8 Flag;
};
static_assert(sizeof(CONTROLLER_START_HOOK_PROTOCOL) == 32);
static_assert(offsetof(CONTROLLER_START_HOOK_PROTOCOL, Slot0) == 0);
static_assert(offsetof(CONTROLLER_START_HOOK_PROTOCOL, Slot1) == 8);
static_assert(offsetof(CONTROLLER_START_HOOK_PROTOCOL, Slot2) == 16);
static_assert(offsetof(CONTROLLER_START_HOOK_PROTOCOL, Flag) == 24);

// Start calls Slot0 and keeps its status; controller release calls Slot1
// when the password security marker is on the controller.
struct PASSWORD_SECURITY_HOOK_PROTOCOL {
  NVME_PLATFORM_HOOK_SLOT Slot0;
  NVME_PLATFORM_HOOK_SLOT Slot1;
};
static_assert(sizeof(PASSWORD_SECURITY_HOOK_PROTOCOL) == 16);
static_assert(offsetof(PASSWORD_SECURITY_HOOK_PROTOCOL, Slot0) == 0);
static_assert(offsetof(PASSWORD_SECURITY_HOOK_PROTOCOL, Slot1) == 8);

// Start calls Slot0 when the password hook is absent or failed; namespace
// release calls Slot1 when the TCG security marker is on the child.
struct TCG_SECURITY_HOOK_PROTOCOL {
  NVME_PLATFORM_HOOK_SLOT Slot0;
  NVME_PLATFORM_HOOK_SLOT Slot1;
};
static_assert(sizeof(TCG_SECURITY_HOOK_PROTOCOL) == 16);
static_assert(offsetof(TCG_SECURITY_HOOK_PROTOCOL, Slot0) == 0);
static_assert(offsetof(TCG_SECURITY_HOOK_PROTOCOL, Slot1) == 8);

struct BLOCK_WRITE_POLICY_PROTOCOL;

// Asked before every block write; EFI_ACCESS_DENIED refuses the write.
typedef EFI_STATUS(EFIAPI *BLOCK_WRITE_POLICY_CHECK)(BLOCK_WRITE_POLICY_PROTOCOL *This, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                                                     EFI_LBA Lba, UINTN BufferSize);

struct BLOCK_WRITE_POLICY_PROTOCOL {
  BLOCK_WRITE_POLICY_CHECK CheckWrite;
};
static_assert(sizeof(BLOCK_WRITE_POLICY_PROTOCOL) == 8);
static_assert(offsetof(BLOCK_WRITE_POLICY_PROTOCOL, CheckWrite) == 0);

struct TPM_SERV_PROTOCOL;

// Member 0: called once at ready-to-boot with the interface, the address of
// a one-byte request code and three zeros.
typedef EFI_STATUS(EFIAPI *TPM_SERV_REQUEST)(TPM_SERV_PROTOCOL *This, UINT8 *Request, UINTN Argument2,
                                             UINTN Argument3, UINTN Argument4);

struct TPM_SERV_PROTOCOL {
  TPM_SERV_REQUEST Request;
};
static_assert(sizeof(TPM_SERV_PROTOCOL) == 8);
static_assert(offsetof(TPM_SERV_PROTOCOL, Request) == 0);

// Request code the driver passes to TPM_SERV_PROTOCOL.Request.
inline constexpr UINT8 TPM_SERV_REQUEST_CODE = 0x35;

// Member 0 registers one disk; its result is ignored.
typedef EFI_STATUS(EFIAPI *LEGACY_DISK_SERVICE_REGISTER)(LEGACY_DISK_RECORD *Record);

struct LEGACY_DISK_SERVICE_PROTOCOL {
  LEGACY_DISK_SERVICE_REGISTER RegisterDisk;
};
static_assert(sizeof(LEGACY_DISK_SERVICE_PROTOCOL) == 8);
static_assert(offsetof(LEGACY_DISK_SERVICE_PROTOCOL, RegisterDisk) == 0);

struct PCI_DEVICE_HOOK_PROTOCOL;

// Members of the PCI device hook: called with the interface and a value.
// The driver calls only member 1, with 0, on an arriving NVMe function.
typedef EFI_STATUS(EFIAPI *PCI_DEVICE_HOOK_SLOT)(PCI_DEVICE_HOOK_PROTOCOL *This, UINTN Value);

struct PCI_DEVICE_HOOK_PROTOCOL {
  PCI_DEVICE_HOOK_SLOT Slot0;
  PCI_DEVICE_HOOK_SLOT Slot1;
};
static_assert(sizeof(PCI_DEVICE_HOOK_PROTOCOL) == 16);
static_assert(offsetof(PCI_DEVICE_HOOK_PROTOCOL, Slot0) == 0);
static_assert(offsetof(PCI_DEVICE_HOOK_PROTOCOL, Slot1) == 8);
