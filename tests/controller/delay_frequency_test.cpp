// The time-stamp-counter frequency the delay derives from CPUID, for the
// processors a test describes through the environment's virtual processor;
// the delay on the counter when the frequency is known and on Stall when it
// is not; and the frequency derived once per load.
#include <gtest/gtest.h>

#include <cstdint>

#include "controller/controller.h"
#include "host/environment.h"
#include "nvmebus/globals.h"

namespace {

// A processor as CPUID shows it: the highest basic leaf, leaf 15h and the
// base frequency of leaf 16h (its EAX).
struct CpuCase {
  const char *name;
  uint32_t max_leaf;
  host::CpuidLeaf15 leaf15;
  uint32_t leaf16_eax;
  uint64_t hz;
};

// Leaf 0Dh's answer on a processor whose highest basic leaf is 0Dh; it is
// what leaves 15h and 16h return there.
constexpr host::CpuidRegisters kLeafD = {0x207, 0x340, 0x988, 0};

const CpuCase kCpus[] = {
    {"crystal reported", 0x16, {2, 3, 25'000'000}, 2400, 37'500'000},
    {"crystal reported, highest leaf 15h", 0x15, {2, 3, 25'000'000}, 0, 37'500'000},
    {"ratio rounded down", 0x16, {3, 1, 25'000'000}, 0, 8'333'333},
    {"ratio rounded up", 0x16, {3, 2, 25'000'000}, 0, 16'666'667},
    {"no crystal: base frequency of leaf 16h", 0x16, {2, 166, 0}, 2400, 2'400'000'000},
    {"no crystal: reserved bits of leaf 16h ignored", 0x16, {2, 166, 0}, 0xABCD0000 | 2400, 2'400'000'000},
    {"no crystal, no base frequency", 0x16, {2, 166, 0}, 0, 0},
    {"no crystal, highest leaf 15h", 0x15, {2, 166, 0}, 2400, 0},
    {"highest leaf 0Dh: leaf 15h answers with leaf 0Dh", 0x0D, {2, 166, 25'000'000}, 2400, 0},
    {"ratio denominator 0", 0x16, {0, 166, 25'000'000}, 2400, 0},
    {"ratio numerator 0", 0x16, {2, 0, 25'000'000}, 2400, 0},
    {"leaves 15h and 16h all zero", 0x1C, {0, 0, 0}, 0, 0},
};

void Describe(host::VirtualCpu &cpu, const CpuCase &k) {
  cpu.SetCpuidLeaf(0x0D, kLeafD);
  cpu.SetMaxBasicLeaf(k.max_leaf);
  cpu.SetCpuidLeaf15(k.leaf15);
  cpu.SetBaseFrequencyMhz(k.leaf16_eax);
}

// A firmware environment of its own, from the load-time state: no frequency
// derived yet, and gBS the environment's (for Stall).
struct Firmware {
  Firmware() {
    gTimeStampFrequency = NVME_TIME_STAMP_FREQUENCY_UNKNOWN;
    gBS = env.BootServices();
  }
  ~Firmware() {
    gTimeStampFrequency = NVME_TIME_STAMP_FREQUENCY_UNKNOWN;
    gBS = nullptr;
  }
  host::FirmwareEnvironment env;
};

class DelayTest : public ::testing::Test {
 protected:
  Firmware firmware;
  host::FirmwareEnvironment &env = firmware.env;
};

TEST_F(DelayTest, FrequencyFromCpuid) {
  for (const CpuCase &k : kCpus) {
    SCOPED_TRACE(k.name);
    Describe(env.cpu(), k);
    EXPECT_EQ(NvmeTimeStampFrequency(), k.hz);
  }
}

// With the counter running at the frequency CPUID gives, a delay busy-waits
// its time on the counter; without a frequency it is one Stall of its time.
TEST(Delay, TakesItsTimeOnTheCounterOrWithStall) {
  for (const CpuCase &k : kCpus) {
    SCOPED_TRACE(k.name);
    Firmware firmware;
    host::FirmwareEnvironment &env = firmware.env;
    Describe(env.cpu(), k);
    env.cpu().SetTscFrequencyHz(k.hz != 0 ? k.hz : 3'000'000'000);
    for (uint64_t us : {1ULL, 10ULL, 1000ULL}) {
      SCOPED_TRACE(us);
      const host::VirtualCpuCounters before = env.cpu().counters();
      const uint64_t start = env.clock().NowNs();
      EXPECT_EQ(NvmeDelay(us), us);
      const uint64_t waited = env.clock().NowNs() - start;
      const host::VirtualCpuCounters &after = env.cpu().counters();
      if (k.hz == 0) {
        EXPECT_EQ(after.stalls - before.stalls, 1u);
        EXPECT_EQ(after.stalled_us - before.stalled_us, us);
        EXPECT_EQ(waited, us * 1000);
        EXPECT_EQ(after.tsc_reads, before.tsc_reads);
      } else {
        EXPECT_EQ(after.stalls, before.stalls);
        EXPECT_GE(waited, us * 1000);
        // The counter is read at most one pause step after it passed the target.
        EXPECT_LE(waited, us * 1000 + 2 * env.cpu().pause_step_ns());
      }
    }
  }
}

TEST_F(DelayTest, DelayOfZeroEndsOnceTheCounterMoved) {
  const uint64_t reads = env.cpu().counters().tsc_reads;
  EXPECT_EQ(NvmeDelay(0), 0u);
  EXPECT_EQ(env.cpu().counters().tsc_reads - reads, 2u);
}

// CPUID is asked at the first delay only; the load-time restore of a
// linked driver makes the next delay ask again.
TEST_F(DelayTest, FrequencyIsDerivedOnceAndKeptUntilTheNextLoad) {
  NvmeDelay(10);
  EXPECT_EQ(gTimeStampFrequency, host::VirtualCpu::kDefaultTscHz);
  const uint64_t cpuid_calls = env.cpu().counters().cpuid_calls;
  EXPECT_GT(cpuid_calls, 0u);
  env.cpu().SetCpuidLeaf15({0, 0, 0});
  for (int i = 0; i < 5; ++i) NvmeDelay(10);
  EXPECT_EQ(env.cpu().counters().cpuid_calls, cpuid_calls) << "no CPUID per delay";
  EXPECT_EQ(env.cpu().counters().stalls, 0u) << "the kept frequency is used";

  NvmeRestoreLoadTimeGlobals();
  EXPECT_EQ(gTimeStampFrequency, NVME_TIME_STAMP_FREQUENCY_UNKNOWN);
  gBS = env.BootServices();
  NvmeDelay(10);
  EXPECT_GT(env.cpu().counters().cpuid_calls, cpuid_calls);
  EXPECT_EQ(gTimeStampFrequency, 0u);
  EXPECT_EQ(env.cpu().counters().stalls, 1u);
}

}  // namespace
