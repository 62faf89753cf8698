// The runtime services table: time, variables, virtual memory, reset and
// capsules. Every slot is present at its table position with its full type.
//
// Constness: the variable name and vendor GUID that GetVariable and
// SetVariable only read are declared const (ABI-identical to the published
// definitions), so string literals and `inline constexpr` GUIDs can be passed
// directly. GetNextVariableName writes both and keeps them non-const.
#pragma once

#include "efi/memory_types.h"
#include "efi/system_table.h"
#include "efi/types.h"

// ---- Time -----------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7 so that Nanosecond starts on a 4-byte boundary at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed offset from UTC in minutes, from -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE for local
  // time.
  INT16 TimeZone;
  // Bit mask of the two daylight constants below, not a boolean.
  UINT8 Daylight;
  // Rounds the structure up from 15 to 16 bytes.
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Year) == 0);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Day) == 3);
static_assert(offsetof(EFI_TIME, Hour) == 4);
static_assert(offsetof(EFI_TIME, Minute) == 5);
static_assert(offsetof(EFI_TIME, Second) == 6);
static_assert(offsetof(EFI_TIME, Pad1) == 7);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Daylight) == 14);
static_assert(offsetof(EFI_TIME, Pad2) == 15);

inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;
// 2047 lies outside the valid range of minutes, so it can't be mistaken for a real offset.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

struct EFI_TIME_CAPABILITIES {
  // Counts per second of the clock; 1 means it keeps whole seconds.
  UINT32 Resolution;
  // Error rate in units of 1e-6 parts per million, so 50 ppm is stored as 50000000.
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// The flag ends at byte 9; three bytes of tail padding follow because the UINT32 members need
// 4-byte alignment.
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);
static_assert(offsetof(EFI_TIME_CAPABILITIES, Resolution) == 0);
static_assert(offsetof(EFI_TIME_CAPABILITIES, Accuracy) == 4);
static_assert(offsetof(EFI_TIME_CAPABILITIES, SetsToZero) == 8);

// ---- Variables ------------------------------------------------------------
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Runtime access must be combined with boot service access. A persistent variable visible in both
// phases has 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Describes the write rather than the variable: the new data is added after the existing value
// instead of replacing it.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

// ---- Virtual memory -------------------------------------------------------
inline constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

// ---- Reset ----------------------------------------------------------------
enum EFI_RESET_TYPE : UINT32 {
  // Enumerators count up from 0 and are passed to firmware as numbers, so their order must not
  // change.
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
};
// The fixed underlying type keeps the enum at the 32-bit width the firmware expects.
static_assert(sizeof(EFI_RESET_TYPE) == 4);

// ---- Capsules -------------------------------------------------------------
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // May exceed 28 when the capsule's GUID defines a longer header, so find the payload with this
  // value and not with sizeof.
  UINT32 HeaderSize;
  UINT32 Flags;
  // Includes the header: with HeaderSize 32 and an image size of 4128, the payload is 4096 bytes.
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleGuid) == 0);
static_assert(offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert(offsetof(EFI_CAPSULE_HEADER, Flags) == 20);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);

inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
// This flag and the reset flag below are valid only together with the persist flag, for example
// 0x00010000 | 0x00040000 = 0x00050000.
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;

// ---- Service signatures, in table order -----------------------------------
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
// Time may be null when Enable is false, as no alarm is then set.
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);

// The map is an array stepped by DescriptorSize, which may be larger than
// sizeof(EFI_MEMORY_DESCRIPTOR). The call is made once, after boot services have ended.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Rewrites the pointer at Address in place, for use while the virtual address map is being
// switched. A null pointer there is an error unless DebugDisposition has EFI_OPTIONAL_PTR.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);

// DataSize holds the buffer's capacity in bytes on entry and the data's size on return. If the
// buffer is too small, the call fails but still reports the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Enumerates by feeding each result into the next call: start with an empty name, then pass the
// returned name and GUID back unchanged. VariableNameSize is in bytes, not characters.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// A DataSize of 0 deletes the variable, unless the append attribute is set, in which case nothing
// changes.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);

typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

// The list is given by physical address because it must still be found after a reset, when virtual
// mappings are gone.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
// Attributes selects the kind of storage being asked about; the three results are sizes in bytes.
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// "RUNTSERV" read as a little-endian 64-bit value.
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ULL;
// Major version in the high half, minor in the low: (2 << 16) | 70 = 0x00020046.
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;

// Firmware fills this table and callers reach each service by its offset, so inserting, removing
// or reordering a member would redirect calls to the wrong function.
struct EFI_RUNTIME_SERVICES {
  // Its 24 bytes put the first service at offset 24.
  EFI_TABLE_HEADER Hdr;

  // Time
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;

  // Virtual memory
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;

  // Variables
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;

  // Miscellaneous
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;

  // Capsules
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

  // Variable information
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
// The 24-byte header plus 14 pointers of 8 bytes gives 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8);
static_assert(offsetof(EFI_RUNTIME_SERVICES, Hdr) == 0);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 32);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 112);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 120);
// The last slot ends at 128 + 8 = 136, the full table size, so there is no tail padding.
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);
