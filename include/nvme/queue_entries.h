// The two queue entry layouts every NVM Express command travels in: the
// 64-byte submission queue entry and the 16-byte completion queue entry,
// little-endian, with the decoders of the completion status field.
#pragma once

#include <stddef.h>

#include "efi/types.h"

// ---- Submission queue entry -------------------------------------------------

struct NVME_SQ_ENTRY {
  UINT8 Opcode;   // CDW0 7:0
  UINT8 Flags;    // CDW0 15:8: FUSE in bits 1:0, PSDT in bits 7:6
  UINT16 Cid;     // CDW0 31:16, command identifier
  UINT32 Nsid;    // namespace identifier
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT64 Mptr;    // metadata pointer
  UINT64 Prp1;    // data pointer, first PRP entry
  UINT64 Prp2;    // data pointer, second PRP entry or PRP list address
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(sizeof(NVME_SQ_ENTRY) == 64);
static_assert(offsetof(NVME_SQ_ENTRY, Opcode) == 0);
static_assert(offsetof(NVME_SQ_ENTRY, Flags) == 1);
static_assert(offsetof(NVME_SQ_ENTRY, Cid) == 2);
static_assert(offsetof(NVME_SQ_ENTRY, Nsid) == 4);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw2) == 8);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw3) == 12);
static_assert(offsetof(NVME_SQ_ENTRY, Mptr) == 16);
static_assert(offsetof(NVME_SQ_ENTRY, Prp1) == 24);
static_assert(offsetof(NVME_SQ_ENTRY, Prp2) == 32);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw10) == 40);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw11) == 44);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw12) == 48);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw13) == 52);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw14) == 56);
static_assert(offsetof(NVME_SQ_ENTRY, Cdw15) == 60);

// Flags byte (CDW0 bits 15:8).
inline constexpr UINT8 NVME_SQ_FLAGS_FUSE_MASK = 0x03;   // CDW0 9:8
inline constexpr UINT8 NVME_SQ_FLAGS_PSDT_MASK = 0xC0;   // CDW0 15:14
inline constexpr UINT8 NVME_SQ_FLAGS_PSDT_SHIFT = 6;

// FUSE values.
inline constexpr UINT8 NVME_FUSE_NORMAL = 0;
inline constexpr UINT8 NVME_FUSE_FIRST = 1;
inline constexpr UINT8 NVME_FUSE_SECOND = 2;
// PSDT values.
inline constexpr UINT8 NVME_PSDT_PRP = 0;
inline constexpr UINT8 NVME_PSDT_SGL_BUFFER = 1;
inline constexpr UINT8 NVME_PSDT_SGL_SEGMENT = 2;

constexpr UINT8 NvmeSqFuse(UINT8 Flags) { return Flags & NVME_SQ_FLAGS_FUSE_MASK; }
constexpr UINT8 NvmeSqPsdt(UINT8 Flags) {
  return static_cast<UINT8>((Flags & NVME_SQ_FLAGS_PSDT_MASK) >> NVME_SQ_FLAGS_PSDT_SHIFT);
}
constexpr UINT8 NvmeSqFlagsBuild(UINT8 Fuse, UINT8 Psdt) {
  return static_cast<UINT8>((Fuse & NVME_SQ_FLAGS_FUSE_MASK) |
                            ((Psdt << NVME_SQ_FLAGS_PSDT_SHIFT) & NVME_SQ_FLAGS_PSDT_MASK));
}

// ---- Completion queue entry -------------------------------------------------

struct NVME_CQ_ENTRY {
  UINT32 Dw0;     // command specific
  UINT32 Dw1;     // command specific
  UINT16 Sqhd;    // submission queue head pointer
  UINT16 Sqid;    // submission queue identifier
  UINT16 Cid;     // command identifier
  UINT16 Status;  // phase tag and status field
};
static_assert(sizeof(NVME_CQ_ENTRY) == 16);
static_assert(offsetof(NVME_CQ_ENTRY, Dw0) == 0);
static_assert(offsetof(NVME_CQ_ENTRY, Dw1) == 4);
static_assert(offsetof(NVME_CQ_ENTRY, Sqhd) == 8);
static_assert(offsetof(NVME_CQ_ENTRY, Sqid) == 10);
static_assert(offsetof(NVME_CQ_ENTRY, Cid) == 12);
static_assert(offsetof(NVME_CQ_ENTRY, Status) == 14);

// Bits of the 16-bit status word at offset 14 (completion DW3 31:16).
inline constexpr UINT16 NVME_STATUS_PHASE = 1u << 0;            // 0
inline constexpr UINT16 NVME_STATUS_SC_SHIFT = 1;               // 8:1
inline constexpr UINT16 NVME_STATUS_SC_MASK = 0xFFu << 1;
inline constexpr UINT16 NVME_STATUS_SCT_SHIFT = 9;              // 11:9
inline constexpr UINT16 NVME_STATUS_SCT_MASK = 0x7u << 9;
inline constexpr UINT16 NVME_STATUS_CRD_SHIFT = 12;             // 13:12
inline constexpr UINT16 NVME_STATUS_CRD_MASK = 0x3u << 12;
inline constexpr UINT16 NVME_STATUS_MORE = 1u << 14;            // 14
inline constexpr UINT16 NVME_STATUS_DNR = 1u << 15;             // 15

// Phase tag.
constexpr UINT8 NvmeStatusPhase(UINT16 Status) { return static_cast<UINT8>(Status & 1u); }
// Status Code.
constexpr UINT8 NvmeStatusCode(UINT16 Status) {
  return static_cast<UINT8>((Status & NVME_STATUS_SC_MASK) >> NVME_STATUS_SC_SHIFT);
}
// Status Code Type.
constexpr UINT8 NvmeStatusCodeType(UINT16 Status) {
  return static_cast<UINT8>((Status & NVME_STATUS_SCT_MASK) >> NVME_STATUS_SCT_SHIFT);
}
// Command Retry Delay: which of the controller's retry delay times applies.
constexpr UINT8 NvmeStatusCrd(UINT16 Status) {
  return static_cast<UINT8>((Status & NVME_STATUS_CRD_MASK) >> NVME_STATUS_CRD_SHIFT);
}
// More: further status is available in the Error Information log.
constexpr UINT8 NvmeStatusMore(UINT16 Status) { return (Status & NVME_STATUS_MORE) ? 1 : 0; }
// Do Not Retry.
constexpr UINT8 NvmeStatusDnr(UINT16 Status) { return (Status & NVME_STATUS_DNR) ? 1 : 0; }

// True when the completion reports an error: a non-zero Status Code or Status
// Code Type. Phase tag, CRD, More and DNR do not make a completion an error.
constexpr bool NvmeStatusIsError(UINT16 Status) {
  return (Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) != 0;
}

// Assembles a status word; used by controller models and tests.
constexpr UINT16 NvmeStatusBuild(UINT8 Phase, UINT8 StatusCodeType, UINT8 StatusCode,
                                 UINT8 Crd = 0, UINT8 More = 0, UINT8 Dnr = 0) {
  return static_cast<UINT16>((Phase & 1u) | (UINT32{StatusCode} << NVME_STATUS_SC_SHIFT) |
                             (UINT32{StatusCodeType & 7u} << NVME_STATUS_SCT_SHIFT) |
                             (UINT32{Crd & 3u} << NVME_STATUS_CRD_SHIFT) |
                             ((More & 1u) ? NVME_STATUS_MORE : 0u) |
                             ((Dnr & 1u) ? NVME_STATUS_DNR : 0u));
}

// The same status word with the phase tag removed, as logs and traces show it.
constexpr UINT16 NvmeStatusWithoutPhase(UINT16 Status) {
  return static_cast<UINT16>(Status & ~NVME_STATUS_PHASE);
}
