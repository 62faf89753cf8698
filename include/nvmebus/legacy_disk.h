// Records handed to the platform's legacy (INT 13h) disk service, one pair
// per registered namespace. Packed: fields follow one another without gaps.
#pragma once

#include "efi/types.h"

#pragma pack(push, 1)
struct LEGACY_DRIVE_PARAMETERS {
  UINT16 BytesPerSector;
  UINT64 TotalSectors;
  UINT8 Heads;
  UINT8 Sectors;
  UINT16 Cylinders;
  UINT8 Heads2;
  UINT8 Sectors2;
  UINT16 Cylinders2;
};

struct LEGACY_DISK_RECORD {
  LEGACY_DRIVE_PARAMETERS *DriveParameters;
  UINT16 DeviceNumber;
  EFI_HANDLE ChildHandle;
  // bus * 256 + device * 8 + function
  UINT16 PciLocation;
  // LEGACY_DISK_NAME_SIZE bytes: the model number in ASCII, NUL-terminated.
  CHAR8 *Name;
  // Always 1.
  UINT8 Valid;
};
#pragma pack(pop)

static_assert(sizeof(LEGACY_DRIVE_PARAMETERS) == 18);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, BytesPerSector) == 0);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, TotalSectors) == 2);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Heads) == 10);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Sectors) == 11);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Cylinders) == 12);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Heads2) == 14);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Sectors2) == 15);
static_assert(offsetof(LEGACY_DRIVE_PARAMETERS, Cylinders2) == 16);

static_assert(sizeof(LEGACY_DISK_RECORD) == 29);
static_assert(offsetof(LEGACY_DISK_RECORD, DriveParameters) == 0);
static_assert(offsetof(LEGACY_DISK_RECORD, DeviceNumber) == 8);
static_assert(offsetof(LEGACY_DISK_RECORD, ChildHandle) == 10);
static_assert(offsetof(LEGACY_DISK_RECORD, PciLocation) == 18);
static_assert(offsetof(LEGACY_DISK_RECORD, Name) == 20);
static_assert(offsetof(LEGACY_DISK_RECORD, Valid) == 28);

inline constexpr UINTN LEGACY_DISK_NAME_SIZE = 256;
