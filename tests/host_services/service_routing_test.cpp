// The environment's service tables reach these classes: memory services
// land in Memory with the caller's address, Stall and the processor
// primitives follow the environment's clock.
#include <gtest/gtest.h>

#include <vector>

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

// The variable services are admitted up to TPL_CALLBACK; at TPL_NOTIFY each
// is refused with EFI_UNSUPPORTED, does nothing and is recorded.
TEST(ServiceRoutingTest, VariableServicesAreRefusedAboveTplCallback) {
  FirmwareEnvironment env;
  EFI_RUNTIME_SERVICES *rt = env.RuntimeServices();
  EFI_BOOT_SERVICES *bs = env.BootServices();
  static const EFI_GUID kVendor = {0x1d3c5a2e, 0x64b1, 0x4f0e, {0x9a, 0x11, 0x52, 0x0c, 0x3e, 0x71, 0x8d, 0x44}};
  CHAR16 name[] = u"Probe";
  UINT8 value = 7;
  constexpr UINT32 kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  auto call_all = [&](UINT8 written) {
    std::vector<EFI_STATUS> statuses;
    UINT8 data = written;
    statuses.push_back(rt->SetVariable(name, &kVendor, kAttributes, 1, &data));
    UINTN size = 1;
    statuses.push_back(rt->GetVariable(name, &kVendor, nullptr, &size, &data));
    CHAR16 next[16] = {};
    UINTN next_size = sizeof next;
    EFI_GUID guid{};
    statuses.push_back(rt->GetNextVariableName(&next_size, next, &guid));
    return statuses;
  };

  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(call_all(value), (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}));
  bs->RestoreTPL(old);
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();

  old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(call_all(9), (std::vector<EFI_STATUS>{EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED}));
  UINT64 storage = 0, remaining = 0, largest = 0;
  EXPECT_EQ(rt->QueryVariableInfo(kAttributes, &storage, &remaining, &largest), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  ASSERT_EQ(env.faults().size(), 4u);
  EXPECT_EQ(env.faults().list()[0].service, "SetVariable");
  EXPECT_EQ(env.faults().list()[0].what, "called at TPL 16, above 8");
  EXPECT_EQ(env.faults().list()[3].service, "QueryVariableInfo");
  // The refused SetVariable stored nothing.
  UINT8 data = 0;
  UINTN size = 1;
  ASSERT_EQ(rt->GetVariable(name, &kVendor, nullptr, &size, &data), EFI_SUCCESS);
  EXPECT_EQ(data, value);
}

}  // namespace
}  // namespace host
