// A memory-overwrite request pending at Start: Level 0 discovery, and a
// TPer reset for a drive whose locking is enabled and that offers protocol
// 02h; proven by what the drive recorded during Start.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "efi/event_groups.h"
#include "nvmebus/platform_protocols.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/security_commands.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

constexpr char16_t kMorName[] = u"MemoryOverwriteRequestControl";

struct MorCase {
  const char *name;
  std::vector<uint8_t> variable;  // empty: absent
  const char *personality;
  std::vector<uint8_t> protocols;  // when not empty, the list instead
  size_t discoveries;
  size_t list_reads;
  size_t tper_resets;
};
// Cases print as their names in test listings.
void PrintTo(const MorCase &c, std::ostream *os) { *os << c.name; }

using MemoryOverwriteStartTest = spinetest::SpineCaseTest<MorCase>;

TEST_P(MemoryOverwriteStartTest, ResetsOnlyADriveWithLockingEnabled) {
  const MorCase &c = param();
  if (!c.variable.empty()) {
    rig().env.variables().Set(kMorName, MEMORY_ONLY_RESET_CONTROL_GUID, 0x7, c.variable);
  }
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality(c.personality, &config));
  if (!c.protocols.empty()) config.security.protocols = c.protocols;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  const auto &commands = fn->nvme()->security().commands();
  const std::string sent = Describe(commands);
  EXPECT_EQ(Count(commands, kLevel0Discovery), c.discoveries) << sent;
  EXPECT_EQ(Count(commands, kProtocolList), c.list_reads) << sent;
  EXPECT_EQ(Count(commands, kTperReset), c.tper_resets) << sent;
  EXPECT_EQ(commands.size(), c.discoveries + c.list_reads + c.tper_resets) << sent;
  EXPECT_EQ(fn->nvme()->security().state().tper_resets, c.tper_resets);
  for (const sim::nvme::SecurityCommand &command : commands) {
    if (command.send) {
      EXPECT_EQ(command.payload, std::vector<uint8_t>(512, 0)) << "TPer reset sends 512 zero bytes";
    }
  }

  // A second Start of the started controller resets nothing again.
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(commands.size(), c.discoveries + c.list_reads + c.tper_resets) << Describe(commands);
  EXPECT_TRUE(rig().Clean());
}

const MorCase kMorCases[] = {
    {"VariableAbsent", {}, "opal-enabled", {}, 0, 0, 0},
    {"VariableTwoBytesLong", {0x01, 0x00}, "opal-enabled", {}, 0, 0, 0},
    {"RequestClear", {0x00}, "opal-enabled", {}, 0, 0, 0},
    {"LockingEnabled", {0x01}, "opal-enabled", {}, 1, 1, 1},
    {"LockingEnabledOtherBitsSet", {0xFF}, "opal-enabled", {}, 1, 1, 1},
    {"LockingEnabledAndLocked", {0x01}, "opal-locked", {}, 1, 1, 1},
    {"LockingNotEnabled", {0x01}, "opal", {}, 1, 0, 0},
    {"NoLockingFeature", {0x01}, "opal-no-locking", {}, 1, 0, 0},
    {"ListWithout02", {0x01}, "opal-enabled", {0x00, 0x01}, 1, 1, 0},
    // A drive without TCG refuses the discovery: nothing more.
    {"AtaOnlyDrive", {0x01}, "ata", {}, 1, 0, 0},
    {"NoSecurityCommands", {0x01}, "none", {}, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Drivers, MemoryOverwriteStartTest, spinetest::BothDriversWith(kMorCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
