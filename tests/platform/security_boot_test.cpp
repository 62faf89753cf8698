// A whole boot of a platform with a self-encrypting TCG drive whose locking
// is enabled, an ATA password drive and a controller without the security
// commands, with a memory overwrite requested: the TPer reset at connect,
// the ready-to-boot actions once per controller, nothing to the third, and
// the cached security buffers returned when the controllers go.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/boot_sequence.h"
#include "nvmebus/platform_protocols.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/security_commands.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using SecurityBootTest = spinetest::SpineTest;

host::PciFunctionRecord *AddDrive(spinetest::DriverRig &rig, const char *personality) {
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1, 2});
  EXPECT_TRUE(sim::nvme::ApplySecurityPersonality(personality, &config)) << personality;
  return rig.AddController(config);
}

TEST_P(SecurityBootTest, EachDriveGetsItsActionsOnceAndTheCachesGoWithTheController) {
  rig().env.variables().Set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 0x7,
                            std::vector<uint8_t>{0x01});
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *tcg = AddDrive(rig(), "opal-enabled");
  host::PciFunctionRecord *ata = AddDrive(rig(), "ata");
  host::PciFunctionRecord *plain = AddDrive(rig(), "none");
  ASSERT_NE(tcg, nullptr);
  ASSERT_NE(ata, nullptr);
  ASSERT_NE(plain, nullptr);
  host::BootSequence boot(rig().env);
  boot.EndOfDxe();
  std::set<uint64_t> before;
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) before.insert(a.address);

  for (host::PciFunctionRecord *fn : {tcg, ata, plain}) ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  // At connect: the TCG drive is discovered and reset; the ATA drive
  // refuses the discovery; the plain controller is never asked.
  EXPECT_EQ(Describe(tcg->nvme()->security().commands()), "R01:0001 R00:0000 S02:0004 ");
  EXPECT_EQ(Describe(ata->nvme()->security().commands()), "R01:0001 ");
  const size_t tcg_at_connect = tcg->nvme()->security().commands().size();
  const size_t ata_at_connect = ata->nvme()->security().commands().size();

  ASSERT_EQ(boot.WalkTo(host::BootStage::kReadyToBoot), EFI_SUCCESS);
  boot.ReadyToBoot();  // a second signal of the group finds the event gone
  EXPECT_EQ(Describe(tcg->nvme()->security().commands(), tcg_at_connect), "R00:0000 R01:0001 S02:0005 ");
  EXPECT_EQ(Describe(ata->nvme()->security().commands(), ata_at_connect), "R00:0000 REF:0000 SEF:0005 ");
  EXPECT_TRUE(plain->nvme()->security().commands().empty());
  EXPECT_EQ(tcg->nvme()->security().state().tper_resets, 1u);
  EXPECT_TRUE(tcg->nvme()->security().state().sid_blocked);
  EXPECT_TRUE(ata->nvme()->security().state().ata_frozen);

  // The two cached buffers hang on the records that ran the query.
  for (host::PciFunctionRecord *fn : {tcg, ata}) {
    NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->SecurityProtocolList, nullptr);
  }
  EXPECT_NE(rig().Record(tcg->handle())->TcgDiscovery, nullptr);
  EXPECT_EQ(rig().Record(plain->handle())->SecurityProtocolList, nullptr);

  for (host::PciFunctionRecord *fn : {tcg, ata, plain}) ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    EXPECT_EQ(before.count(a.address), 1u) << a.bytes << " bytes of type " << a.type << " left behind";
  }
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SecurityBootTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
