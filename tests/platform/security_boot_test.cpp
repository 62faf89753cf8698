// A whole boot of a platform with a self-encrypting TCG drive whose locking
// is enabled, an ATA password drive and a controller without the security
// commands, with a memory overwrite requested: the TPer reset at connect,
// the ready-to-boot actions once per controller, nothing to the third, and
// the cached security buffers returned when the controllers go.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "host/boot_sequence.h"
#include "nvmebus/platform_protocols.h"
#include "platform/platform.h"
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
  boot.ReadyToBoot();  // a second signal finds every drive served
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
  // What stays is the driver's note of the drive that had its
  // memory-overwrite TPer reset, kept for the boot so that a reconnect does
  // not reset it again; nothing else.
  size_t drive_notes = 0;
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    if (before.count(a.address) == 1) continue;
    if (a.bytes == sizeof(NVME_TCG_BOOT_DRIVE) && a.type == EfiBootServicesData) {
      ++drive_notes;
      continue;
    }
    ADD_FAILURE() << a.bytes << " bytes of type " << a.type << " left behind";
  }
  EXPECT_EQ(drive_notes, 1u) << "the TCG drive's";
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SecurityBootTest, spinetest::BothDrivers(), nvmetest::CaseName());

// Replies a drive should never give, through the driver: the walk stays in
// its 512 bytes (the sanitizers and the rig's memory checks see any read
// beyond), and what the driver decides follows the part it could read.
struct HostileCase {
  const char *name;
  std::vector<uint8_t> level0;     // the Level 0 reply as is (empty: the model's own)
  std::vector<uint8_t> protocols;  // the supported list (empty: 00h, 01h, 02h, EFh)
  size_t block_sids;
  size_t freeze_locks;
  size_t discoveries;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> Level0(uint32_t length, std::vector<std::pair<size_t, std::vector<uint8_t>>> pieces,
                            size_t size = 512) {
  std::vector<uint8_t> v(size, 0);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  for (auto &[at, bytes] : pieces) {
    for (size_t i = 0; i < bytes.size() && at + i < v.size(); ++i) v[at + i] = bytes[i];
  }
  return v;
}

// A list of more entries than 512 bytes hold: the count says 600, the
// driver reads the 504 that fit. EFh is the last of them, 01h lies beyond.
std::vector<uint8_t> LongList() {
  std::vector<uint8_t> list(600, 0x00);
  list[503] = 0xEF;
  list[504] = 0x01;
  return list;
}

const HostileCase kHostileCases[] = {
    // Length far above 512, descriptors chained to the very end: the Block
    // SID descriptor at 506, whose six bytes end the buffer, is read.
    {"LengthAbove512", Level0(0xFFFFFFFF, {{48, {0x00, 0x01, 0x10, 255}}, {307, {0x00, 0x01, 0x10, 195}},
                                           {506, {0x04, 0x02, 0x10, 0, 0x00, 0x01}}}),
     {}, 1, 1, 1},
    // A descriptor whose length runs past the buffer ends the walk: the
    // Locked flags inside the bytes it claims are never taken for a
    // descriptor of their own.
    {"DescriptorRunsPast", Level0(0x10000, {{48, {0x04, 0x02, 0x10, 12, 0x00}}, {64, {0x00, 0x01, 0x10, 255}},
                                            {323, {0x00, 0x01, 0x10, 255}}, {400, {0x00, 0x02, 0x10, 12, 0x07}}}),
     {}, 1, 1, 1},
    // Zero-length descriptors all the way to the end, the last readable
    // one saying SID is blocked.
    {"ZeroLengthDescriptors",
     Level0(0xFFFFFFFF, {{48, {0x04, 0x02, 0x10, 0, 0x00}}, {504, {0x04, 0x02, 0x10, 0, 0x02}}}),
     {}, 0, 1, 1},
    // All ones: no feature the driver knows.
    {"AllOnes", std::vector<uint8_t>(512, 0xFF), {}, 0, 1, 1},
    // Longer than the 512 bytes asked for: the drive sends only 512.
    {"ReplyLongerThanAsked", Level0(4092, {{48, {0x04, 0x02, 0x10, 12, 0x00}}}, 4096), {}, 1, 1, 1},
    {"ListCountAbove504", {}, LongList(), 0, 1, 0},
};

using HostileReplyTest = spinetest::SpineCaseTest<HostileCase>;

TEST_P(HostileReplyTest, ParsesOnlyWhatLiesInsideTheReply) {
  const HostileCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality("opal-ata", &config));
  config.security.level0_reply = c.level0;
  if (!c.protocols.empty()) config.security.protocols = c.protocols;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  rig().env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  const auto &commands = fn->nvme()->security().commands();
  EXPECT_EQ(Count(commands, kBlockSid), c.block_sids) << Describe(commands);
  EXPECT_EQ(Count(commands, kFreezeLock), c.freeze_locks) << Describe(commands);
  EXPECT_EQ(Count(commands, kLevel0Discovery), c.discoveries) << Describe(commands);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostileReplyTest, spinetest::BothDriversWith(kHostileCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
