// NvmeBoundedStrLen against its rule: the characters before the first NUL
// when there are at most 255 of them, 256 otherwise, and never a read of the
// 257th character. The input's bytes are the string's characters (two bytes
// each); a string shorter than 256 characters gets its NUL after them, a
// longer one is passed as it is, in a buffer exactly that long, so a read
// beyond the 256th character is a sanitizer report.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_rig.h"
#include "namespace/namespace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t chars = size / 2;
  const bool terminated = chars < 256;
  const size_t length = terminated ? chars + 1 : chars;
  std::unique_ptr<CHAR16[]> text(new CHAR16[length]);
  std::memcpy(text.get(), data, chars * 2);
  if (terminated) text[chars] = 0;

  size_t expected = 256;
  for (size_t i = 0; i < 256 && i < length; ++i) {
    if (text[i] == 0) {
      expected = i;
      break;
    }
  }
  fuzzrig::Require(NvmeBoundedStrLen(text.get()) == expected, "bounded length differs");
  fuzzrig::Require(NvmeBoundedStrLen(nullptr) == 0, "a null string has a length");
  return 0;
}
