// The boot report of self-encrypting drives: --security picks a drive
// personality (also as a --controller setting), --mor requests a memory
// overwrite, and each stage lists the security commands the drive was sent
// and, at ready to boot, the state the drive was left in.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/tool_fixture.h"
#include "tools/nvmebus/command_line.h"

namespace nvmebustest {
namespace {

// The options go through the real command-line parser, so the tests cover the spelling of the
// flags as well as their effect. The fixed arguments go in front and the caller's follow. If
// parsing fails, the test is marked failed with the parser's own error text and default options
// are returned, so the caller still runs on.
nvmebus::BootOptions Parsed(std::vector<std::string> args) {
  args.insert(args.begin(), {"nvmebus", "boot", "--linked", "--generate", "4M"});
  std::ostringstream out, err;
  int code = 0;
  auto parsed = nvmebus::ParseCommandLine(args, out, err, &code);
  EXPECT_TRUE(parsed.has_value()) << err.str();
  return parsed.has_value() ? parsed->options : nvmebus::BootOptions{};
}

// Picks events by the word "security", which catches both the command lines and the "security
// state" line, in the order the stage recorded them. An unknown stage fails the test here, so that
// its empty result can't pass for a stage without security commands.
std::vector<std::string> SecurityLines(const nvmebus::Report &r, const std::string &stage) {
  std::vector<std::string> lines;
  const nvmebus::StageReport *s = FindStage(r, stage);
  EXPECT_NE(s, nullptr) << stage;
  if (s == nullptr) return lines;
  for (const std::string &e : s->events)
    if (e.find("security") != std::string::npos) lines.push_back(e);
  return lines;
}

TEST(SecurityReport, MemoryOverwriteResetsAtConnectAndBlockSidFollowsAtReadyToBoot) {
  const nvmebus::Report r = nvmebus::RunBoot(Parsed({"--security", "opal-enabled", "--mor"}));
  ASSERT_TRUE(r.ok);
  // The whole list is compared, so an extra, missing or reordered command fails. No state line is
  // expected here, because the walk adds one at ready to boot.
  EXPECT_EQ(SecurityLines(r, "connect"),
            (std::vector<std::string>{
                "nvme0: security: Security Receive protocol 01h ComID 0001h (Level 0 discovery)",
                "nvme0: security: Security Receive protocol 00h ComID 0000h (supported protocol list)",
                "nvme0: security: Security Send protocol 02h ComID 0004h (TPer reset)"}));
  EXPECT_EQ(SecurityLines(r, "ready to boot"),
            (std::vector<std::string>{
                "nvme0: security: Security Receive protocol 00h ComID 0000h (supported protocol list)",
                "nvme0: security: Security Receive protocol 01h ComID 0001h (Level 0 discovery)",
                "nvme0: security: Security Send protocol 02h ComID 0005h (Block SID)",
                "nvme0: security state: TCG locking enabled, unlocked, SID blocked until a hardware reset"}));
}

TEST(SecurityReport, AFrozenDriveGetsNoFreezeLockAndEachControllerItsOwnActions) {
  nvmebus::Report r = nvmebus::RunBoot(Parsed({"--security", "ata-frozen"}));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(SecurityLines(r, "connect").empty()) << "no memory overwrite requested";
  // The status read already shows the drive frozen, so no Security Send follows it.
  EXPECT_EQ(SecurityLines(r, "ready to boot"),
            (std::vector<std::string>{
                "nvme0: security: Security Receive protocol 00h ComID 0000h (supported protocol list)",
                "nvme0: security: Security Receive protocol EFh operation 0000h (ATA security status)",
                "nvme0: security state: ATA unlocked, frozen"}));

  // Each --controller adds one drive, numbered in the order given: nvme0 has the ATA personality,
  // and nvme1 offers no security commands but still gets its state line.
  r = nvmebus::RunBoot(Parsed({"--controller", "security=ata", "--controller", "security=none"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(SecurityLines(r, "ready to boot"),
            (std::vector<std::string>{
                "nvme0: security: Security Receive protocol 00h ComID 0000h (supported protocol list)",
                "nvme0: security: Security Receive protocol EFh operation 0000h (ATA security status)",
                "nvme0: security: Security Send protocol EFh operation 0005h (ATA FREEZE LOCK)",
                "nvme0: security state: ATA unlocked, frozen", "nvme1: security state: no security commands"}));
}

}  // namespace
}  // namespace nvmebustest
