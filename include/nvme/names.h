// Short printable names of opcodes, feature identifiers, log pages and
// completion statuses, for command traces and the command-line report.
// Opcodes, features and log pages get lower-case hyphenated names, statuses
// upper-case underscored ones. Every function returns a static string and
// never null: values without a name give "unknown" / "UNKNOWN", the vendor
// specific ranges "vendor" / "VENDOR_SPECIFIC".
#pragma once

#include "efi/types.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/status_codes.h"

// Maps raw NVMe command and completion values to fixed text, with one switch per number space, no
// state and no call that must come first. Opcodes mean different things on different queues, so
// the caller says which kind of queue a command used and NvmeOpcodeName picks the table. For a
// completion, the 16-bit status word is split into type and code, the type picks one of four code
// tables, and the code is looked up there. The opcode, feature and log page lookups try their
// named values first and test the vendor range only when none matched.
constexpr const char *NvmeAdminOpcodeName(UINT8 Opcode) {
  switch (Opcode) {
    case NVME_ADMIN_DELETE_IO_SQ: return "delete-io-sq";
    case NVME_ADMIN_CREATE_IO_SQ: return "create-io-sq";
    case NVME_ADMIN_GET_LOG_PAGE: return "get-log-page";
    case NVME_ADMIN_DELETE_IO_CQ: return "delete-io-cq";
    case NVME_ADMIN_CREATE_IO_CQ: return "create-io-cq";
    case NVME_ADMIN_IDENTIFY: return "identify";
    case NVME_ADMIN_ABORT: return "abort";
    case NVME_ADMIN_SET_FEATURES: return "set-features";
    case NVME_ADMIN_GET_FEATURES: return "get-features";
    case NVME_ADMIN_ASYNC_EVENT_REQUEST: return "async-event-request";
    case NVME_ADMIN_NAMESPACE_MANAGEMENT: return "ns-management";
    case NVME_ADMIN_FIRMWARE_COMMIT: return "fw-commit";
    case NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD: return "fw-download";
    case NVME_ADMIN_DEVICE_SELF_TEST: return "device-self-test";
    case NVME_ADMIN_NAMESPACE_ATTACHMENT: return "ns-attachment";
    case NVME_ADMIN_KEEP_ALIVE: return "keep-alive";
    case NVME_ADMIN_DIRECTIVE_SEND: return "directive-send";
    case NVME_ADMIN_DIRECTIVE_RECEIVE: return "directive-recv";
    case NVME_ADMIN_VIRTUALIZATION_MANAGEMENT: return "virt-management";
    case NVME_ADMIN_NVME_MI_SEND: return "nvme-mi-send";
    case NVME_ADMIN_NVME_MI_RECEIVE: return "nvme-mi-recv";
    case NVME_ADMIN_DOORBELL_BUFFER_CONFIG: return "doorbell-buffer-config";
    case NVME_ADMIN_FORMAT_NVM: return "format-nvm";
    case NVME_ADMIN_SECURITY_SEND: return "security-send";
    case NVME_ADMIN_SECURITY_RECEIVE: return "security-recv";
    case NVME_ADMIN_SANITIZE: return "sanitize";
    default: break;
  }
  // The admin vendor range starts at 0xC0. So 0xC1 gives "vendor", while 0x85, just above the
  // highest named opcode 0x84 but below the range, gives "unknown".
  return NvmeAdminOpcodeIsVendor(Opcode) ? "vendor" : "unknown";
}

// Meant for opcodes from I/O queues only, since the same byte is another command on the admin
// queue: 0x01 is "write" here and "create-io-sq" there. An admin opcode passed in by mistake can
// therefore come back with a plausible but wrong name instead of "unknown".
constexpr const char *NvmeIoOpcodeName(UINT8 Opcode) {
  switch (Opcode) {
    case NVME_IO_FLUSH: return "flush";
    case NVME_IO_WRITE: return "write";
    case NVME_IO_READ: return "read";
    case NVME_IO_WRITE_UNCORRECTABLE: return "write-uncorrectable";
    case NVME_IO_COMPARE: return "compare";
    case NVME_IO_WRITE_ZEROES: return "write-zeroes";
    case NVME_IO_DATASET_MANAGEMENT: return "dataset-management";
    case NVME_IO_VERIFY: return "verify";
    case NVME_IO_RESERVATION_REGISTER: return "resv-register";
    case NVME_IO_RESERVATION_REPORT: return "resv-report";
    case NVME_IO_RESERVATION_ACQUIRE: return "resv-acquire";
    case NVME_IO_RESERVATION_RELEASE: return "resv-release";
    default: break;
  }
  // The I/O vendor range starts at 0x80, lower than the admin one, so the two range tests can't be
  // exchanged. 0x80 gives "vendor" here although the admin table names it "format-nvm"; 0x7F gives
  // "unknown".
  return NvmeIoOpcodeIsVendor(Opcode) ? "vendor" : "unknown";
}

// Name of an opcode on the admin queue (Admin non-zero) or an I/O queue.
constexpr const char *NvmeOpcodeName(bool Admin, UINT8 Opcode) {
  // Admin must describe the queue the command was sent on, because the opcode alone can't decide:
  // 0x0C gives "async-event-request" when Admin is true and "verify" when it is false.
  return Admin ? NvmeAdminOpcodeName(Opcode) : NvmeIoOpcodeName(Opcode);
}

// Takes the bare identifier, not the whole CDW10, whose upper bits carry Select or Save.
// NvmeFeaturesFid strips them: 0x80000080 becomes 0x80, which gives "software-progress-marker".
constexpr const char *NvmeFeatureName(UINT8 Fid) {
  switch (Fid) {
    case NVME_FID_ARBITRATION: return "arbitration";
    case NVME_FID_POWER_MANAGEMENT: return "power-management";
    case NVME_FID_LBA_RANGE_TYPE: return "lba-range-type";
    case NVME_FID_TEMPERATURE_THRESHOLD: return "temperature-threshold";
    case NVME_FID_ERROR_RECOVERY: return "error-recovery";
    case NVME_FID_VOLATILE_WRITE_CACHE: return "volatile-write-cache";
    case NVME_FID_NUMBER_OF_QUEUES: return "number-of-queues";
    case NVME_FID_INTERRUPT_COALESCING: return "interrupt-coalescing";
    case NVME_FID_INTERRUPT_VECTOR_CONFIG: return "interrupt-vector-config";
    case NVME_FID_WRITE_ATOMICITY: return "write-atomicity";
    case NVME_FID_ASYNC_EVENT_CONFIG: return "async-event-config";
    case NVME_FID_AUTONOMOUS_POWER_STATE: return "autonomous-power-state";
    case NVME_FID_HOST_MEMORY_BUFFER: return "host-memory-buffer";
    case NVME_FID_TIMESTAMP: return "timestamp";
    case NVME_FID_KEEP_ALIVE_TIMER: return "keep-alive-timer";
    case NVME_FID_HOST_THERMAL_MANAGEMENT: return "host-thermal-management";
    case NVME_FID_NON_OPERATIONAL_POWER_STATE: return "non-operational-power-state";
    case NVME_FID_SOFTWARE_PROGRESS_MARKER: return "software-progress-marker";
    case NVME_FID_HOST_IDENTIFIER: return "host-identifier";
    case NVME_FID_RESERVATION_NOTIFICATION_MASK: return "resv-notification-mask";
    case NVME_FID_RESERVATION_PERSISTENCE: return "resv-persistence";
    default: break;
  }
  // Some standard features sit at 0x80 to 0x83, so the vendor test must not start at 0x80 as it
  // does for I/O opcodes; 0x84 to 0xBF give "unknown". The bound is a literal here and again in
  // NvmeLogPageName, so changing one leaves the other as it was.
  return Fid >= 0xC0 ? "vendor" : "unknown";
}

// Log page identifiers are a number space of their own: 0x02 is "smart-health" here, but
// "power-management" as a feature and "get-log-page" as an admin opcode.
constexpr const char *NvmeLogPageName(UINT8 LogId) {
  switch (LogId) {
    case NVME_LOG_ERROR_INFORMATION: return "error-information";
    case NVME_LOG_SMART_HEALTH: return "smart-health";
    case NVME_LOG_FIRMWARE_SLOT: return "firmware-slot";
    case NVME_LOG_CHANGED_NAMESPACES: return "changed-namespaces";
    case NVME_LOG_COMMAND_EFFECTS: return "command-effects";
    case NVME_LOG_DEVICE_SELF_TEST: return "device-self-test";
    case NVME_LOG_SANITIZE_STATUS: return "sanitize-status";
    default: break;
  }
  // Identifier 0x81 has already returned "sanitize-status" by this point; its neighbour 0x82 gives
  // "unknown", and "vendor" begins at 0xC0.
  return LogId >= 0xC0 ? "vendor" : "unknown";
}

// Names the type alone, whereas NvmeStatusName uses the type to choose a table and then names the
// code. Both switches list the same five types, so a new type must be added to each to be named by
// both.
constexpr const char *NvmeStatusTypeName(UINT8 StatusCodeType) {
  switch (StatusCodeType) {
    case NVME_SCT_GENERIC: return "GENERIC";
    case NVME_SCT_COMMAND_SPECIFIC: return "COMMAND_SPECIFIC";
    case NVME_SCT_MEDIA: return "MEDIA";
    case NVME_SCT_PATH: return "PATH";
    case NVME_SCT_VENDOR: return "VENDOR_SPECIFIC";
    // The type field is three bits wide, so NvmeStatusCodeType can yield eight values while five
    // are listed. A status word read from a completion can therefore reach this default.
    default: return "UNKNOWN";
  }
}

// The code must belong to a generic status: nothing here checks the type, and a code taken from
// another type would get a misleading generic name.
constexpr const char *NvmeGenericStatusName(UINT8 StatusCode) {
  switch (StatusCode) {
    case NVME_SC_SUCCESS: return "SUCCESS";
    case NVME_SC_INVALID_OPCODE: return "INVALID_OPCODE";
    case NVME_SC_INVALID_FIELD: return "INVALID_FIELD";
    case NVME_SC_CID_CONFLICT: return "CID_CONFLICT";
    case NVME_SC_DATA_TRANSFER_ERROR: return "DATA_TRANSFER_ERROR";
    case NVME_SC_ABORTED_POWER_LOSS: return "ABORTED_POWER_LOSS";
    case NVME_SC_INTERNAL_ERROR: return "INTERNAL_ERROR";
    case NVME_SC_ABORT_REQUESTED: return "ABORT_REQUESTED";
    case NVME_SC_ABORTED_SQ_DELETION: return "ABORTED_SQ_DELETION";
    case NVME_SC_ABORTED_FUSED_FAILED: return "ABORTED_FUSED_FAILED";
    case NVME_SC_ABORTED_FUSED_MISSING: return "ABORTED_FUSED_MISSING";
    // The printed text is written by hand and is not always the constant's name without its
    // prefix, so searching the code for a traced name may need the string, not the constant.
    case NVME_SC_INVALID_NAMESPACE: return "INVALID_NS";
    case NVME_SC_COMMAND_SEQUENCE_ERROR: return "CMD_SEQ_ERROR";
    case NVME_SC_INVALID_SGL_SEGMENT: return "INVALID_SGL_SEGMENT";
    case NVME_SC_INVALID_SGL_COUNT: return "INVALID_SGL_COUNT";
    case NVME_SC_DATA_SGL_LENGTH_INVALID: return "DATA_SGL_LENGTH";
    case NVME_SC_METADATA_SGL_LENGTH_INVALID: return "METADATA_SGL_LENGTH";
    case NVME_SC_SGL_TYPE_INVALID: return "SGL_TYPE_INVALID";
    case NVME_SC_INVALID_CMB_USE: return "INVALID_CMB_USE";
    case NVME_SC_INVALID_PRP_OFFSET: return "INVALID_PRP_OFFSET";
    case NVME_SC_ATOMIC_WRITE_UNIT_EXCEEDED: return "ATOMIC_WRITE_UNIT";
    case NVME_SC_OPERATION_DENIED: return "OPERATION_DENIED";
    case NVME_SC_INVALID_SGL_OFFSET: return "INVALID_SGL_OFFSET";
    case NVME_SC_HOST_ID_INCONSISTENT: return "HOST_ID_INCONSISTENT";
    case NVME_SC_KEEP_ALIVE_EXPIRED: return "KEEP_ALIVE_EXPIRED";
    case NVME_SC_KEEP_ALIVE_INVALID: return "KEEP_ALIVE_INVALID";
    case NVME_SC_ABORTED_PREEMPT: return "ABORTED_PREEMPT";
    case NVME_SC_SANITIZE_FAILED: return "SANITIZE_FAILED";
    case NVME_SC_SANITIZE_IN_PROGRESS: return "SANITIZE_IN_PROGRESS";
    case NVME_SC_NS_WRITE_PROTECTED: return "NS_WRITE_PROTECTED";
    case NVME_SC_COMMAND_INTERRUPTED: return "CMD_INTERRUPTED";
    case NVME_SC_LBA_OUT_OF_RANGE: return "LBA_RANGE";
    case NVME_SC_CAPACITY_EXCEEDED: return "CAP_EXCEEDED";
    case NVME_SC_NS_NOT_READY: return "NS_NOT_READY";
    case NVME_SC_RESERVATION_CONFLICT: return "RESERVATION_CONFLICT";
    case NVME_SC_FORMAT_IN_PROGRESS: return "FORMAT_IN_PROGRESS";
    // There is no vendor range test on status codes. Whether a status is vendor specific is
    // decided by its type in NvmeStatusName, so an unlisted code of this type ends here whatever
    // its value.
    default: return "UNKNOWN";
  }
}

// Kept apart from the generic table because the types reuse the same numbers: code 0 is success as
// a generic status but an invalid completion queue here. A single switch on the code could not
// hold both, as duplicate case labels don't compile.
constexpr const char *NvmeCommandSpecificStatusName(UINT8 StatusCode) {
  switch (StatusCode) {
    case NVME_SC_CQ_INVALID: return "CQ_INVALID";
    case NVME_SC_INVALID_QID: return "INVALID_QID";
    case NVME_SC_INVALID_QUEUE_SIZE: return "INVALID_QUEUE_SIZE";
    case NVME_SC_ABORT_LIMIT_EXCEEDED: return "ABORT_LIMIT";
    case NVME_SC_AER_LIMIT_EXCEEDED: return "AER_LIMIT";
    case NVME_SC_INVALID_FIRMWARE_SLOT: return "INVALID_FW_SLOT";
    case NVME_SC_INVALID_FIRMWARE_IMAGE: return "INVALID_FW_IMAGE";
    case NVME_SC_INVALID_INTERRUPT_VECTOR: return "INVALID_VECTOR";
    case NVME_SC_INVALID_LOG_PAGE: return "INVALID_LOG_PAGE";
    case NVME_SC_INVALID_FORMAT: return "INVALID_FORMAT";
    case NVME_SC_FIRMWARE_NEEDS_RESET: return "FW_NEEDS_RESET";
    case NVME_SC_INVALID_QUEUE_DELETION: return "INVALID_QUEUE_DELETION";
    case NVME_SC_FEATURE_NOT_SAVEABLE: return "FEATURE_NOT_SAVEABLE";
    case NVME_SC_FEATURE_NOT_CHANGEABLE: return "FEATURE_NOT_CHANGEABLE";
    case NVME_SC_FEATURE_NOT_NS_SPECIFIC: return "FEATURE_NOT_PER_NS";
    case NVME_SC_FIRMWARE_ACTIVATION_PROHIBITED: return "FW_ACTIVATION_PROHIBITED";
    case NVME_SC_OVERLAPPING_RANGE: return "OVERLAPPING_RANGE";
    case NVME_SC_NS_INSUFFICIENT_CAPACITY: return "NS_INSUFFICIENT_CAPACITY";
    case NVME_SC_NS_ID_UNAVAILABLE: return "NS_ID_UNAVAILABLE";
    case NVME_SC_NS_ALREADY_ATTACHED: return "NS_ALREADY_ATTACHED";
    case NVME_SC_NS_IS_PRIVATE: return "NS_IS_PRIVATE";
    case NVME_SC_NS_NOT_ATTACHED: return "NS_NOT_ATTACHED";
    case NVME_SC_THIN_PROVISIONING_UNSUPPORTED: return "THIN_PROVISIONING";
    case NVME_SC_CONTROLLER_LIST_INVALID: return "CTRL_LIST_INVALID";
    case NVME_SC_SELF_TEST_IN_PROGRESS: return "SELF_TEST_IN_PROGRESS";
    case NVME_SC_INVALID_CONTROLLER_ID: return "INVALID_CTRL_ID";
    case NVME_SC_CONFLICTING_ATTRIBUTES: return "CONFLICTING_ATTRS";
    case NVME_SC_INVALID_PROTECTION_INFO: return "INVALID_PI";
    case NVME_SC_WRITE_TO_READ_ONLY_RANGE: return "READ_ONLY_RANGE";
    default: return "UNKNOWN";
  }
}

// Covers media and data integrity results, whose numbers also overlap those of other types, so the
// code is meaningful only once the type is known to be NVME_SCT_MEDIA.
constexpr const char *NvmeMediaStatusName(UINT8 StatusCode) {
  switch (StatusCode) {
    case NVME_SC_WRITE_FAULT: return "WRITE_FAULT";
    case NVME_SC_UNRECOVERED_READ: return "UNRECOVERED_READ";
    case NVME_SC_GUARD_CHECK: return "GUARD_CHECK";
    case NVME_SC_APP_TAG_CHECK: return "APPTAG_CHECK";
    case NVME_SC_REF_TAG_CHECK: return "REFTAG_CHECK";
    case NVME_SC_COMPARE_FAILED: return "COMPARE_FAILED";
    case NVME_SC_ACCESS_DENIED: return "ACCESS_DENIED";
    case NVME_SC_DEALLOCATED_BLOCK: return "DEALLOCATED_BLOCK";
    default: return "UNKNOWN";
  }
}

// Expects a code whose type is NVME_SCT_PATH; NvmeStatusName makes that check before calling, and
// a direct caller has to make it too.
constexpr const char *NvmePathStatusName(UINT8 StatusCode) {
  switch (StatusCode) {
    case NVME_SC_INTERNAL_PATH_ERROR: return "INTERNAL_PATH_ERROR";
    case NVME_SC_ANA_PERSISTENT_LOSS: return "ANA_PERSISTENT_LOSS";
    case NVME_SC_ANA_INACCESSIBLE: return "ANA_INACCESSIBLE";
    case NVME_SC_ANA_TRANSITION: return "ANA_TRANSITION";
    case NVME_SC_CONTROLLER_PATH_ERROR: return "CTRL_PATH_ERROR";
    case NVME_SC_HOST_PATH_ERROR: return "HOST_PATH_ERROR";
    case NVME_SC_ABORTED_BY_HOST: return "ABORTED_BY_HOST";
    default: return "UNKNOWN";
  }
}

// Name of the status (type, code).
constexpr const char *NvmeStatusName(UINT8 StatusCodeType, UINT8 StatusCode) {
  // The type has to be examined before the code, since the code has no meaning of its own. Each
  // table supplies its own "UNKNOWN", so that result doesn't tell whether the type or the code was
  // the unlisted part.
  switch (StatusCodeType) {
    case NVME_SCT_GENERIC: return NvmeGenericStatusName(StatusCode);
    case NVME_SCT_COMMAND_SPECIFIC: return NvmeCommandSpecificStatusName(StatusCode);
    case NVME_SCT_MEDIA: return NvmeMediaStatusName(StatusCode);
    case NVME_SCT_PATH: return NvmePathStatusName(StatusCode);
    // The code is dropped here, so all vendor statuses share one name; output that must tell them
    // apart has to print the number as well.
    case NVME_SCT_VENDOR: return "VENDOR_SPECIFIC";
    // No table is consulted for an unlisted type, so even code 0 gives "UNKNOWN" rather than
    // "SUCCESS". This agrees with NvmeStatusIsError, which counts a non-zero type as an error.
    default: return "UNKNOWN";
  }
}

// Name of the status carried by a completion's 16-bit status word.
constexpr const char *NvmeStatusFieldName(UINT16 Status) {
  // Only bits 11:1 affect the name; phase, retry delay, More and DNR are masked off, so the word
  // may be passed with or without its phase tag. For example 0x0502 splits into type 2 and code
  // 0x81, an unrecovered read, and 0x0503 gives the same name. A caller that needs the retry hints
  // must decode them separately.
  return NvmeStatusName(NvmeStatusCodeType(Status), NvmeStatusCode(Status));
}
