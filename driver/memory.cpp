// Zero, fill and overlap-safe copy, as plain byte loops.
//
// Under clang the loops are kept out of the compiler's reach as library
// calls: the image supplies its own memset and memcpy, and those may well be
// built on these routines, so these must never turn into calls to them.
#include "nvmebus/memory.h"

#if defined(__clang__)
#define NVME_NO_LIBRARY_CALLS __attribute__((no_builtin))
#else
#define NVME_NO_LIBRARY_CALLS
#endif

NVME_NO_LIBRARY_CALLS VOID *NvmeSetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) bytes[i] = Value;
  return Buffer;
}

NVME_NO_LIBRARY_CALLS VOID *NvmeZeroMem(VOID *Buffer, UINTN Length) {
  return NvmeSetMem(Buffer, Length, 0);
}

NVME_NO_LIBRARY_CALLS VOID *NvmeCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *to = static_cast<UINT8 *>(Destination);
  const auto *from = static_cast<const UINT8 *>(Source);
  const auto toAddress = reinterpret_cast<uintptr_t>(to);
  const auto fromAddress = reinterpret_cast<uintptr_t>(from);
  if (Length == 0 || toAddress == fromAddress) return Destination;
  // Destination inside (Source, Source + Length): a forward copy would
  // overwrite source bytes before they are read.
  if (toAddress > fromAddress && toAddress - fromAddress < Length) {
    for (UINTN i = Length; i > 0; --i) to[i - 1] = from[i - 1];
  } else {
    for (UINTN i = 0; i < Length; ++i) to[i] = from[i];
  }
  return Destination;
}
