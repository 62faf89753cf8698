// Command opcodes of the admin and NVM command sets, the data-transfer
// direction encoded in an opcode, feature identifiers with the fields of Get
// and Set Features, and log page identifiers.
#pragma once

#include "efi/types.h"

// ---- Admin command set ------------------------------------------------------

inline constexpr UINT8 NVME_ADMIN_DELETE_IO_SQ = 0x00;
inline constexpr UINT8 NVME_ADMIN_CREATE_IO_SQ = 0x01;
inline constexpr UINT8 NVME_ADMIN_GET_LOG_PAGE = 0x02;
inline constexpr UINT8 NVME_ADMIN_DELETE_IO_CQ = 0x04;
inline constexpr UINT8 NVME_ADMIN_CREATE_IO_CQ = 0x05;
inline constexpr UINT8 NVME_ADMIN_IDENTIFY = 0x06;
inline constexpr UINT8 NVME_ADMIN_ABORT = 0x08;
inline constexpr UINT8 NVME_ADMIN_SET_FEATURES = 0x09;
inline constexpr UINT8 NVME_ADMIN_GET_FEATURES = 0x0A;
inline constexpr UINT8 NVME_ADMIN_ASYNC_EVENT_REQUEST = 0x0C;
inline constexpr UINT8 NVME_ADMIN_NAMESPACE_MANAGEMENT = 0x0D;
inline constexpr UINT8 NVME_ADMIN_FIRMWARE_COMMIT = 0x10;
inline constexpr UINT8 NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD = 0x11;
inline constexpr UINT8 NVME_ADMIN_DEVICE_SELF_TEST = 0x14;
inline constexpr UINT8 NVME_ADMIN_NAMESPACE_ATTACHMENT = 0x15;
inline constexpr UINT8 NVME_ADMIN_KEEP_ALIVE = 0x18;
inline constexpr UINT8 NVME_ADMIN_DIRECTIVE_SEND = 0x19;
inline constexpr UINT8 NVME_ADMIN_DIRECTIVE_RECEIVE = 0x1A;
inline constexpr UINT8 NVME_ADMIN_VIRTUALIZATION_MANAGEMENT = 0x1C;
inline constexpr UINT8 NVME_ADMIN_NVME_MI_SEND = 0x1D;
inline constexpr UINT8 NVME_ADMIN_NVME_MI_RECEIVE = 0x1E;
inline constexpr UINT8 NVME_ADMIN_DOORBELL_BUFFER_CONFIG = 0x7C;
inline constexpr UINT8 NVME_ADMIN_FORMAT_NVM = 0x80;
inline constexpr UINT8 NVME_ADMIN_SECURITY_SEND = 0x81;
inline constexpr UINT8 NVME_ADMIN_SECURITY_RECEIVE = 0x82;
inline constexpr UINT8 NVME_ADMIN_SANITIZE = 0x84;
// Admin opcodes C0h to FFh are vendor specific.
inline constexpr UINT8 NVME_ADMIN_VENDOR_FIRST = 0xC0;

constexpr bool NvmeAdminOpcodeIsVendor(UINT8 Opcode) { return Opcode >= NVME_ADMIN_VENDOR_FIRST; }

// ---- NVM command set --------------------------------------------------------

inline constexpr UINT8 NVME_IO_FLUSH = 0x00;
inline constexpr UINT8 NVME_IO_WRITE = 0x01;
inline constexpr UINT8 NVME_IO_READ = 0x02;
inline constexpr UINT8 NVME_IO_WRITE_UNCORRECTABLE = 0x04;
inline constexpr UINT8 NVME_IO_COMPARE = 0x05;
inline constexpr UINT8 NVME_IO_WRITE_ZEROES = 0x08;
inline constexpr UINT8 NVME_IO_DATASET_MANAGEMENT = 0x09;
// The same value as the admin Asynchronous Event Request.
inline constexpr UINT8 NVME_IO_VERIFY = 0x0C;
inline constexpr UINT8 NVME_IO_RESERVATION_REGISTER = 0x0D;
inline constexpr UINT8 NVME_IO_RESERVATION_REPORT = 0x0E;
inline constexpr UINT8 NVME_IO_RESERVATION_ACQUIRE = 0x11;
inline constexpr UINT8 NVME_IO_RESERVATION_RELEASE = 0x15;
// I/O opcodes 80h to FFh are vendor specific.
inline constexpr UINT8 NVME_IO_VENDOR_FIRST = 0x80;

constexpr bool NvmeIoOpcodeIsVendor(UINT8 Opcode) { return Opcode >= NVME_IO_VENDOR_FIRST; }

// ---- Data transfer direction, opcode bits 1:0 -------------------------------

inline constexpr UINT8 NVME_XFER_NONE = 0;               // 00b
inline constexpr UINT8 NVME_XFER_HOST_TO_CONTROLLER = 1; // 01b
inline constexpr UINT8 NVME_XFER_CONTROLLER_TO_HOST = 2; // 10b
inline constexpr UINT8 NVME_XFER_BIDIRECTIONAL = 3;      // 11b

constexpr UINT8 NvmeOpcodeDataTransfer(UINT8 Opcode) { return Opcode & 0x3u; }

// ---- Feature identifiers (Get and Set Features CDW10 bits 7:0) --------------

inline constexpr UINT8 NVME_FID_ARBITRATION = 0x01;
inline constexpr UINT8 NVME_FID_POWER_MANAGEMENT = 0x02;
inline constexpr UINT8 NVME_FID_LBA_RANGE_TYPE = 0x03;
inline constexpr UINT8 NVME_FID_TEMPERATURE_THRESHOLD = 0x04;
inline constexpr UINT8 NVME_FID_ERROR_RECOVERY = 0x05;
inline constexpr UINT8 NVME_FID_VOLATILE_WRITE_CACHE = 0x06;
inline constexpr UINT8 NVME_FID_NUMBER_OF_QUEUES = 0x07;
inline constexpr UINT8 NVME_FID_INTERRUPT_COALESCING = 0x08;
inline constexpr UINT8 NVME_FID_INTERRUPT_VECTOR_CONFIG = 0x09;
inline constexpr UINT8 NVME_FID_WRITE_ATOMICITY = 0x0A;
inline constexpr UINT8 NVME_FID_ASYNC_EVENT_CONFIG = 0x0B;
inline constexpr UINT8 NVME_FID_AUTONOMOUS_POWER_STATE = 0x0C;
inline constexpr UINT8 NVME_FID_HOST_MEMORY_BUFFER = 0x0D;
inline constexpr UINT8 NVME_FID_TIMESTAMP = 0x0E;
inline constexpr UINT8 NVME_FID_KEEP_ALIVE_TIMER = 0x0F;
inline constexpr UINT8 NVME_FID_HOST_THERMAL_MANAGEMENT = 0x10;
inline constexpr UINT8 NVME_FID_NON_OPERATIONAL_POWER_STATE = 0x11;
inline constexpr UINT8 NVME_FID_PREDICTABLE_LATENCY_CONFIG = 0x13;
inline constexpr UINT8 NVME_FID_HOST_BEHAVIOR_SUPPORT = 0x16;
// The host metadata features.
inline constexpr UINT8 NVME_FID_ENHANCED_CONTROLLER_METADATA = 0x7D;
inline constexpr UINT8 NVME_FID_CONTROLLER_METADATA = 0x7E;
inline constexpr UINT8 NVME_FID_NAMESPACE_METADATA = 0x7F;
inline constexpr UINT8 NVME_FID_SOFTWARE_PROGRESS_MARKER = 0x80;
inline constexpr UINT8 NVME_FID_HOST_IDENTIFIER = 0x81;
inline constexpr UINT8 NVME_FID_RESERVATION_NOTIFICATION_MASK = 0x82;
inline constexpr UINT8 NVME_FID_RESERVATION_PERSISTENCE = 0x83;

// Get Features CDW10: FID in bits 7:0, Select in bits 10:8.
inline constexpr UINT32 NVME_GET_FEATURES_SEL_SHIFT = 8;
inline constexpr UINT32 NVME_GET_FEATURES_SEL_MASK = 0x7u << 8;
inline constexpr UINT8 NVME_FEATURES_SEL_CURRENT = 0;
inline constexpr UINT8 NVME_FEATURES_SEL_DEFAULT = 1;
inline constexpr UINT8 NVME_FEATURES_SEL_SAVED = 2;
inline constexpr UINT8 NVME_FEATURES_SEL_SUPPORTED = 3;   // capabilities, in completion DW0

// Set Features CDW10: FID in bits 7:0, Save (SV) in bit 31.
inline constexpr UINT32 NVME_SET_FEATURES_SV = 1u << 31;

// Capabilities reported for Select 011b in completion DW0.
inline constexpr UINT32 NVME_FEATURE_CAP_SAVEABLE = 1u << 0;
inline constexpr UINT32 NVME_FEATURE_CAP_NS_SPECIFIC = 1u << 1;
inline constexpr UINT32 NVME_FEATURE_CAP_CHANGEABLE = 1u << 2;

constexpr UINT32 NvmeGetFeaturesCdw10(UINT8 Fid, UINT8 Select) {
  return Fid | ((UINT32{Select} << NVME_GET_FEATURES_SEL_SHIFT) & NVME_GET_FEATURES_SEL_MASK);
}
constexpr UINT32 NvmeSetFeaturesCdw10(UINT8 Fid, bool Save) {
  return Fid | (Save ? NVME_SET_FEATURES_SV : 0u);
}
constexpr UINT8 NvmeFeaturesFid(UINT32 Cdw10) { return static_cast<UINT8>(Cdw10); }
constexpr UINT8 NvmeGetFeaturesSelect(UINT32 Cdw10) {
  return static_cast<UINT8>((Cdw10 & NVME_GET_FEATURES_SEL_MASK) >> NVME_GET_FEATURES_SEL_SHIFT);
}
constexpr bool NvmeSetFeaturesSave(UINT32 Cdw10) { return (Cdw10 & NVME_SET_FEATURES_SV) != 0; }

// Bytes of the data structures that Get and Set Features move through the
// data pointer for the features that have one.
inline constexpr UINT32 NVME_FEATURE_LBA_RANGE_TYPE_BYTES = 4096;  // 64 entries of 64 bytes
inline constexpr UINT32 NVME_FEATURE_LBA_RANGE_ENTRY_BYTES = 64;
inline constexpr UINT32 NVME_FEATURE_LBA_RANGE_NUM_MASK = 0x3F;    // Set: CDW11 bits 5:0, zero-based entries
inline constexpr UINT32 NVME_FEATURE_APST_BYTES = 256;             // 32 entries of 8 bytes
inline constexpr UINT32 NVME_FEATURE_HMB_ATTRIBUTES_BYTES = 4096;  // Get only; Set takes CDW12 to CDW15
inline constexpr UINT32 NVME_FEATURE_TIMESTAMP_BYTES = 8;
inline constexpr UINT32 NVME_FEATURE_PREDICTABLE_LATENCY_BYTES = 512;
inline constexpr UINT32 NVME_FEATURE_HOST_BEHAVIOR_BYTES = 512;
inline constexpr UINT32 NVME_FEATURE_HOST_ID_BYTES = 8;            // 16 with EXHID
inline constexpr UINT32 NVME_FEATURE_HOST_ID_EXTENDED_BYTES = 16;
inline constexpr UINT32 NVME_FEATURE_HOST_METADATA_BYTES = 4096;   // each of 7Dh, 7Eh and 7Fh
inline constexpr UINT32 NVME_FEATURE_HOST_ID_EXHID = 1u << 0;      // CDW11 bit 0

static_assert(NvmeGetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, NVME_FEATURES_SEL_SUPPORTED) ==
              0x00000380);
static_assert(NvmeSetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, true) == 0x80000080);

// Number of Queues (CDW11 of Set Features, DW0 of its completion): NSQR in
// bits 15:0, NCQR in bits 31:16, both zero-based.
constexpr UINT32 NvmeNumberOfQueuesBuild(UINT16 SubmissionQueues, UINT16 CompletionQueues) {
  return (UINT32{CompletionQueues} << 16) | SubmissionQueues;
}
constexpr UINT16 NvmeNumberOfQueuesNsqr(UINT32 Value) { return static_cast<UINT16>(Value); }
constexpr UINT16 NvmeNumberOfQueuesNcqr(UINT32 Value) { return static_cast<UINT16>(Value >> 16); }

// Host Memory Buffer (Set Features CDW11): Enable Host Memory in bit 0,
// Memory Return in bit 1.
inline constexpr UINT32 NVME_HMB_EHM = 1u << 0;
inline constexpr UINT32 NVME_HMB_MR = 1u << 1;

// ---- Log page identifiers (Get Log Page CDW10 bits 7:0) ---------------------

inline constexpr UINT8 NVME_LOG_ERROR_INFORMATION = 0x01;
inline constexpr UINT8 NVME_LOG_SMART_HEALTH = 0x02;
inline constexpr UINT8 NVME_LOG_FIRMWARE_SLOT = 0x03;
inline constexpr UINT8 NVME_LOG_CHANGED_NAMESPACES = 0x04;
inline constexpr UINT8 NVME_LOG_COMMAND_EFFECTS = 0x05;
inline constexpr UINT8 NVME_LOG_DEVICE_SELF_TEST = 0x06;
inline constexpr UINT8 NVME_LOG_SANITIZE_STATUS = 0x81;
