// Time limits given in 100 ns units at protocol boundaries, as the
// millisecond limits of the command engine.
#include "controller/controller.h"

namespace {

constexpr UINT64 kHundredNanosecondsPerMillisecond = 10000;
constexpr UINT32 kLongestLimitMs = 0xFFFFFFFFu;

}  // namespace

UINT32 NvmeTimeoutToMilliseconds(UINT64 Timeout100ns) {
  if (Timeout100ns == 0) return 0;
  if (Timeout100ns < kHundredNanosecondsPerMillisecond) return 1;
  const UINT64 Milliseconds = Timeout100ns / kHundredNanosecondsPerMillisecond;
  return Milliseconds > kLongestLimitMs ? kLongestLimitMs : static_cast<UINT32>(Milliseconds);
}
