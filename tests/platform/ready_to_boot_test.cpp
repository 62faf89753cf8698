// Ready to boot: the progress marker's pre-boot software load count goes
// up once per boot on every controller that can save it, and the SMM
// handoff memory goes back.
#include <gtest/gtest.h>

#include "host/boot_sequence.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvmebus/globals.h"
#include "tests/platform/platform_rig.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

struct MarkerCase {
  const char *name;
  bool save_select;  // ONCS bit 4
  bool saveable;
  uint8_t count;     // saved before the boot
  uint8_t expected;  // saved after ready to boot
  size_t marker_commands;  // feature 80h commands sent
};

using MarkerTest = spinetest::SpineCaseTest<MarkerCase>;

TEST_P(MarkerTest, ReadyToBootAdvancesTheSavedCountOnce) {
  const MarkerCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = PlatformModel();
  if (!c.save_select) config.oncs &= static_cast<uint16_t>(~NVME_ONCS_SAVE_SELECT);
  config.spm_saveable = c.saveable;
  config.spm_saved_count = c.count;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *fn->nvme();

  host::BootSequence boot(rig().env);
  boot.ReadyToBoot();
  const int marker = NVME_FID_SOFTWARE_PROGRESS_MARKER;
  const auto gets = AdminCommands(model, NVME_ADMIN_GET_FEATURES, marker);
  const auto sets = AdminCommands(model, NVME_ADMIN_SET_FEATURES, marker);
  EXPECT_EQ(gets.size() + sets.size(), c.marker_commands);
  if (c.marker_commands >= 1) {
    EXPECT_EQ(gets[0].dwords[10], 0x00000380u);
  }
  if (c.marker_commands >= 2) {
    EXPECT_EQ(gets[1].dwords[10], 0x00000080u);
  }
  if (c.marker_commands == 3) {
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].dwords[10], 0x80000080u);
    EXPECT_EQ(sets[0].dwords[11], uint32_t{c.expected});
    EXPECT_EQ(sets[0].nsid, 0u);
  }
  EXPECT_EQ(model.spm_saved(), c.expected);

  // The event closed itself: a second signal changes nothing.
  boot.ReadyToBoot();
  EXPECT_EQ(AdminCommands(model, NVME_ADMIN_GET_FEATURES, marker).size() +
                AdminCommands(model, NVME_ADMIN_SET_FEATURES, marker).size(),
            c.marker_commands);
  // The saved count outlives the controller's reset.
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(model.spm_current(), c.expected);
  EXPECT_TRUE(rig().Clean());
}

const MarkerCase kMarkerCases[] = {
    {"CountZero", true, true, 0, 1, 3},
    {"Count254", true, true, 254, 255, 3},
    {"Count255Saturates", true, true, 255, 255, 2},
    {"NotSaveable", true, false, 7, 7, 1},
    {"SaveSelectNotSupported", false, true, 7, 7, 0},
};
INSTANTIATE_TEST_SUITE_P(Drivers, MarkerTest, spinetest::BothDriversWith(kMarkerCases), nvmetest::CaseName());

using ReadyToBootTest = spinetest::SpineTest;

// Several controllers each advance their own count in one boot.
TEST_P(ReadyToBootTest, EveryControllerAdvancesItsOwnCount) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  std::vector<host::PciFunctionRecord *> fns;
  for (uint8_t count : {3, 200, 255}) {
    sim::nvme::ControllerConfig config = PlatformModel();
    config.spm_saved_count = count;
    fns.push_back(rig().AddController(config));
    ASSERT_NE(fns.back(), nullptr);
    ASSERT_EQ(rig().Connect(fns.back()->handle()), EFI_SUCCESS);
  }
  host::BootSequence boot(rig().env);
  ASSERT_EQ(boot.WalkTo(host::BootStage::kExitBootServices), EFI_SUCCESS);
  EXPECT_EQ(fns[0]->nvme()->spm_saved(), 4u);
  EXPECT_EQ(fns[1]->nvme()->spm_saved(), 201u);
  EXPECT_EQ(fns[2]->nvme()->spm_saved(), 255u);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReadyToBootTest, spinetest::BothDrivers(), spinetest::DriverKindName);

// With no controller managed the handoff memory still goes back and the
// event closes.
TEST(ReadyToBootPools, ReleasedWithoutAnyController) {
  DriverRig rig(DriverKind::kLinked);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ASSERT_NE(gSmmCommBuffer, nullptr);
  ASSERT_NE(gIdentifyRuntimeCopy, nullptr);
  ASSERT_NE(gMediaRuntimeCopy, nullptr);
  const size_t runtime_before = rig.env.memory().Leaks({EfiRuntimeServicesData}).allocations.size();
  host::BootSequence boot(rig.env);
  boot.ReadyToBoot();
  EXPECT_EQ(gSmmCommBuffer, nullptr);
  EXPECT_EQ(gIdentifyRuntimeCopy, nullptr);
  EXPECT_EQ(gMediaRuntimeCopy, nullptr);
  EXPECT_EQ(rig.env.memory().Leaks({EfiRuntimeServicesData}).allocations.size(), runtime_before - 3);
  boot.ReadyToBoot();
  EXPECT_TRUE(rig.Clean());
}

}  // namespace
}  // namespace platformtest
