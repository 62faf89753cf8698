// Start against QEMU's NVMe controller, a controller this project did not
// write: the environment's memory is QEMU's guest RAM and the controller's
// PCI I/O goes over qtest. Skipped, with the reason, without QEMU.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/boot_sequence.h"
#include "host/components/reset_notification.h"
#include "nvme/identify.h"
#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "tests/qemu/qemu_test_support.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

class QemuStartTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override {
    NVME_SKIP_WITHOUT_DRIVER(GetParam());
    std::string why;
    if (!sim::qemu::QemuInstalled(sim::qemu::QemuConfig{}.executable, &why)) GTEST_SKIP() << why;
  }
};

TEST_P(QemuStartTest, BringsQemusControllerUpAndReleasesIt) {
  sim::qemu::QemuConfig config;
  config.controllers[0].namespaces[0].image_bytes = 4 << 20;
  NVME_START_QEMU_OR_SKIP(qemu, config);

  DriverRig rig(GetParam(), host::EnvironmentOptions{qemu->guest_ram(), qemu->guest_ram_bytes(), 0});
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  sim::qemu::QemuPciBackend *link = nullptr;
  host::PciFunctionRecord *fn = rig.AddQemuController(*qemu, &link);
  ASSERT_NE(fn, nullptr);

  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS) << link->last_error();
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(record->IdentifyController) + NVME_IDCTRL_MN, 14), "QEMU NVMe Ctrl");
  EXPECT_EQ(record->Version, 0x00010400u);
  EXPECT_EQ(record->ActiveNamespaceList[1], 1u);
  EXPECT_EQ(record->ActiveNamespaceList[2], 0u);
  EXPECT_EQ(record->IoQueueId, 1u);
  EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_EQ(rig.Namespaces(fn->handle()).size(), 1u);

  EXPECT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig.Record(fn->handle()), nullptr);
  EXPECT_EQ(fn->function().live_mappings(), 0u);
  EXPECT_TRUE(rig.Clean());
}

// A reset before ExitBootServices reaches QEMU's controller: its queues
// are deleted (the commands succeed, or CC.SHN would not be written), CC.SHN
// asks for a normal shutdown and CSTS.SHST reports it complete. QEMU asks
// for no host memory buffer, so none was lent.
TEST_P(QemuStartTest, ResetBeforeExitBootServicesShutsTheControllerDown) {
  sim::qemu::QemuConfig config;
  config.controllers[0].namespaces[0].image_bytes = 4 << 20;
  NVME_START_QEMU_OR_SKIP(qemu, config);

  DriverRig rig(GetParam(), host::EnvironmentOptions{qemu->guest_ram(), qemu->guest_ram_bytes(), 0});
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  ASSERT_EQ(notify.Install(rig.env.BootServices()), EFI_SUCCESS);
  sim::qemu::QemuPciBackend *link = nullptr;
  host::PciFunctionRecord *fn = rig.AddQemuController(*qemu, &link);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS) << link->last_error();
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->HmbBuffer, 0u);
  ASSERT_EQ(notify.registered().size(), 1u);

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.WalkTo(host::BootStage::kReadyToBoot), EFI_SUCCESS);
  boot.Reset();
  uint64_t cc = 0;
  uint64_t csts = 0;
  ASSERT_EQ(link->BarRead(0, NVME_REG_CC, 4, &cc), EFI_SUCCESS);
  ASSERT_EQ(link->BarRead(0, NVME_REG_CSTS, 4, &csts), EFI_SUCCESS);
  EXPECT_EQ(NvmeCcShn(static_cast<UINT32>(cc)), NVME_CC_SHN_NORMAL);
  EXPECT_EQ((csts & NVME_CSTS_SHST_MASK) >> NVME_CSTS_SHST_SHIFT, NVME_CSTS_SHST_COMPLETE);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuStartTest, BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
