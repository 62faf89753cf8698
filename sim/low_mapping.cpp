#include "sim/low_mapping.h"

#include <sys/mman.h>

#include <stdexcept>
#include <string>

namespace sim {
namespace {

// Candidate places, tried in order: from 256 MiB up in 256 MiB steps. The
// first 256 MiB are left to the program itself (its text and the heap the
// kernel starts next to it).
constexpr uint64_t kFirstCandidate = 256ull << 20;
constexpr uint64_t kCandidateStep = 256ull << 20;

bool BelowLimit(const void *p, size_t bytes) {
  const uint64_t start = reinterpret_cast<uintptr_t>(p);
  return start != 0 && start <= kLowMemoryLimit && bytes <= kLowMemoryLimit - start;
}

}  // namespace

void *MapBelow4GiB(size_t bytes, int fd) {
  const int flags = (fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE : MAP_SHARED);
  // A hint the kernel can follow is taken as given; one it cannot is
  // moved elsewhere, which is checked and undone. MAP_FIXED is never used:
  // it would replace whatever already lies there.
  for (uint64_t at = kFirstCandidate; at + bytes <= kLowMemoryLimit; at += kCandidateStep) {
    void *p = mmap(reinterpret_cast<void *>(at), bytes, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) continue;
    if (BelowLimit(p, bytes)) return p;
    munmap(p, bytes);
  }
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_32BIT, fd, 0);
  if (p != MAP_FAILED && BelowLimit(p, bytes)) return p;
  if (p != MAP_FAILED) munmap(p, bytes);
  throw std::runtime_error("no room for " + std::to_string(bytes >> 20) + " MiB of memory below 4 GiB");
}

}  // namespace sim
