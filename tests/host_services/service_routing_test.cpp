// The environment's service tables reach these classes: memory services
// land in Memory with the caller's address, Stall and the processor
// primitives follow the environment's clock.
#include <gtest/gtest.h>

#include "host/environment.h"
#include "nvmebus/cpu.h"

namespace host {
namespace {

TEST(ServiceRoutingTest, MemoryServicesAreTrackedWithTheirCaller) {
  FirmwareEnvironment env;
  EFI_BOOT_SERVICES *bs = env.BootServices();
  const uint64_t before = env.memory().counters().allocations;
  void *p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 4952, &p), EFI_SUCCESS);
  const Allocation *a = env.memory().FindAllocation(p, 4952);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, EfiRuntimeServicesData);
  // The caller is a code address inside this test function's binary, not the thunk's.
  EXPECT_NE(a->caller, nullptr);
  EXPECT_NE(env.memory().Leaks().by_caller.count(a->caller), 0u);
  EXPECT_EQ(env.memory().counters().allocations, before + 1);
  ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
  ASSERT_FALSE(env.memory().faults().empty());
  EXPECT_EQ(env.memory().faults().back().kind, MemoryFaultKind::kDoubleFree);
}

TEST(ServiceRoutingTest, StallAndTimeStampCounterFollowTheEnvironmentClock) {
  FirmwareEnvironment env;
  EXPECT_EQ(VirtualCpu::Active(), &env.cpu());
  const uint64_t t0 = NvmeReadTimeStampCounter();
  const uint64_t ns0 = env.clock().NowNs();
  ASSERT_EQ(env.BootServices()->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(env.clock().NowNs() - ns0, 1'000'000u);
  EXPECT_EQ(NvmeReadTimeStampCounter() - t0, VirtualCpu::kDefaultTscHz / 1000);
  NvmeCpuPause();
  EXPECT_EQ(env.clock().NowNs() - ns0, 1'000'000u + VirtualCpu::kDefaultPauseStepNs);
  EXPECT_EQ(env.cpu().counters().pauses, 1u);
}

}  // namespace
}  // namespace host
