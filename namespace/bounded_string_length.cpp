// Length of a NUL-terminated string of 16-bit characters, bounded so that a
// string without a terminator nearby is never read past its 256th character.
#include "namespace/namespace.h"

namespace {
// Lengths up to this are reported as they are; anything longer reads as
// kTooLong, which callers take as "too long".
constexpr UINTN kLongestReported = 255;
constexpr UINTN kTooLong = kLongestReported + 1;
}  // namespace

UINTN NvmeBoundedStrLen(const CHAR16 *String) {
  if (String == nullptr) return 0;
  for (UINTN Index = 0; Index <= kLongestReported; ++Index) {
    if (String[Index] == 0) return Index;
  }
  return kTooLong;
}
