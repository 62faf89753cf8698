// Zero, fill and overlap-safe copy, eight bytes at a time.
//
// Each routine moves single bytes until the destination is 8-byte aligned,
// then whole words, then the remaining bytes. Words are loaded and stored
// through a type that may alias anything and, for the source, needs no
// alignment, so neither a misaligned source nor the caller's element type
// makes the access undefined. A word is loaded whole before it is stored,
// which keeps an overlapping copy correct in the direction it walks.
//
// Under clang the loops are kept out of the compiler's reach as library
// calls: the image supplies its own memset and memcpy, and those may well be
// built on these routines, so these must never turn into calls to them.
#include "nvmebus/memory.h"

#include <stdint.h>

#if defined(__clang__)
#define NVME_NO_LIBRARY_CALLS __attribute__((no_builtin))
#else
#define NVME_NO_LIBRARY_CALLS
#endif

namespace {

// A word store to an aligned destination and a word load from any address.
typedef uint64_t __attribute__((may_alias)) AlignedWord;
typedef uint64_t __attribute__((may_alias, aligned(1))) UnalignedWord;

constexpr UINTN kWordBytes = sizeof(uint64_t);
// Below this length the alignment steps cost more than they save.
constexpr UINTN kWordThreshold = 2 * kWordBytes;

// Bytes to move one at a time before `address` is word aligned.
inline UINTN BytesToAlignment(uintptr_t address) {
  return static_cast<UINTN>((kWordBytes - (address & (kWordBytes - 1))) & (kWordBytes - 1));
}

NVME_NO_LIBRARY_CALLS void CopyForward(UINT8 *to, const UINT8 *from, UINTN length) {
  if (length >= kWordThreshold) {
    UINTN head = BytesToAlignment(reinterpret_cast<uintptr_t>(to));
    length -= head;
    while (head-- != 0) *to++ = *from++;
    for (; length >= kWordBytes; length -= kWordBytes) {
      const uint64_t word = *reinterpret_cast<const UnalignedWord *>(from);
      *reinterpret_cast<AlignedWord *>(to) = word;
      to += kWordBytes;
      from += kWordBytes;
    }
  }
  while (length-- != 0) *to++ = *from++;
}

// Copies from the last byte down; `to` and `from` point one past the ends.
NVME_NO_LIBRARY_CALLS void CopyBackward(UINT8 *to, const UINT8 *from, UINTN length) {
  if (length >= kWordThreshold) {
    UINTN tail = reinterpret_cast<uintptr_t>(to) & (kWordBytes - 1);
    length -= tail;
    while (tail-- != 0) *--to = *--from;
    for (; length >= kWordBytes; length -= kWordBytes) {
      to -= kWordBytes;
      from -= kWordBytes;
      const uint64_t word = *reinterpret_cast<const UnalignedWord *>(from);
      *reinterpret_cast<AlignedWord *>(to) = word;
    }
  }
  while (length-- != 0) *--to = *--from;
}

}  // namespace

NVME_NO_LIBRARY_CALLS VOID *NvmeSetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *to = static_cast<UINT8 *>(Buffer);
  if (Length >= kWordThreshold) {
    UINTN head = BytesToAlignment(reinterpret_cast<uintptr_t>(to));
    Length -= head;
    while (head-- != 0) *to++ = Value;
    const uint64_t word = uint64_t{Value} * 0x0101010101010101ull;
    for (; Length >= kWordBytes; Length -= kWordBytes) {
      *reinterpret_cast<AlignedWord *>(to) = word;
      to += kWordBytes;
    }
  }
  while (Length-- != 0) *to++ = Value;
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
    CopyBackward(to + Length, from + Length, Length);
  } else {
    CopyForward(to, from, Length);
  }
  return Destination;
}
