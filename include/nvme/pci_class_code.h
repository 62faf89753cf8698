// The PCI class code of an NVM Express controller: mass storage /
// non-volatile memory controller / NVM Express, at its offsets in the
// configuration header. The binding takes only such functions, and the PCI
// arrival watch tells them apart by it.
#pragma once

#include "efi/types.h"

inline constexpr UINTN NVME_PCI_HEADER_BYTES = 64;
inline constexpr UINTN NVME_PCI_PROG_IF_OFFSET = 9;
inline constexpr UINTN NVME_PCI_SUB_CLASS_OFFSET = 10;
inline constexpr UINTN NVME_PCI_BASE_CLASS_OFFSET = 11;
inline constexpr UINT8 NVME_PCI_BASE_CLASS_MASS_STORAGE = 0x01;
inline constexpr UINT8 NVME_PCI_SUB_CLASS_NVM = 0x08;
inline constexpr UINT8 NVME_PCI_PROG_IF_NVME = 0x02;
