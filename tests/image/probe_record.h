// The record a test shares with the probe image (images/probe.cpp). The
// test lists it in the system table's configuration table under
// kProbeGuid; the probe's entry point finds it there, runs the memory
// operations it lists on its buffer and writes back what it saw.
#pragma once

#include "efi/system_table.h"

inline constexpr EFI_GUID kProbeGuid = {0x6b1c2f0e, 0x4d7a, 0x4e55, {0x9a, 0x31, 0x0c, 0x5e, 0x77, 0x12, 0xd4, 0x08}};

enum ProbeOpKind : UINT32 { kProbeCopy = 1, kProbeMove = 2, kProbeFill = 3, kProbeCompare = 4 };

// One call of memcpy / memmove / memset / memcmp on Buffer: Destination
// and Source are offsets into it, Value is the fill byte.
struct ProbeOp {
  UINT32 Kind;
  UINT32 Destination;
  UINT32 Source;
  UINT32 Length;
  UINT32 Value;
};
static_assert(sizeof(ProbeOp) == 20);

inline constexpr UINT32 kProbeMaxOps = 8;
inline constexpr UINT32 kProbeBufferSize = 256;

struct ProbeRecord {
  // Filled by the test.
  UINT64(EFIAPI *Callback)(UINT64 Value) noexcept;
  UINT32 OpCount;
  ProbeOp Ops[kProbeMaxOps];
  UINT8 Buffer[kProbeBufferSize];
  // Filled by the probe.
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  UINT64 Calls;             // the probe's own call counter after this call
  UINT64 CounterAddress;    // address of that counter, taken in code
  UINT64 CounterPointer;    // a pointer to it stored in initialised data (relocated)
  UINT64 EntryAddress;      // address of the entry point, taken in code
  UINT64 EntryPointer;      // a pointer to it stored in initialised data (relocated)
  UINT64 CallbackResult;    // what Callback returned for Calls
  INT32 CompareResults[kProbeMaxOps];
};
