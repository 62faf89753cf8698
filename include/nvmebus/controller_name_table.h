// Name table of one controller: language / name pairs, ended by an entry of
// two null pointers. The driver fills entry 0 ("en-US" and the model
// number) and leaves entry 1 as the end.
#pragma once

#include "efi/types.h"

struct NVME_CONTROLLER_NAME_ENTRY {
  CHAR8 *Language;
  CHAR16 *UnicodeString;
};
static_assert(sizeof(NVME_CONTROLLER_NAME_ENTRY) == 16);
static_assert(offsetof(NVME_CONTROLLER_NAME_ENTRY, Language) == 0);
static_assert(offsetof(NVME_CONTROLLER_NAME_ENTRY, UnicodeString) == 8);

inline constexpr UINTN NVME_CONTROLLER_NAME_TABLE_ENTRIES = 2;

struct NVME_CONTROLLER_NAME_TABLE {
  NVME_CONTROLLER_NAME_ENTRY Entries[NVME_CONTROLLER_NAME_TABLE_ENTRIES];
};
static_assert(sizeof(NVME_CONTROLLER_NAME_TABLE) == 32);
static_assert(offsetof(NVME_CONTROLLER_NAME_TABLE, Entries) == 0);
static_assert(offsetof(NVME_CONTROLLER_NAME_TABLE, Entries[1]) == 16);

// The model number as 40 characters plus a NUL.
inline constexpr UINTN NVME_CONTROLLER_NAME_CHARS = 41;
inline constexpr UINTN NVME_CONTROLLER_NAME_BYTES = NVME_CONTROLLER_NAME_CHARS * sizeof(CHAR16);
static_assert(NVME_CONTROLLER_NAME_BYTES == 82);
