// The memory routines the compiler calls on its own (structure copies,
// zero-initialisation, loops it recognises), defined for the firmware image
// only: a host build already has them from its C library, and linking these
// there would replace them. This file is compiled with -fno-builtin so that
// none of these bodies is turned back into a call to itself.
#include <stddef.h>
#include <stdint.h>

extern "C" {

__attribute__((no_builtin)) void *memcpy(void *dst, const void *src, size_t n) {
  void *d = dst;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dst;
}

__attribute__((no_builtin)) void *memset(void *dst, int value, size_t n) {
  void *d = dst;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
  return dst;
}

// Copies backwards when the destination starts inside the source, so the
// source bytes are read before they are overwritten.
__attribute__((no_builtin)) void *memmove(void *dst, const void *src, size_t n) {
  const uintptr_t d_addr = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t s_addr = reinterpret_cast<uintptr_t>(src);
  if (d_addr <= s_addr || d_addr - s_addr >= n) return memcpy(dst, src, n);
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  while (n != 0) {
    --n;
    d[n] = s[n];
  }
  return dst;
}

__attribute__((no_builtin)) int memcmp(const void *a, const void *b, size_t n) {
  const auto *p = static_cast<const uint8_t *>(a);
  const auto *q = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

}  // extern "C"
