#include "host/virtual_cpu.h"

#include <gtest/gtest.h>

#include "nvmebus/cpu.h"

namespace host {
namespace {

// The frequency a leaf 15h answer gives, with a 24 MHz crystal when it
// reports none (the rule of the spin loop below, not the driver's).
uint64_t FrequencyFromLeaf15(uint32_t eax, uint32_t ebx, uint32_t ecx) {
  if (eax == 0 || ebx == 0) return 0;
  const uint64_t crystal = ecx != 0 ? ecx : 24'000'000;
  return (crystal * ebx + eax / 2) / eax;
}

TEST(VirtualCpuTest, TimeStampCounterFollowsTheClock) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  const uint64_t t0 = cpu.ReadTimeStampCounter();
  clock.AdvanceUs(1000);
  EXPECT_EQ(cpu.ReadTimeStampCounter() - t0, VirtualCpu::kDefaultTscHz / 1000);
  cpu.SetTscFrequencyHz(37'500'000);
  clock.AdvanceNs(1'000'000'000);
  // 1 ms at the old rate was 1,992,000 ticks; now the whole 1.001 s is counted at the new rate.
  EXPECT_EQ(cpu.ReadTimeStampCounter(), 37'537'500u);
}

TEST(VirtualCpuTest, EveryReadAdvancesEvenWithoutTime) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  cpu.SetTscFrequencyHz(0);
  uint64_t last = cpu.ReadTimeStampCounter();
  for (int i = 0; i < 5; ++i) {
    const uint64_t now = cpu.ReadTimeStampCounter();
    EXPECT_GT(now, last);
    last = now;
  }
  EXPECT_EQ(clock.NowNs(), 0u);
}

TEST(VirtualCpuTest, CpuidAnswersTheLeavesSetAndZerosElsewhere) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  uint32_t a = 1, b = 1, c = 1, d = 1;
  cpu.Cpuid(0, &a, nullptr, nullptr, nullptr);
  EXPECT_EQ(a, VirtualCpu::kDefaultMaxBasicLeaf);
  cpu.Cpuid(0x15, &a, &b, &c, &d);
  EXPECT_EQ(FrequencyFromLeaf15(a, b, c), VirtualCpu::kDefaultTscHz) << "default answer matches default frequency";
  EXPECT_EQ(d, 0u);
  cpu.Cpuid(0x16, &a, nullptr, nullptr, nullptr);
  EXPECT_EQ(uint64_t{a} * 1'000'000, VirtualCpu::kDefaultTscHz) << "base frequency in MHz";
  cpu.SetCpuidLeaf15({2, 3, 25'000'000});
  cpu.Cpuid(0x15, &a, &b, &c, nullptr);
  EXPECT_EQ(FrequencyFromLeaf15(a, b, c), 37'500'000u);
  EXPECT_EQ(cpu.cpuid_leaf15().ecx, 25'000'000u);
  for (uint32_t leaf : {1u, 0x14u, 0x80000000u}) {
    a = b = c = d = 7;
    cpu.Cpuid(leaf, &a, &b, &c, &d);
    EXPECT_EQ(a | b | c | d, 0u) << leaf;
  }
  cpu.Cpuid(0x15, nullptr, nullptr, nullptr, nullptr);  // null pointers skip registers
  EXPECT_EQ(cpu.counters().cpuid_calls, 8u);
}

// A basic leaf above the highest one answers with the highest one's data;
// leaves outside the basic range do not.
TEST(VirtualCpuTest, LeavesAboveTheHighestBasicLeafAnswerWithItsData) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  cpu.SetCpuidLeaf(0x0D, {0x207, 0x340, 0x988, 0});
  cpu.SetMaxBasicLeaf(0x0D);
  uint32_t a = 0, b = 0, c = 0, d = 0;
  for (uint32_t leaf : {0x15u, 0x16u, 0x3Fu}) {
    cpu.Cpuid(leaf, &a, &b, &c, &d);
    EXPECT_EQ(a, 0x207u) << leaf;
    EXPECT_EQ(b, 0x340u) << leaf;
    EXPECT_EQ(c, 0x988u) << leaf;
  }
  cpu.Cpuid(0x80000000u, &a, &b, &c, &d);
  EXPECT_EQ(a | b | c | d, 0u);
  cpu.SetMaxBasicLeaf(0x16);
  cpu.SetBaseFrequencyMhz(2400);
  cpu.Cpuid(0x16, &a, &b, nullptr, nullptr);
  EXPECT_EQ(a, 2400u);
  EXPECT_EQ(b, 1992u) << "the other registers are kept";
}

TEST(VirtualCpuTest, PauseAndStallAdvanceTheClockByTheirSteps) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  cpu.Pause();
  EXPECT_EQ(clock.NowNs(), VirtualCpu::kDefaultPauseStepNs);
  cpu.SetPauseStepNs(250);
  cpu.Pause();
  cpu.Pause();
  EXPECT_EQ(clock.NowNs(), VirtualCpu::kDefaultPauseStepNs + 500);
  cpu.Stall(1000);
  EXPECT_EQ(clock.NowNs(), VirtualCpu::kDefaultPauseStepNs + 500 + 1'000'000);
  EXPECT_EQ(cpu.counters().pauses, 3u);
  EXPECT_EQ(cpu.counters().stalled_us, 1000u);
}

// A delay loop written as the driver writes it, over the Nvme* primitives:
// it ends after the same number of spins on every run and takes the
// requested virtual time.
uint64_t SpinDelay(uint64_t us, uint64_t *spins) {
  uint32_t eax = 0, ebx = 0, ecx = 0;
  NvmeCpuid(0x15, &eax, &ebx, &ecx, nullptr);
  const uint64_t hz = FrequencyFromLeaf15(eax, ebx, ecx);
  const uint64_t target = NvmeReadTimeStampCounter() + hz * us / 1'000'000;
  *spins = 0;
  while (NvmeReadTimeStampCounter() <= target) {
    NvmeCpuPause();
    ++*spins;
  }
  return us;
}

TEST(VirtualCpuTest, PrimitivesUseTheActiveCpuAndAreDeterministic) {
  uint64_t spins[2] = {};
  uint64_t elapsed[2] = {};
  for (int run = 0; run < 2; ++run) {
    sim::VirtualClock clock;
    VirtualCpu cpu(clock);
    VirtualCpu::SetActive(&cpu);
    SpinDelay(10, &spins[run]);
    elapsed[run] = clock.NowNs();
    EXPECT_EQ(cpu.counters().pauses, spins[run]);
    VirtualCpu::SetActive(nullptr);
  }
  EXPECT_EQ(spins[0], spins[1]);
  EXPECT_EQ(elapsed[0], elapsed[1]);
  EXPECT_GE(elapsed[0], 10'000u);
  EXPECT_LE(elapsed[0], 10'000u + VirtualCpu::kDefaultPauseStepNs);
}

TEST(VirtualCpuTest, ZeroLeaf15ShrinksTheDelayButItStillEnds) {
  sim::VirtualClock clock;
  VirtualCpu cpu(clock);
  cpu.SetCpuidLeaf15({0, 0, 0});
  VirtualCpu::SetActive(&cpu);
  uint64_t spins = 0;
  SpinDelay(1000, &spins);
  EXPECT_LE(spins, 1u);
  VirtualCpu::SetActive(nullptr);
}

TEST(VirtualCpuTest, DestroyedActiveCpuIsCleared) {
  sim::VirtualClock clock;
  {
    VirtualCpu cpu(clock);
    VirtualCpu::SetActive(&cpu);
    EXPECT_EQ(VirtualCpu::Active(), &cpu);
  }
  EXPECT_EQ(VirtualCpu::Active(), nullptr);
  // The primitives still work on the fallback processor.
  const uint64_t a = NvmeReadTimeStampCounter();
  NvmeCpuPause();
  EXPECT_GT(NvmeReadTimeStampCounter(), a);
}

}  // namespace
}  // namespace host
