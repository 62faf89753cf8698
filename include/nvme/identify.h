// Identify data structures: CNS values, byte offsets of the Identify
// Controller and Identify Namespace fields this system reads or fills, their
// bit meanings, and little-endian readers and writers over a byte buffer.
// Each structure is 4096 bytes.
#pragma once

#include "efi/types.h"

inline constexpr UINT32 NVME_IDENTIFY_DATA_SIZE = 4096;

// ---- CNS (Identify CDW10 bits 7:0) ------------------------------------------

inline constexpr UINT8 NVME_CNS_NAMESPACE = 0x00;            // Identify Namespace
inline constexpr UINT8 NVME_CNS_CONTROLLER = 0x01;           // Identify Controller
inline constexpr UINT8 NVME_CNS_ACTIVE_NAMESPACES = 0x02;    // active NSID list
inline constexpr UINT8 NVME_CNS_NAMESPACE_DESCRIPTORS = 0x03;

// The active namespace list holds up to 1024 32-bit NSIDs.
inline constexpr UINT32 NVME_ACTIVE_NAMESPACE_LIST_ENTRIES = 1024;

// ---- Little-endian field access ---------------------------------------------

constexpr UINT8 NvmeRead8(const UINT8 *Buffer, UINTN Offset) { return Buffer[Offset]; }
constexpr UINT16 NvmeRead16(const UINT8 *Buffer, UINTN Offset) {
  return static_cast<UINT16>(Buffer[Offset] | (UINT32{Buffer[Offset + 1]} << 8));
}
constexpr UINT32 NvmeRead32(const UINT8 *Buffer, UINTN Offset) {
  return UINT32{Buffer[Offset]} | (UINT32{Buffer[Offset + 1]} << 8) |
         (UINT32{Buffer[Offset + 2]} << 16) | (UINT32{Buffer[Offset + 3]} << 24);
}
constexpr UINT64 NvmeRead64(const UINT8 *Buffer, UINTN Offset) {
  return UINT64{NvmeRead32(Buffer, Offset)} | (UINT64{NvmeRead32(Buffer, Offset + 4)} << 32);
}

constexpr void NvmeWrite8(UINT8 *Buffer, UINTN Offset, UINT8 Value) { Buffer[Offset] = Value; }
constexpr void NvmeWrite16(UINT8 *Buffer, UINTN Offset, UINT16 Value) {
  Buffer[Offset] = static_cast<UINT8>(Value);
  Buffer[Offset + 1] = static_cast<UINT8>(Value >> 8);
}
constexpr void NvmeWrite32(UINT8 *Buffer, UINTN Offset, UINT32 Value) {
  for (UINTN i = 0; i < 4; ++i) Buffer[Offset + i] = static_cast<UINT8>(Value >> (8 * i));
}
constexpr void NvmeWrite64(UINT8 *Buffer, UINTN Offset, UINT64 Value) {
  for (UINTN i = 0; i < 8; ++i) Buffer[Offset + i] = static_cast<UINT8>(Value >> (8 * i));
}

// ---- Identify Controller ----------------------------------------------------

inline constexpr UINTN NVME_IDCTRL_VID = 0;         // 2: PCI vendor ID
inline constexpr UINTN NVME_IDCTRL_SSVID = 2;       // 2: PCI subsystem vendor ID
inline constexpr UINTN NVME_IDCTRL_SN = 4;          // 20: serial number, ASCII, space padded
inline constexpr UINTN NVME_IDCTRL_SN_LENGTH = 20;
inline constexpr UINTN NVME_IDCTRL_MN = 24;         // 40: model number, ASCII, space padded
inline constexpr UINTN NVME_IDCTRL_MN_LENGTH = 40;
inline constexpr UINTN NVME_IDCTRL_FR = 64;         // 8: firmware revision, ASCII
inline constexpr UINTN NVME_IDCTRL_FR_LENGTH = 8;
inline constexpr UINTN NVME_IDCTRL_RAB = 72;        // 1: recommended arbitration burst
inline constexpr UINTN NVME_IDCTRL_IEEE = 73;       // 3: IEEE OUI identifier
inline constexpr UINTN NVME_IDCTRL_CMIC = 76;       // 1: multi-path I/O and sharing
inline constexpr UINTN NVME_IDCTRL_MDTS = 77;       // 1: maximum data transfer size, log2 of min pages; 0 = no limit
inline constexpr UINTN NVME_IDCTRL_CNTLID = 78;     // 2: controller ID
inline constexpr UINTN NVME_IDCTRL_VER = 80;        // 4: version, as the VS register
inline constexpr UINTN NVME_IDCTRL_RTD3R = 84;      // 4: RTD3 resume latency, microseconds
inline constexpr UINTN NVME_IDCTRL_RTD3E = 88;      // 4: RTD3 entry latency, microseconds
inline constexpr UINTN NVME_IDCTRL_OAES = 92;       // 4: optional asynchronous events
inline constexpr UINTN NVME_IDCTRL_CTRATT = 96;     // 4: controller attributes
inline constexpr UINTN NVME_IDCTRL_OACS = 256;      // 2: optional admin command support
inline constexpr UINTN NVME_IDCTRL_ACL = 258;       // 1: abort command limit, zero-based
inline constexpr UINTN NVME_IDCTRL_AERL = 259;      // 1: async event request limit, zero-based
inline constexpr UINTN NVME_IDCTRL_FRMW = 260;      // 1: firmware updates
inline constexpr UINTN NVME_IDCTRL_LPA = 261;       // 1: log page attributes
inline constexpr UINTN NVME_IDCTRL_ELPE = 262;      // 1: error log page entries, zero-based
inline constexpr UINTN NVME_IDCTRL_NPSS = 263;      // 1: number of power states, zero-based
inline constexpr UINTN NVME_IDCTRL_AVSCC = 264;     // 1: admin vendor specific command configuration
inline constexpr UINTN NVME_IDCTRL_WCTEMP = 266;    // 2: warning composite temperature, kelvin
inline constexpr UINTN NVME_IDCTRL_CCTEMP = 268;    // 2: critical composite temperature, kelvin
inline constexpr UINTN NVME_IDCTRL_HMPRE = 272;     // 4: host memory buffer preferred size, 4 KiB units
inline constexpr UINTN NVME_IDCTRL_HMMIN = 276;     // 4: host memory buffer minimum size, 4 KiB units
inline constexpr UINTN NVME_IDCTRL_TNVMCAP = 280;   // 16: total NVM capacity, bytes
inline constexpr UINTN NVME_IDCTRL_UNVMCAP = 296;   // 16: unallocated NVM capacity, bytes
inline constexpr UINTN NVME_IDCTRL_SANICAP = 328;   // 4: sanitize capabilities
inline constexpr UINTN NVME_IDCTRL_SQES = 512;      // 1: submission entry size, log2: 3:0 required, 7:4 maximum
inline constexpr UINTN NVME_IDCTRL_CQES = 513;      // 1: completion entry size, log2: 3:0 required, 7:4 maximum
inline constexpr UINTN NVME_IDCTRL_MAXCMD = 514;    // 2: maximum outstanding commands
inline constexpr UINTN NVME_IDCTRL_NN = 516;        // 4: number of namespaces
inline constexpr UINTN NVME_IDCTRL_ONCS = 520;      // 2: optional NVM command support
inline constexpr UINTN NVME_IDCTRL_FUSES = 522;     // 2: fused operation support
inline constexpr UINTN NVME_IDCTRL_FNA = 524;       // 1: format NVM attributes
inline constexpr UINTN NVME_IDCTRL_VWC = 525;       // 1: volatile write cache
inline constexpr UINTN NVME_IDCTRL_AWUN = 526;      // 2: atomic write unit normal
inline constexpr UINTN NVME_IDCTRL_AWUPF = 528;     // 2: atomic write unit power fail
inline constexpr UINTN NVME_IDCTRL_NVSCC = 530;     // 1: NVM (I/O) vendor specific command configuration
inline constexpr UINTN NVME_IDCTRL_SUBNQN = 768;    // 256: NVM subsystem NVMe qualified name
inline constexpr UINTN NVME_IDCTRL_SUBNQN_LENGTH = 256;

// OACS bits.
inline constexpr UINT16 NVME_OACS_SECURITY = 1u << 0;          // Security Send and Receive
inline constexpr UINT16 NVME_OACS_FORMAT = 1u << 1;            // Format NVM
inline constexpr UINT16 NVME_OACS_FIRMWARE = 1u << 2;          // Firmware Commit and Image Download
inline constexpr UINT16 NVME_OACS_NS_MANAGEMENT = 1u << 3;     // Namespace Management and Attachment
inline constexpr UINT16 NVME_OACS_SELF_TEST = 1u << 4;         // Device Self-test
inline constexpr UINT16 NVME_OACS_DIRECTIVES = 1u << 5;        // Directive Send and Receive
inline constexpr UINT16 NVME_OACS_NVME_MI = 1u << 6;           // NVMe-MI Send and Receive
inline constexpr UINT16 NVME_OACS_VIRTUALIZATION = 1u << 7;    // Virtualization Management
inline constexpr UINT16 NVME_OACS_DOORBELL_BUFFER = 1u << 8;   // Doorbell Buffer Config

// ONCS bits.
inline constexpr UINT16 NVME_ONCS_COMPARE = 1u << 0;
inline constexpr UINT16 NVME_ONCS_WRITE_UNCORRECTABLE = 1u << 1;
inline constexpr UINT16 NVME_ONCS_DATASET_MANAGEMENT = 1u << 2;
inline constexpr UINT16 NVME_ONCS_WRITE_ZEROES = 1u << 3;
inline constexpr UINT16 NVME_ONCS_SAVE_SELECT = 1u << 4;       // Save in Set Features, Select in Get Features
inline constexpr UINT16 NVME_ONCS_RESERVATIONS = 1u << 5;
inline constexpr UINT16 NVME_ONCS_TIMESTAMP = 1u << 6;
inline constexpr UINT16 NVME_ONCS_VERIFY = 1u << 7;

// SANICAP bits.
inline constexpr UINT32 NVME_SANICAP_CRYPTO_ERASE = 1u << 0;
inline constexpr UINT32 NVME_SANICAP_BLOCK_ERASE = 1u << 1;
inline constexpr UINT32 NVME_SANICAP_OVERWRITE = 1u << 2;

// FNA bits.
inline constexpr UINT8 NVME_FNA_FORMAT_ALL = 1u << 0;  // a format of any namespace formats all of them

// AVSCC and NVSCC value: the vendor specific commands of that queue use the
// standard command format (CDW10 the data dwords, CDW11 the metadata dwords).
inline constexpr UINT8 NVME_NVSCC_STANDARD_FORMAT = 1;

// ---- Identify Namespace -----------------------------------------------------

inline constexpr UINTN NVME_IDNS_NSZE = 0;          // 8: namespace size, blocks
inline constexpr UINTN NVME_IDNS_NCAP = 8;          // 8: namespace capacity, blocks
inline constexpr UINTN NVME_IDNS_NUSE = 16;         // 8: namespace utilization, blocks
inline constexpr UINTN NVME_IDNS_NSFEAT = 24;       // 1: namespace features
inline constexpr UINTN NVME_IDNS_NLBAF = 25;        // 1: number of LBA formats, zero-based
inline constexpr UINTN NVME_IDNS_FLBAS = 26;        // 1: formatted LBA size
inline constexpr UINTN NVME_IDNS_MC = 27;           // 1: metadata capabilities
inline constexpr UINTN NVME_IDNS_DPC = 28;          // 1: end-to-end protection capabilities
inline constexpr UINTN NVME_IDNS_DPS = 29;          // 1: end-to-end protection type settings
inline constexpr UINTN NVME_IDNS_NMIC = 30;         // 1: multi-path I/O and sharing
inline constexpr UINTN NVME_IDNS_RESCAP = 31;       // 1: reservation capabilities
inline constexpr UINTN NVME_IDNS_NGUID = 104;       // 16: namespace globally unique identifier
inline constexpr UINTN NVME_IDNS_EUI64 = 120;       // 8: IEEE extended unique identifier
inline constexpr UINTN NVME_IDNS_LBAF = 128;        // LBA format table
inline constexpr UINTN NVME_IDNS_LBAF_ENTRY_SIZE = 4;
inline constexpr UINTN NVME_IDNS_LBAF_MAX_ENTRIES = 64;  // bytes 128 to 383
// Within one LBA format entry.
inline constexpr UINTN NVME_LBAF_MS = 0;     // 2: metadata bytes per block
inline constexpr UINTN NVME_LBAF_LBADS = 2;  // 1: log2 of the data size per block
inline constexpr UINTN NVME_LBAF_RP = 3;     // 1: relative performance, bits 1:0

// FLBAS: bits 3:0 are the low four bits of the index of the LBA format in
// use; bit 4 set means the metadata is transferred at the end of each data
// block (extended LBA) rather than in a separate buffer; bits 6:5 are the
// two high bits of the index on a namespace with more than 16 formats
// (NLBAF, zero-based, of 16 or more) and are ignored otherwise.
inline constexpr UINT8 NVME_FLBAS_FORMAT_MASK = 0x0F;
inline constexpr UINT8 NVME_FLBAS_EXTENDED = 1u << 4;
inline constexpr UINT8 NVME_FLBAS_FORMAT_HIGH_MASK = 0x60;
inline constexpr UINT8 NVME_FLBAS_FORMAT_HIGH_SHIFT = 1;  // bits 6:5 to index bits 5:4
// The smallest NLBAF (zero-based) at which FLBAS bits 6:5 belong to the index.
inline constexpr UINT8 NVME_NLBAF_LARGE_TABLE = 16;

// The index of the LBA format in use, from FLBAS and the namespace's NLBAF.
constexpr UINT8 NvmeFlbasFormatIndex(UINT8 Flbas, UINT8 Nlbaf) {
  const UINT8 Low = Flbas & NVME_FLBAS_FORMAT_MASK;
  if (Nlbaf < NVME_NLBAF_LARGE_TABLE) return Low;
  return static_cast<UINT8>(Low | ((Flbas & NVME_FLBAS_FORMAT_HIGH_MASK) >> NVME_FLBAS_FORMAT_HIGH_SHIFT));
}
// The same decoding for a reader that has no NLBAF at hand: bits 6:5 are
// taken as part of the index, which is right for every table of more than
// 16 formats and for smaller tables whose FLBAS keeps those bits zero.
// Prefer the two-argument form.
constexpr UINT8 NvmeFlbasFormatIndex(UINT8 Flbas) {
  return NvmeFlbasFormatIndex(Flbas, static_cast<UINT8>(NVME_IDNS_LBAF_MAX_ENTRIES - 1));
}
constexpr bool NvmeFlbasIsExtended(UINT8 Flbas) { return (Flbas & NVME_FLBAS_EXTENDED) != 0; }
// FLBAS for format Index (below NVME_IDNS_LBAF_MAX_ENTRIES), as a controller
// reports it.
constexpr UINT8 NvmeFlbasEncode(UINT8 Index, bool Extended) {
  return static_cast<UINT8>((Index & NVME_FLBAS_FORMAT_MASK) |
                            ((Index << NVME_FLBAS_FORMAT_HIGH_SHIFT) & NVME_FLBAS_FORMAT_HIGH_MASK) |
                            (Extended ? NVME_FLBAS_EXTENDED : 0));
}

// MC bits.
inline constexpr UINT8 NVME_MC_EXTENDED = 1u << 0;
inline constexpr UINT8 NVME_MC_SEPARATE = 1u << 1;

// DPC bits.
inline constexpr UINT8 NVME_DPC_TYPE1 = 1u << 0;
inline constexpr UINT8 NVME_DPC_TYPE2 = 1u << 1;
inline constexpr UINT8 NVME_DPC_TYPE3 = 1u << 2;
inline constexpr UINT8 NVME_DPC_FIRST_BYTES = 1u << 3;
inline constexpr UINT8 NVME_DPC_LAST_BYTES = 1u << 4;

// DPS: bits 2:0 the protection information type (0 = protection disabled),
// bit 3 set when protection information is the first eight metadata bytes.
inline constexpr UINT8 NVME_DPS_TYPE_MASK = 0x07;
inline constexpr UINT8 NVME_DPS_FIRST_BYTES = 1u << 3;
constexpr UINT8 NvmeDpsType(UINT8 Dps) { return Dps & NVME_DPS_TYPE_MASK; }
constexpr bool NvmeDpsProtectionEnabled(UINT8 Dps) { return NvmeDpsType(Dps) != 0; }

// Offset of LBA format entry Index within Identify Namespace.
constexpr UINTN NvmeLbafOffset(UINTN Index) {
  return NVME_IDNS_LBAF + Index * NVME_IDNS_LBAF_ENTRY_SIZE;
}
// Fields of LBA format entry Index of an Identify Namespace buffer. Index must
// be below NVME_IDNS_LBAF_MAX_ENTRIES.
constexpr UINT16 NvmeLbafMetadataSize(const UINT8 *IdentifyNamespace, UINTN Index) {
  return NvmeRead16(IdentifyNamespace, NvmeLbafOffset(Index) + NVME_LBAF_MS);
}
constexpr UINT8 NvmeLbafDataSizeLog2(const UINT8 *IdentifyNamespace, UINTN Index) {
  return NvmeRead8(IdentifyNamespace, NvmeLbafOffset(Index) + NVME_LBAF_LBADS);
}
constexpr UINT8 NvmeLbafRelativePerformance(const UINT8 *IdentifyNamespace, UINTN Index) {
  return NvmeRead8(IdentifyNamespace, NvmeLbafOffset(Index) + NVME_LBAF_RP) & 0x3u;
}

static_assert(NvmeLbafOffset(NVME_IDNS_LBAF_MAX_ENTRIES) == 384);
static_assert(NvmeFlbasFormatIndex(NvmeFlbasEncode(63, true), 63) == 63);
static_assert(NvmeFlbasFormatIndex(NvmeFlbasEncode(17, false), 15) == 1);
