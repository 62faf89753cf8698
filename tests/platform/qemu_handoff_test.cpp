// The handoff walk with QEMU's NVMe controller beside a model controller:
// both reach SMM and both 512-byte namespaces are registered as legacy
// disks, QEMU's with its own model number. Skipped, with the reason,
// without QEMU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/boot_sequence.h"
#include "host/components/legacy_disk_service.h"
#include "host/components/smm_communication.h"
#include "nvmebus/driver_protocols.h"
#include "tests/platform/handoff_wire.h"
#include "tests/qemu/qemu_test_support.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

class QemuHandoffTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override {
    NVME_SKIP_WITHOUT_DRIVER(GetParam());
    std::string why;
    // The executable name comes from a default configuration, the same default the test itself
    // keeps, and why carries the reason into the skip message.
    if (!sim::qemu::QemuInstalled(sim::qemu::QemuConfig{}.executable, &why)) GTEST_SKIP() << why;
  }
};

TEST_P(QemuHandoffTest, QemusControllerIsHandedOffAndRegistered) {
  sim::qemu::QemuConfig config;
  // 4 MiB is 8192 sectors of 512 bytes, so the last block is 8191, the number behind the cylinder
  // check below.
  config.controllers[0].namespaces[0].image_bytes = 4 << 20;
  NVME_START_QEMU_OR_SKIP(qemu, config);

  // The environment is built on the guest's RAM, so QEMU has to be running before the rig is made
  // and must outlive it.
  DriverRig rig(GetParam(), host::EnvironmentOptions{qemu->guest_ram(), qemu->guest_ram_bytes(), 0});
  host::SmmCommunicationComponent smm;
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(smm.Install(rig.env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  sim::qemu::QemuPciBackend *link = nullptr;
  host::PciFunctionRecord *q = rig.AddQemuController(*qemu, &link);
  ASSERT_NE(q, nullptr);
  host::PciFunctionRecord *model = rig.AddController(spinetest::ModelWithNamespaces({1}, 40000));
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(rig.Connect(q->handle()), EFI_SUCCESS) << link->last_error();
  ASSERT_EQ(rig.Connect(model->handle()), EFI_SUCCESS);

  host::BootSequence boot(rig.env);
  // Both controllers are connected by now, so this one walk has to hand off the two together.
  ASSERT_EQ(boot.WalkTo(host::BootStage::kHandoff), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handles = rig.env.handles().HandlesWith(NVME_CONTROLLER_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_EQ(smm.messages().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const WireMessage m = DecodeWire(smm.messages()[i].bytes);
    ASSERT_TRUE(m.well_formed) << m.why;
    EXPECT_EQ(m.signature, "DXETOSMM");
    // Messages come in pairs, one pair per controller: i = 0, 1, 2, 3 gives index 0, 0, 1, 1. The
    // even one has the controller length, the odd one the namespace length and the last-namespace
    // mark, as each controller has a single namespace.
    EXPECT_EQ(m.controller_index, i / 2);
    EXPECT_EQ(m.message_length, i % 2 == 0 ? kWireControllerLength : kWireNamespaceLength);
    EXPECT_EQ(m.last_namespace, i % 2);
  }
  ASSERT_EQ(legacy.registrations().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const host::LegacyDiskRegistration &r = legacy.registrations()[i];
    // Registrations are expected in the order of the handle list, so the handle tells which disk
    // this is and neither controller is assumed to come first.
    const bool is_qemu = handles[i] == q->handle();
    EXPECT_EQ(r.NameString(), is_qemu ? "QEMU NVMe Ctrl" : "Virtual NVMe Controller");
    EXPECT_EQ(static_cast<UINT8>(r.parameters.Heads), 255u);
    // With 255 heads and the usual 63 sectors per track a cylinder holds 16065 sectors: 39999
    // makes 2 whole ones, while 8191 makes none and is still expected as 1.
    EXPECT_EQ(static_cast<UINT16>(r.parameters.Cylinders), is_qemu ? 1u : 2u);  // 8191 and 39999 sectors
    EXPECT_EQ(static_cast<UINT16>(r.disk.DeviceNumber), i + 1);
  }
  ASSERT_EQ(boot.WalkTo(host::BootStage::kReset), EFI_SUCCESS);
  // Going on from handoff to reset must not send the messages again, so the count stays at 4.
  EXPECT_EQ(smm.messages().size(), 4u);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuHandoffTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
