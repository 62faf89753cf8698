// PCI I/O arrival through the firmware: NVMe functions that arrive after
// the driver loaded are announced to the PCI device hook on their handle
// (member 1, with 0); other functions and functions without the hook are
// left alone. Several arrivals before one run of the notification are all
// announced, and so is a function whose hook a platform component installs
// right after its PCI I/O, at TPL_APPLICATION (the arrival notification
// then runs inside the PCI I/O installation, before the hook is there):
// each function's hook is called once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/components/pci_device_hook.h"
#include "sim/generic_pci_device.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverRig;

enum class Kind { kNvmeModel, kGeneric };

struct Arrival {
  Kind kind;
  uint8_t base_class, sub_class, prog_if;  // for kGeneric
  bool hook;
  size_t calls;  // member 1 calls expected on its hook
};

struct ArrivalCase {
  const char *name;
  std::vector<Arrival> arrivals;
  size_t per_signal;  // arrivals installed before each run of the notification
  // Installations at TPL_CALLBACK, which hold the notifications back until
  // the TPL drops again; else at TPL_APPLICATION, where each runs inside
  // its installation.
  bool raised = true;
};

constexpr Arrival kNvme{Kind::kNvmeModel, 0, 0, 0, true, 1};
constexpr Arrival kNvmeNoHook{Kind::kNvmeModel, 0, 0, 0, false, 0};
constexpr Arrival kGenericNvmeClass{Kind::kGeneric, 0x01, 0x08, 0x02, true, 1};
constexpr Arrival kOtherProgIf{Kind::kGeneric, 0x01, 0x08, 0x01, true, 0};
constexpr Arrival kOtherSubClass{Kind::kGeneric, 0x01, 0x06, 0x02, true, 0};
constexpr Arrival kNetwork{Kind::kGeneric, 0x02, 0x00, 0x00, true, 0};

const ArrivalCase kArrivalCases[] = {
    {"NvmeWithHook", {kNvme}, 1},
    {"NvmeWithoutHook", {kNvmeNoHook}, 1},
    {"NvmeClassCodeOnAnyFunction", {kGenericNvmeClass}, 1},
    {"OtherProgrammingInterface", {kOtherProgIf}, 1},
    {"OtherSubClass", {kOtherSubClass}, 1},
    {"OtherBaseClass", {kNetwork}, 1},
    {"OneSignalEach", {kNvme, kNetwork, kNvme}, 1},
    {"SeveralBeforeOneSignal", {kNvme, kNetwork, kNvmeNoHook, kNvme, kOtherProgIf, kGenericNvmeClass}, 6},
    {"HookInstalledRightAfterThePciIo", {kNvme, kNetwork, kNvmeNoHook, kGenericNvmeClass, kOtherSubClass, kNvme}, 1,
     false},
};

using PciArrivalTest = spinetest::SpineCaseTest<ArrivalCase>;

TEST_P(PciArrivalTest, AnnouncesEachArrivingNvmeFunctionWithTheHook) {
  const ArrivalCase &c = param();
  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  std::vector<std::unique_ptr<host::PciDeviceHookComponent>> hooks;
  for (size_t first = 0; first < c.arrivals.size(); first += c.per_signal) {
    // Raised: the hook is on the handle when the arrival notification runs,
    // and every installation of this round is left to one run.
    const EFI_TPL old = c.raised ? bs->RaiseTPL(TPL_CALLBACK) : TPL_APPLICATION;
    for (size_t i = first; i < first + c.per_signal && i < c.arrivals.size(); ++i) {
      const Arrival &a = c.arrivals[i];
      host::PciFunctionRecord *fn = nullptr;
      if (a.kind == Kind::kNvmeModel) {
        fn = rig.AddController(spinetest::ModelWithNamespaces({1}));
      } else {
        sim::GenericPciConfig config;
        config.identity.base_class = a.base_class;
        config.identity.sub_class = a.sub_class;
        config.identity.prog_if = a.prog_if;
        fn = rig.bus.AddGenericFunction(config);
      }
      auto hook = std::make_unique<host::PciDeviceHookComponent>();
      EXPECT_NE(fn, nullptr);
      if (fn != nullptr && a.hook) {
        EXPECT_EQ(hook->InstallOn(bs, fn->handle()), EFI_SUCCESS);
      }
      hooks.push_back(std::move(hook));
    }
    if (c.raised) bs->RestoreTPL(old);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(hooks.size(), c.arrivals.size());
  for (size_t i = 0; i < hooks.size(); ++i) {
    SCOPED_TRACE("arrival " + std::to_string(i));
    ASSERT_EQ(hooks[i]->calls().size(), c.arrivals[i].calls);
    for (const host::PciDeviceHookCall &call : hooks[i]->calls()) {
      EXPECT_EQ(call.member, 1u);
      EXPECT_EQ(call.value, 0u);
    }
  }
  // The arrival announcement neither starts nor touches the controllers.
  for (size_t i = 0; i < rig.bus.size(); ++i) EXPECT_EQ(rig.Record(rig.bus.at(i).handle()), nullptr);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, PciArrivalTest, spinetest::BothDriversWith(kArrivalCases), nvmetest::CaseName());

class PciArrivalBeforeLoadTest : public ::testing::TestWithParam<spinetest::DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// Functions already present when the driver loads are not arrivals, with
// their hook installed before the driver loads or after it.
TEST_P(PciArrivalBeforeLoadTest, FunctionsPresentAtLoadAreNotAnnounced) {
  DriverRig rig(GetParam());
  host::PciFunctionRecord *fn = rig.AddController(spinetest::ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  host::PciFunctionRecord *unhooked = rig.AddController(spinetest::ModelWithNamespaces({1}));
  ASSERT_NE(unhooked, nullptr);
  host::PciDeviceHookComponent hook;
  ASSERT_EQ(hook.InstallOn(rig.env.BootServices(), fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciDeviceHookComponent hook_after_load;
  ASSERT_EQ(hook_after_load.InstallOn(rig.env.BootServices(), unhooked->handle()), EFI_SUCCESS);
  EXPECT_TRUE(hook_after_load.calls().empty());
  host::PciDeviceHookComponent later_hook;
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  host::PciFunctionRecord *later = rig.AddController(spinetest::ModelWithNamespaces({1}));
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(later_hook.InstallOn(bs, later->handle()), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(hook.calls().empty());
  EXPECT_EQ(later_hook.calls().size(), 1u);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, PciArrivalBeforeLoadTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
