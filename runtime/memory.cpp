// Zero, fill and overlap-safe copy, eight bytes at a time.
//
// Each routine moves blocks of four 8-byte words, then single words, then
// the remaining bytes. Words are loaded and stored through a type that may
// alias anything and needs no alignment, so neither a misaligned buffer nor
// the caller's element type makes the access undefined (x86-64 reads and
// writes unaligned words at full speed). Every block is loaded whole before
// any of it is stored, which keeps an overlapping copy correct in the
// direction it walks.
//
// Under clang the loops are kept out of the compiler's reach as library
// calls: the image supplies its own memset and memcpy, and those may well be
// built on these routines, so these must never turn into calls to them.
#include "nvmebus/memory.h"

#include <stdint.h>

// The loops stay as written: most calls move a 16- or 64-byte queue entry,
// for which the set-up of an unrolled or vectorised loop costs more than
// the loop.
#if defined(__clang__)
#define NVME_NO_LIBRARY_CALLS __attribute__((no_builtin))
#define NVME_PLAIN_LOOP _Pragma("clang loop unroll(disable) vectorize(disable)")
#else
#define NVME_NO_LIBRARY_CALLS
#define NVME_PLAIN_LOOP
#endif

namespace {

typedef uint64_t __attribute__((may_alias, aligned(1))) Word;

constexpr UINTN kWordBytes = sizeof(uint64_t);
constexpr UINTN kBlockBytes = 4 * kWordBytes;

inline uint64_t Load(const UINT8 *p) { return *reinterpret_cast<const Word *>(p); }
inline void Store(UINT8 *p, uint64_t w) { *reinterpret_cast<Word *>(p) = w; }

NVME_NO_LIBRARY_CALLS inline void CopyForward(UINT8 *to, const UINT8 *from, UINTN length) {
  UINTN i = 0;
  NVME_PLAIN_LOOP
  for (; length - i >= kBlockBytes; i += kBlockBytes) {
    const uint64_t w0 = Load(from + i), w1 = Load(from + i + 8), w2 = Load(from + i + 16), w3 = Load(from + i + 24);
    Store(to + i, w0);
    Store(to + i + 8, w1);
    Store(to + i + 16, w2);
    Store(to + i + 24, w3);
  }
  NVME_PLAIN_LOOP
  for (; length - i >= kWordBytes; i += kWordBytes) Store(to + i, Load(from + i));
  NVME_PLAIN_LOOP
  for (; i < length; ++i) to[i] = from[i];
}

// From the last byte down.
NVME_NO_LIBRARY_CALLS inline void CopyBackward(UINT8 *to, const UINT8 *from, UINTN length) {
  UINTN n = length;
  NVME_PLAIN_LOOP
  for (; n >= kBlockBytes; n -= kBlockBytes) {
    const uint64_t w3 = Load(from + n - 8), w2 = Load(from + n - 16), w1 = Load(from + n - 24),
                   w0 = Load(from + n - 32);
    Store(to + n - 8, w3);
    Store(to + n - 16, w2);
    Store(to + n - 24, w1);
    Store(to + n - 32, w0);
  }
  NVME_PLAIN_LOOP
  for (; n >= kWordBytes; n -= kWordBytes) Store(to + n - 8, Load(from + n - 8));
  NVME_PLAIN_LOOP
  for (; n > 0; --n) to[n - 1] = from[n - 1];
}

NVME_NO_LIBRARY_CALLS inline void Fill(UINT8 *to, UINTN length, UINT8 value) {
  const uint64_t word = uint64_t{value} * 0x0101010101010101ull;
  UINTN i = 0;
  NVME_PLAIN_LOOP
  for (; length - i >= kBlockBytes; i += kBlockBytes) {
    Store(to + i, word);
    Store(to + i + 8, word);
    Store(to + i + 16, word);
    Store(to + i + 24, word);
  }
  NVME_PLAIN_LOOP
  for (; length - i >= kWordBytes; i += kWordBytes) Store(to + i, word);
  NVME_PLAIN_LOOP
  for (; i < length; ++i) to[i] = value;
}

}  // namespace

NVME_NO_LIBRARY_CALLS VOID *NvmeSetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  Fill(static_cast<UINT8 *>(Buffer), Length, Value);
  return Buffer;
}

NVME_NO_LIBRARY_CALLS VOID *NvmeZeroMem(VOID *Buffer, UINTN Length) {
  Fill(static_cast<UINT8 *>(Buffer), Length, 0);
  return Buffer;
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
    CopyBackward(to, from, Length);
  } else {
    CopyForward(to, from, Length);
  }
  return Destination;
}
