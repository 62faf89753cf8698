// NVM Express controller registers: offsets into BAR0 and the field
// decoders and encoders of CAP, VS, CC, CSTS and AQA, plus the doorbell
// addresses. Every register is little-endian; 64-bit registers are read and
// written by the driver as two 32-bit halves, low half at the lower offset.
#pragma once

#include "efi/types.h"

// ---- Register offsets -------------------------------------------------------

inline constexpr UINT32 NVME_REG_CAP = 0x00;     // Controller Capabilities, 64-bit
inline constexpr UINT32 NVME_REG_CAP_HI = 0x04;  // its high half
inline constexpr UINT32 NVME_REG_VS = 0x08;      // Version
inline constexpr UINT32 NVME_REG_INTMS = 0x0C;   // Interrupt Mask Set
inline constexpr UINT32 NVME_REG_INTMC = 0x10;   // Interrupt Mask Clear
inline constexpr UINT32 NVME_REG_CC = 0x14;      // Controller Configuration
inline constexpr UINT32 NVME_REG_CSTS = 0x1C;    // Controller Status
inline constexpr UINT32 NVME_REG_NSSR = 0x20;    // NVM Subsystem Reset
inline constexpr UINT32 NVME_REG_AQA = 0x24;     // Admin Queue Attributes
inline constexpr UINT32 NVME_REG_ASQ = 0x28;     // Admin SQ Base Address, 64-bit
inline constexpr UINT32 NVME_REG_ASQ_HI = 0x2C;
inline constexpr UINT32 NVME_REG_ACQ = 0x30;     // Admin CQ Base Address, 64-bit
inline constexpr UINT32 NVME_REG_ACQ_HI = 0x34;
inline constexpr UINT32 NVME_REG_CMBLOC = 0x38;  // Controller Memory Buffer Location
inline constexpr UINT32 NVME_REG_CMBSZ = 0x3C;   // Controller Memory Buffer Size
inline constexpr UINT32 NVME_REG_DOORBELL_BASE = 0x1000;

// Writing this value ("NVMe" in ASCII) to NSSR starts an NVM subsystem reset.
inline constexpr UINT32 NVME_NSSR_RESET_VALUE = 0x4E564D65;

// ---- Generic bit-field helper -----------------------------------------------

// Bits High:Low of Value, shifted down to bit 0.
constexpr UINT64 NvmeBits(UINT64 Value, unsigned High, unsigned Low) {
  const unsigned width = High - Low + 1;
  const UINT64 mask = width >= 64 ? ~UINT64{0} : ((UINT64{1} << width) - 1);
  return (Value >> Low) & mask;
}

// ---- CAP: Controller Capabilities -------------------------------------------

inline constexpr UINT64 NVME_CAP_MQES_MASK = 0xFFFFULL;            // 15:0
inline constexpr UINT64 NVME_CAP_CQR = 1ULL << 16;                 // 16
inline constexpr UINT64 NVME_CAP_AMS_MASK = 0x3ULL << 17;          // 18:17
inline constexpr UINT64 NVME_CAP_TO_MASK = 0xFFULL << 24;          // 31:24
inline constexpr UINT64 NVME_CAP_DSTRD_MASK = 0xFULL << 32;        // 35:32
inline constexpr UINT64 NVME_CAP_NSSRS = 1ULL << 36;               // 36
inline constexpr UINT64 NVME_CAP_CSS_MASK = 0xFFULL << 37;         // 44:37
inline constexpr UINT64 NVME_CAP_BPS = 1ULL << 45;                 // 45
inline constexpr UINT64 NVME_CAP_MPSMIN_MASK = 0xFULL << 48;       // 51:48
inline constexpr UINT64 NVME_CAP_MPSMAX_MASK = 0xFULL << 52;       // 55:52
inline constexpr UINT64 NVME_CAP_PMRS = 1ULL << 56;                // 56
inline constexpr UINT64 NVME_CAP_CMBS = 1ULL << 57;                // 57

// CAP.CSS bits.
inline constexpr UINT8 NVME_CAP_CSS_NVM = 1u << 0;          // NVM command set
inline constexpr UINT8 NVME_CAP_CSS_IO_SETS = 1u << 6;      // I/O command sets
inline constexpr UINT8 NVME_CAP_CSS_ADMIN_ONLY = 1u << 7;   // no I/O command set

// CAP.AMS bits (beyond round robin, which every controller offers).
inline constexpr UINT8 NVME_CAP_AMS_WRR_URGENT = 1u << 0;
inline constexpr UINT8 NVME_CAP_AMS_VENDOR = 1u << 1;

// Maximum Queue Entries Supported, zero-based.
constexpr UINT16 NvmeCapMqes(UINT64 Cap) { return static_cast<UINT16>(NvmeBits(Cap, 15, 0)); }
// Contiguous Queues Required.
constexpr UINT8 NvmeCapCqr(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 16, 16)); }
// Arbitration Mechanism Supported.
constexpr UINT8 NvmeCapAms(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 18, 17)); }
// Timeout, in units of 500 ms.
constexpr UINT8 NvmeCapTo(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 31, 24)); }
// Doorbell Stride: doorbells are (4 << DSTRD) bytes apart.
constexpr UINT8 NvmeCapDstrd(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 35, 32)); }
// NVM Subsystem Reset Supported.
constexpr UINT8 NvmeCapNssrs(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 36, 36)); }
// Command Sets Supported, eight bits.
constexpr UINT8 NvmeCapCss(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 44, 37)); }
// Boot Partition Support.
constexpr UINT8 NvmeCapBps(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 45, 45)); }
// Memory Page Size Minimum: the page is 2^(12 + MPSMIN) bytes.
constexpr UINT8 NvmeCapMpsmin(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 51, 48)); }
// Memory Page Size Maximum: the page is 2^(12 + MPSMAX) bytes.
constexpr UINT8 NvmeCapMpsmax(UINT64 Cap) { return static_cast<UINT8>(NvmeBits(Cap, 55, 52)); }

// MQES + 1: the number of entries the largest queue may have (1 to 65536).
constexpr UINT32 NvmeCapMaxQueueEntries(UINT64 Cap) { return UINT32{NvmeCapMqes(Cap)} + 1; }
// Smallest and largest memory page size in bytes (4 KiB to 128 MiB).
constexpr UINT32 NvmeCapMinPageSize(UINT64 Cap) { return UINT32{1} << (12 + NvmeCapMpsmin(Cap)); }
constexpr UINT32 NvmeCapMaxPageSize(UINT64 Cap) { return UINT32{1} << (12 + NvmeCapMpsmax(Cap)); }

// Assembles a CAP value; used by controller models and tests.
constexpr UINT64 NvmeCapBuild(UINT16 Mqes, UINT8 Cqr, UINT8 Ams, UINT8 To, UINT8 Dstrd,
                              UINT8 Nssrs, UINT8 Css, UINT8 Mpsmin, UINT8 Mpsmax) {
  return UINT64{Mqes} | (UINT64{Cqr & 1u} << 16) | (UINT64{Ams & 3u} << 17) |
         (UINT64{To} << 24) | (UINT64{Dstrd & 0xFu} << 32) | (UINT64{Nssrs & 1u} << 36) |
         (UINT64{Css} << 37) | (UINT64{Mpsmin & 0xFu} << 48) | (UINT64{Mpsmax & 0xFu} << 52);
}

// ---- VS: Version ------------------------------------------------------------

constexpr UINT32 NvmeVersionBuild(UINT16 Major, UINT8 Minor, UINT8 Tertiary) {
  return (UINT32{Major} << 16) | (UINT32{Minor} << 8) | Tertiary;
}
constexpr UINT16 NvmeVersionMajor(UINT32 Vs) { return static_cast<UINT16>(Vs >> 16); }
constexpr UINT8 NvmeVersionMinor(UINT32 Vs) { return static_cast<UINT8>(Vs >> 8); }
constexpr UINT8 NvmeVersionTertiary(UINT32 Vs) { return static_cast<UINT8>(Vs); }

inline constexpr UINT32 NVME_VERSION_1_0_0 = NvmeVersionBuild(1, 0, 0);
inline constexpr UINT32 NVME_VERSION_1_1_0 = NvmeVersionBuild(1, 1, 0);
inline constexpr UINT32 NVME_VERSION_1_2_0 = NvmeVersionBuild(1, 2, 0);
inline constexpr UINT32 NVME_VERSION_1_2_1 = NvmeVersionBuild(1, 2, 1);
inline constexpr UINT32 NVME_VERSION_1_3_0 = NvmeVersionBuild(1, 3, 0);
inline constexpr UINT32 NVME_VERSION_1_4_0 = NvmeVersionBuild(1, 4, 0);

// ---- CC: Controller Configuration -------------------------------------------

inline constexpr UINT32 NVME_CC_EN = 1u << 0;                 // 0
inline constexpr UINT32 NVME_CC_CSS_SHIFT = 4;                // 6:4
inline constexpr UINT32 NVME_CC_CSS_MASK = 0x7u << 4;
inline constexpr UINT32 NVME_CC_MPS_SHIFT = 7;                // 10:7
inline constexpr UINT32 NVME_CC_MPS_MASK = 0xFu << 7;
inline constexpr UINT32 NVME_CC_AMS_SHIFT = 11;               // 13:11
inline constexpr UINT32 NVME_CC_AMS_MASK = 0x7u << 11;
inline constexpr UINT32 NVME_CC_SHN_SHIFT = 14;               // 15:14
inline constexpr UINT32 NVME_CC_SHN_MASK = 0x3u << 14;
inline constexpr UINT32 NVME_CC_IOSQES_SHIFT = 16;            // 19:16
inline constexpr UINT32 NVME_CC_IOSQES_MASK = 0xFu << 16;
inline constexpr UINT32 NVME_CC_IOCQES_SHIFT = 20;            // 23:20
inline constexpr UINT32 NVME_CC_IOCQES_MASK = 0xFu << 20;

// CC.CSS values.
inline constexpr UINT8 NVME_CC_CSS_NVM = 0;
inline constexpr UINT8 NVME_CC_CSS_ADMIN_ONLY = 7;
// CC.AMS values.
inline constexpr UINT8 NVME_CC_AMS_ROUND_ROBIN = 0;
inline constexpr UINT8 NVME_CC_AMS_WRR_URGENT = 1;
inline constexpr UINT8 NVME_CC_AMS_VENDOR = 7;
// CC.SHN values.
inline constexpr UINT8 NVME_CC_SHN_NONE = 0;
inline constexpr UINT8 NVME_CC_SHN_NORMAL = 1;
inline constexpr UINT8 NVME_CC_SHN_ABRUPT = 2;
// Queue entry sizes as log2 of the byte count: 64-byte submission entries,
// 16-byte completion entries.
inline constexpr UINT8 NVME_SQ_ENTRY_SIZE_LOG2 = 6;
inline constexpr UINT8 NVME_CQ_ENTRY_SIZE_LOG2 = 4;

constexpr UINT8 NvmeCcEn(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 0, 0)); }
constexpr UINT8 NvmeCcCss(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 6, 4)); }
// Memory Page Size: the page is 2^(12 + MPS) bytes.
constexpr UINT8 NvmeCcMps(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 10, 7)); }
constexpr UINT8 NvmeCcAms(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 13, 11)); }
constexpr UINT8 NvmeCcShn(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 15, 14)); }
constexpr UINT8 NvmeCcIosqes(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 19, 16)); }
constexpr UINT8 NvmeCcIocqes(UINT32 Cc) { return static_cast<UINT8>(NvmeBits(Cc, 23, 20)); }

constexpr UINT32 NvmeCcBuild(UINT8 En, UINT8 Css, UINT8 Mps, UINT8 Ams, UINT8 Shn, UINT8 Iosqes,
                             UINT8 Iocqes) {
  return (UINT32{En & 1u}) | (UINT32{Css & 7u} << NVME_CC_CSS_SHIFT) |
         (UINT32{Mps & 0xFu} << NVME_CC_MPS_SHIFT) | (UINT32{Ams & 7u} << NVME_CC_AMS_SHIFT) |
         (UINT32{Shn & 3u} << NVME_CC_SHN_SHIFT) | (UINT32{Iosqes & 0xFu} << NVME_CC_IOSQES_SHIFT) |
         (UINT32{Iocqes & 0xFu} << NVME_CC_IOCQES_SHIFT);
}

// CC with SHN replaced by the given shutdown notification.
constexpr UINT32 NvmeCcWithShn(UINT32 Cc, UINT8 Shn) {
  return (Cc & ~NVME_CC_SHN_MASK) | (UINT32{Shn & 3u} << NVME_CC_SHN_SHIFT);
}

// The configuration the driver programs while the controller is disabled:
// 16-byte completion entries, 64-byte submission entries, no shutdown
// notification, round robin, 4 KiB pages, NVM command set.
inline constexpr UINT32 NVME_CC_DRIVER_CONFIG =
    NvmeCcBuild(0, NVME_CC_CSS_NVM, 0, NVME_CC_AMS_ROUND_ROBIN, NVME_CC_SHN_NONE,
                NVME_SQ_ENTRY_SIZE_LOG2, NVME_CQ_ENTRY_SIZE_LOG2);
static_assert(NVME_CC_DRIVER_CONFIG == 0x00460000);

// ---- CSTS: Controller Status ------------------------------------------------

inline constexpr UINT32 NVME_CSTS_RDY = 1u << 0;              // 0
inline constexpr UINT32 NVME_CSTS_CFS = 1u << 1;              // 1
inline constexpr UINT32 NVME_CSTS_SHST_SHIFT = 2;             // 3:2
inline constexpr UINT32 NVME_CSTS_SHST_MASK = 0x3u << 2;
inline constexpr UINT32 NVME_CSTS_NSSRO = 1u << 4;            // 4
inline constexpr UINT32 NVME_CSTS_PP = 1u << 5;               // 5

// CSTS.SHST values.
inline constexpr UINT8 NVME_CSTS_SHST_NORMAL = 0;      // no shutdown requested
inline constexpr UINT8 NVME_CSTS_SHST_OCCURRING = 1;   // shutdown processing
inline constexpr UINT8 NVME_CSTS_SHST_COMPLETE = 2;    // shutdown processing complete

constexpr UINT8 NvmeCstsRdy(UINT32 Csts) { return static_cast<UINT8>(NvmeBits(Csts, 0, 0)); }
constexpr UINT8 NvmeCstsCfs(UINT32 Csts) { return static_cast<UINT8>(NvmeBits(Csts, 1, 1)); }
constexpr UINT8 NvmeCstsShst(UINT32 Csts) { return static_cast<UINT8>(NvmeBits(Csts, 3, 2)); }
constexpr UINT8 NvmeCstsNssro(UINT32 Csts) { return static_cast<UINT8>(NvmeBits(Csts, 4, 4)); }
constexpr UINT8 NvmeCstsPp(UINT32 Csts) { return static_cast<UINT8>(NvmeBits(Csts, 5, 5)); }

// ---- AQA: Admin Queue Attributes --------------------------------------------

// Both sizes are zero-based (the index of the last slot), 12 bits each.
constexpr UINT32 NvmeAqaBuild(UINT16 AdminSqSize, UINT16 AdminCqSize) {
  return (UINT32{AdminCqSize & 0xFFFu} << 16) | (AdminSqSize & 0xFFFu);
}
constexpr UINT16 NvmeAqaAsqs(UINT32 Aqa) { return static_cast<UINT16>(NvmeBits(Aqa, 11, 0)); }
constexpr UINT16 NvmeAqaAcqs(UINT32 Aqa) { return static_cast<UINT16>(NvmeBits(Aqa, 27, 16)); }

// ---- Doorbells --------------------------------------------------------------

// Spacing of the doorbells in bytes for a CAP.DSTRD value.
constexpr UINT64 NvmeDoorbellStrideBytes(UINT8 Dstrd) { return UINT64{4} << Dstrd; }

// Submission queue tail doorbell of queue QueueId.
// Two doorbells per queue, each (4 << DSTRD) bytes: queue QueueId's pair
// starts QueueId << (DSTRD + 3) bytes past the base.
constexpr UINT64 NvmeSqTailDoorbell(UINT16 QueueId, UINT8 Dstrd) {
  return NVME_REG_DOORBELL_BASE + (UINT64{QueueId} << (Dstrd + 3));
}
// Completion queue head doorbell of queue QueueId.
constexpr UINT64 NvmeCqHeadDoorbell(UINT16 QueueId, UINT8 Dstrd) {
  return NvmeSqTailDoorbell(QueueId, Dstrd) + NvmeDoorbellStrideBytes(Dstrd);
}

static_assert(NvmeSqTailDoorbell(0, 0) == 0x1000);
static_assert(NvmeCqHeadDoorbell(0, 0) == 0x1004);
static_assert(NvmeSqTailDoorbell(1, 1) == 0x1010);
static_assert(NvmeCqHeadDoorbell(1, 1) == 0x1018);
