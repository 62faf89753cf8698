// Status code runtime protocol and the status code type / value encoding:
// progress, error and debug reports a driver sends to the platform.
#pragma once

#include "efi/types.h"

// Supplies the parts of one status report: a type word, a value word, an optional data header and
// the interface that accepts them. A driver ORs a code kind with an error severity to form the
// type, and a subclass with an operation to form the value; the subclass constants already contain
// their class. Both words then go to ReportStatusCode on the interface installed under this GUID.
// The masks split the words into fields again, and the static asserts pin the binary layout shared
// with the firmware.
inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// ---- Type: code kind in bits 7:0, error severity in bits 31:24 ---------------
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
// Together the three type masks cover all 32 bits without overlap.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_RESERVED_MASK = 0x00FFFF00;

// Kinds are numbers, not flags: debug (3) has the bits of both progress (1) and error (2), so mask
// the field and compare for equality.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;

// Combine a severity with EFI_ERROR_CODE: a major error is 0x80000000 | 0x2 = 0x80000002. Compare
// the whole top byte, because 0x90000000 and 0xA0000000 also contain the major bit.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000;

// ---- Value: class in bits 31:24, subclass in 23:16, operation in 15:0 --------
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_CLASS_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_SUBCLASS_MASK = 0x00FF0000;
// For example, 0x02080004 splits into class 0x02000000, subclass 0x00080000 and operation 0x0004.
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_OPERATION_MASK = 0x0000FFFF;

// This class is zero, so a value built without a class reads as a computing unit.
inline constexpr EFI_STATUS_CODE_VALUE EFI_COMPUTING_UNIT = 0x00000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL = 0x01000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS = 0x02000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE = 0x03000000;

// Subclasses of the I/O bus class.
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_UNSPECIFIED = EFI_IO_BUS | 0x00000000;
// To match a subclass, mask the value with both the class and subclass masks, since this constant
// is 0x02010000.
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_PCI = EFI_IO_BUS | 0x00010000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_USB = EFI_IO_BUS | 0x00020000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_IBA = EFI_IO_BUS | 0x00030000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_AGP = EFI_IO_BUS | 0x00040000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_PC_CARD = EFI_IO_BUS | 0x00050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_LPC = EFI_IO_BUS | 0x00060000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_SCSI = EFI_IO_BUS | 0x00070000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_ATA_ATAPI = EFI_IO_BUS | 0x00080000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_FC = EFI_IO_BUS | 0x00090000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_IP_NETWORK = EFI_IO_BUS | 0x000A0000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_SMBUS = EFI_IO_BUS | 0x000B0000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS_I2C = EFI_IO_BUS | 0x000C0000;

// Progress code operations common to every I/O bus subclass.
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_INIT = 0x00000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_RESET = 0x00000001;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_DISABLE = 0x00000002;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_DETECT = 0x00000003;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_ENABLE = 0x00000004;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_RECONFIG = 0x00000005;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IOB_PC_HOTPLUG = 0x00000006;
// Operations from here up depend on the subclass, and those from 0x8000 up on the OEM; the shared
// ones stay below 0x1000.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SUBCLASS_SPECIFIC = 0x00001000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_OEM_SPECIFIC = 0x00008000;

static_assert((EFI_IO_BUS_ATA_ATAPI | EFI_IOB_PC_INIT) == 0x02080000);

// Header of the optional extended data of a report; the data follows it.
struct EFI_STATUS_CODE_DATA {
  // Distance in bytes from the start of this header to the data.
  UINT16 HeaderSize;
  // Counts the data alone, so a full record takes HeaderSize + Size bytes.
  UINT16 Size;
  EFI_GUID Type;
};
// 2 + 2 + 16 bytes leave no tail padding, so data placed after the structure starts at offset 20.
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, HeaderSize) == 0);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

// CallerId is only read; it is declared const (ABI-identical).
typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL) == 8);
static_assert(offsetof(EFI_STATUS_CODE_RUNTIME_PROTOCOL, ReportStatusCode) == 0);
