// Completion status: the Status Code Types and the Status Codes of each type
// that the driver, the controller model and the tests use. A status is the
// pair (type, code); the same code value means different things under
// different types.
#pragma once

#include "efi/types.h"

// ---- Status Code Type (status field bits 11:9) ------------------------------

inline constexpr UINT8 NVME_SCT_GENERIC = 0;
// Codes restart from zero under this type, so the type must be tested before the code: 0x01 is
// NVME_SC_INVALID_QID here but NVME_SC_INVALID_OPCODE under type 0. With the phase tag in bit 0
// and the code in bits 8:1, type 1 with code 0x02 reads as (1 << 9) | (0x02 << 1) = 0x204.
inline constexpr UINT8 NVME_SCT_COMMAND_SPECIFIC = 1;
inline constexpr UINT8 NVME_SCT_MEDIA = 2;          // media and data integrity errors
inline constexpr UINT8 NVME_SCT_PATH = 3;           // path related
// The type field is three bits wide, so 7 is the largest value it can hold.
inline constexpr UINT8 NVME_SCT_VENDOR = 7;

// ---- Generic command status (type 0) ----------------------------------------

inline constexpr UINT8 NVME_SC_SUCCESS = 0x00;
// A zero code means success only together with type 0. Under type 1 it is NVME_SC_CQ_INVALID and
// under type 3 NVME_SC_INTERNAL_PATH_ERROR, so a success test has to cover both fields.
inline constexpr UINT8 NVME_SC_INVALID_OPCODE = 0x01;
inline constexpr UINT8 NVME_SC_INVALID_FIELD = 0x02;
// A command identifier must be unique among the commands outstanding on the same submission queue.
inline constexpr UINT8 NVME_SC_CID_CONFLICT = 0x03;
inline constexpr UINT8 NVME_SC_DATA_TRANSFER_ERROR = 0x04;
inline constexpr UINT8 NVME_SC_ABORTED_POWER_LOSS = 0x05;
inline constexpr UINT8 NVME_SC_INTERNAL_ERROR = 0x06;
inline constexpr UINT8 NVME_SC_ABORT_REQUESTED = 0x07;
inline constexpr UINT8 NVME_SC_ABORTED_SQ_DELETION = 0x08;
// Fused commands run as a pair: this code means the partner failed, the next one that the partner
// was not found.
inline constexpr UINT8 NVME_SC_ABORTED_FUSED_FAILED = 0x09;
inline constexpr UINT8 NVME_SC_ABORTED_FUSED_MISSING = 0x0A;
inline constexpr UINT8 NVME_SC_INVALID_NAMESPACE = 0x0B;      // invalid namespace or format
inline constexpr UINT8 NVME_SC_COMMAND_SEQUENCE_ERROR = 0x0C;
inline constexpr UINT8 NVME_SC_INVALID_SGL_SEGMENT = 0x0D;
inline constexpr UINT8 NVME_SC_INVALID_SGL_COUNT = 0x0E;
inline constexpr UINT8 NVME_SC_DATA_SGL_LENGTH_INVALID = 0x0F;
inline constexpr UINT8 NVME_SC_METADATA_SGL_LENGTH_INVALID = 0x10;
inline constexpr UINT8 NVME_SC_SGL_TYPE_INVALID = 0x11;
inline constexpr UINT8 NVME_SC_INVALID_CMB_USE = 0x12;
// Only the first PRP entry of a transfer may point into the middle of a page. With 4 KiB pages
// 0x1200 is valid there, while a following data page must start on a boundary such as 0x2000.
inline constexpr UINT8 NVME_SC_INVALID_PRP_OFFSET = 0x13;
inline constexpr UINT8 NVME_SC_ATOMIC_WRITE_UNIT_EXCEEDED = 0x14;
inline constexpr UINT8 NVME_SC_OPERATION_DENIED = 0x15;
inline constexpr UINT8 NVME_SC_INVALID_SGL_OFFSET = 0x16;
// 0x17 is skipped. The values are what the controller reports, so gaps must stay and nothing may
// be renumbered.
inline constexpr UINT8 NVME_SC_HOST_ID_INCONSISTENT = 0x18;
inline constexpr UINT8 NVME_SC_KEEP_ALIVE_EXPIRED = 0x19;
inline constexpr UINT8 NVME_SC_KEEP_ALIVE_INVALID = 0x1A;
inline constexpr UINT8 NVME_SC_ABORTED_PREEMPT = 0x1B;
inline constexpr UINT8 NVME_SC_SANITIZE_FAILED = 0x1C;
inline constexpr UINT8 NVME_SC_SANITIZE_IN_PROGRESS = 0x1D;
inline constexpr UINT8 NVME_SC_NS_WRITE_PROTECTED = 0x20;
inline constexpr UINT8 NVME_SC_COMMAND_INTERRUPTED = 0x21;
// Generic status of the NVM command set.
inline constexpr UINT8 NVME_SC_LBA_OUT_OF_RANGE = 0x80;
// Codes from 0x80 up depend on the command set and also overlap between types: 0x81 is this code
// under type 0, NVME_SC_INVALID_PROTECTION_INFO under type 1 and NVME_SC_UNRECOVERED_READ under
// type 2.
inline constexpr UINT8 NVME_SC_CAPACITY_EXCEEDED = 0x81;
inline constexpr UINT8 NVME_SC_NS_NOT_READY = 0x82;
inline constexpr UINT8 NVME_SC_RESERVATION_CONFLICT = 0x83;
inline constexpr UINT8 NVME_SC_FORMAT_IN_PROGRESS = 0x84;

// ---- Command specific status (type 1) ---------------------------------------

inline constexpr UINT8 NVME_SC_CQ_INVALID = 0x00;
inline constexpr UINT8 NVME_SC_INVALID_QID = 0x01;
// Queue sizes are passed zero-based, so 1023 asks for 1024 entries; a value of 0 is refused
// because a queue needs at least two.
inline constexpr UINT8 NVME_SC_INVALID_QUEUE_SIZE = 0x02;
inline constexpr UINT8 NVME_SC_ABORT_LIMIT_EXCEEDED = 0x03;
inline constexpr UINT8 NVME_SC_AER_LIMIT_EXCEEDED = 0x05;
inline constexpr UINT8 NVME_SC_INVALID_FIRMWARE_SLOT = 0x06;
inline constexpr UINT8 NVME_SC_INVALID_FIRMWARE_IMAGE = 0x07;
inline constexpr UINT8 NVME_SC_INVALID_INTERRUPT_VECTOR = 0x08;
inline constexpr UINT8 NVME_SC_INVALID_LOG_PAGE = 0x09;
inline constexpr UINT8 NVME_SC_INVALID_FORMAT = 0x0A;
// The firmware commit itself succeeded, but the image becomes active only after a reset, so this
// non-zero status is not a plain failure.
inline constexpr UINT8 NVME_SC_FIRMWARE_NEEDS_RESET = 0x0B;
// Reported when a completion queue is deleted while a submission queue still uses it; submission
// queues have to go first.
inline constexpr UINT8 NVME_SC_INVALID_QUEUE_DELETION = 0x0C;
inline constexpr UINT8 NVME_SC_FEATURE_NOT_SAVEABLE = 0x0D;
inline constexpr UINT8 NVME_SC_FEATURE_NOT_CHANGEABLE = 0x0E;
inline constexpr UINT8 NVME_SC_FEATURE_NOT_NS_SPECIFIC = 0x0F;
inline constexpr UINT8 NVME_SC_FIRMWARE_ACTIVATION_PROHIBITED = 0x13;
inline constexpr UINT8 NVME_SC_OVERLAPPING_RANGE = 0x14;
inline constexpr UINT8 NVME_SC_NS_INSUFFICIENT_CAPACITY = 0x15;
inline constexpr UINT8 NVME_SC_NS_ID_UNAVAILABLE = 0x16;
inline constexpr UINT8 NVME_SC_NS_ALREADY_ATTACHED = 0x18;
inline constexpr UINT8 NVME_SC_NS_IS_PRIVATE = 0x19;
inline constexpr UINT8 NVME_SC_NS_NOT_ATTACHED = 0x1A;
inline constexpr UINT8 NVME_SC_THIN_PROVISIONING_UNSUPPORTED = 0x1B;
inline constexpr UINT8 NVME_SC_CONTROLLER_LIST_INVALID = 0x1C;
inline constexpr UINT8 NVME_SC_SELF_TEST_IN_PROGRESS = 0x1D;
inline constexpr UINT8 NVME_SC_INVALID_CONTROLLER_ID = 0x1F;
// Command specific status of the NVM command set.
inline constexpr UINT8 NVME_SC_CONFLICTING_ATTRIBUTES = 0x80;
inline constexpr UINT8 NVME_SC_INVALID_PROTECTION_INFO = 0x81;
inline constexpr UINT8 NVME_SC_WRITE_TO_READ_ONLY_RANGE = 0x82;

// ---- Media and data integrity errors (type 2) -------------------------------

inline constexpr UINT8 NVME_SC_WRITE_FAULT = 0x80;
inline constexpr UINT8 NVME_SC_UNRECOVERED_READ = 0x81;
// This code and the next two come from end-to-end protection information: the guard CRC, the
// application tag and the reference tag.
inline constexpr UINT8 NVME_SC_GUARD_CHECK = 0x82;
inline constexpr UINT8 NVME_SC_APP_TAG_CHECK = 0x83;
inline constexpr UINT8 NVME_SC_REF_TAG_CHECK = 0x84;
// The outcome of a Compare command whose data differs, which does not by itself mean the medium is
// damaged.
inline constexpr UINT8 NVME_SC_COMPARE_FAILED = 0x85;
inline constexpr UINT8 NVME_SC_ACCESS_DENIED = 0x86;
inline constexpr UINT8 NVME_SC_DEALLOCATED_BLOCK = 0x87;

// ---- Path related status (type 3) -------------------------------------------

inline constexpr UINT8 NVME_SC_INTERNAL_PATH_ERROR = 0x00;
inline constexpr UINT8 NVME_SC_ANA_PERSISTENT_LOSS = 0x01;
inline constexpr UINT8 NVME_SC_ANA_INACCESSIBLE = 0x02;
// Unlike the persistent loss above, this state is temporary, so a later retry can succeed.
inline constexpr UINT8 NVME_SC_ANA_TRANSITION = 0x03;
inline constexpr UINT8 NVME_SC_CONTROLLER_PATH_ERROR = 0x60;
// Codes from 0x70 are for path errors detected by the host, those from 0x60 for errors detected by
// the controller.
inline constexpr UINT8 NVME_SC_HOST_PATH_ERROR = 0x70;
inline constexpr UINT8 NVME_SC_ABORTED_BY_HOST = 0x71;
