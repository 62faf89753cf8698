// nvmebus verify: the seeded integrity workload, through Block I/O and the
// Pass Thru protocol, finds every format sound on both driver forms (and on
// QEMU's controller when it is installed), is repeatable from its seed, and
// is not blind: a controller that corrupts data while reporting success is
// caught, by the reads of either way and by the final comparison of the
// store, and the command exits non-zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <sys/wait.h>

#include "tools/nvmebus/boot_run.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/verify_run.h"

namespace nvmebustest {
namespace {

using nvmebus::DriverSource;
using nvmebus::NamespaceFormat;
using nvmebus::VerifyOptions;
using nvmebus::VerifyReport;

// A short run on small disks: requests up to 1 MiB, a quarter of them with
// their mappings cut, reconnects besides the one at the middle.
VerifyOptions ShortRun(DriverSource driver, std::vector<NamespaceFormat> formats, uint64_t operations) {
  VerifyOptions o;
  o.driver = driver;
#ifdef NVME_IMAGE_PATH
  o.image_path = NVME_IMAGE_PATH;
#endif
  o.formats = std::move(formats);
  o.seed = 20261225;
  o.operations = operations;
  o.disk_bytes = 4ull << 20;
  o.max_transfer_bytes = 1ull << 20;
  o.map_cut_percent = 25;
  o.reconnect_every = 200;
  return o;
}

bool ImageBuilt() {
#ifdef NVME_IMAGE_PATH
  return true;
#else
  return false;
#endif
}

std::string Problems(const VerifyReport &r) {
  std::string text;
  for (const std::string &p : r.problems) text += p + "\n";
  return text;
}

// Every request and every stored block right, and the run did what it says
// (with Pass Thru commands on every namespace, as the default share asks).
void ExpectSound(const VerifyReport &r, uint64_t operations) {
  EXPECT_TRUE(r.ok()) << nvmebus::VerifyReportText(r);
  EXPECT_EQ(r.operations, operations);
  EXPECT_EQ(r.mismatches, 0u);
  EXPECT_EQ(r.errors, 0u) << Problems(r);
  EXPECT_EQ(r.overruns, 0u);
  EXPECT_EQ(r.leaked_mappings, 0u);
  EXPECT_EQ(r.protocol_violations, 0u);
  EXPECT_EQ(r.dma_faults, 0u);
  EXPECT_GE(r.reconnects, 1u);
  uint64_t blocks = 0, reads = 0, writes = 0, flushes = 0, pass_thru_reads = 0, pass_thru_writes = 0;
  for (const nvmebus::VerifyFormatReport &f : r.formats) {
    SCOPED_TRACE(f.format);
    EXPECT_GT(f.reads, 0u);
    EXPECT_GT(f.writes, 0u);
    EXPECT_GT(f.pass_thru_reads, 0u);
    EXPECT_GT(f.pass_thru_writes, 0u);
    EXPECT_GT(f.bytes_written, 0u);
    blocks += f.blocks;
    reads += f.reads;
    writes += f.writes;
    flushes += f.flushes;
    pass_thru_reads += f.pass_thru_reads;
    pass_thru_writes += f.pass_thru_writes;
  }
  EXPECT_EQ(reads + writes + flushes + pass_thru_reads + pass_thru_writes, r.operations);
  EXPECT_EQ(r.pass_thru_reads, pass_thru_reads);
  EXPECT_EQ(r.pass_thru_writes, pass_thru_writes);
  EXPECT_GT(r.pass_thru_bytes, 0u);
  // Every request reached the controller, as one command or more.
  EXPECT_GE(r.read_commands, reads + pass_thru_reads);
  EXPECT_GE(r.write_commands, writes + pass_thru_writes);
  EXPECT_GE(r.flush_commands, flushes);
  EXPECT_EQ(r.stored_blocks_checked, blocks);
}

struct FormatCase {
  DriverSource driver;
  const char *format;
};

void PrintTo(const FormatCase &c, std::ostream *out) {
  *out << (c.driver == DriverSource::kLinked ? "linked " : "image ") << c.format;
}

class VerifyFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VerifyFormats, ShortSeededRunFindsEveryBlockRight) {
  if (GetParam().driver == DriverSource::kImage && !ImageBuilt()) GTEST_SKIP() << "this build makes no driver image";
  constexpr uint64_t kOperations = 1500;
  VerifyOptions o = ShortRun(GetParam().driver, {nvmebus::ParseFormat(GetParam().format)}, kOperations);
  // The image runs with pieces of 16 KiB, so that most requests are cut
  // into several commands, some of them by Map.
  if (GetParam().driver == DriverSource::kImage) o.mdts = 2;
  const VerifyReport r = nvmebus::RunVerify(o);
  ExpectSound(r, kOperations);
  EXPECT_GT(r.map_cuts, 0u);
  if (GetParam().driver == DriverSource::kImage) {
    EXPECT_GT(r.read_commands, r.formats[0].reads + r.formats[0].pass_thru_reads);
    // Pass Thru commands are held to the MDTS the controller reports.
    EXPECT_EQ(r.pass_thru_limit, 16u << 10);
  }
}

std::vector<FormatCase> AllFormatCases() {
  std::vector<FormatCase> cases;
  const char *const formats[] = {"512",       "4096",      "512+8",     "512+8:extended", "4096+64:extended",
                                 "512+8:pi1", "512+8:pi2", "512+8:pi3"};
  for (DriverSource driver : {DriverSource::kLinked, DriverSource::kImage})
    for (const char *f : formats) cases.push_back(FormatCase{driver, f});
  return cases;
}

// The same on a device that works on eight commands at once, so that the
// pieces of a request are in flight together, with cut mappings and Pass
// Thru, and on every format.
TEST(VerifyParallel, ShortSeededRunOnTheParallelDeviceFindsEveryBlockRight) {
  constexpr uint64_t kOperations = 1500;
  const DriverSource driver = ImageBuilt() ? DriverSource::kImage : DriverSource::kLinked;
  VerifyOptions o = ShortRun(driver, {}, kOperations);
  o.mdts = 2;
  o.parallel_commands = 8;
  const VerifyReport r = nvmebus::RunVerify(o);
  ExpectSound(r, kOperations);
  EXPECT_GT(r.map_cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, VerifyFormats, ::testing::ValuesIn(AllFormatCases()), [](const auto &info) {
  std::string name = std::string(info.param.driver == DriverSource::kLinked ? "Linked_" : "Image_") + info.param.format;
  for (char &c : name)
    if (c == '+' || c == ':') c = '_';
  return name;
});

TEST(Verify, TheDefaultFormatsAreTheEightTheModelOffers) {
  std::vector<std::string> names;
  for (const NamespaceFormat &f : nvmebus::AllVerifyFormats()) names.push_back(nvmebus::FormatName(f));
  EXPECT_EQ(names, (std::vector<std::string>{"512", "4096", "512+8:separate", "512+8:extended", "4096+64:extended",
                                             "512+8:separate:pi1", "512+8:separate:pi2", "512+8:separate:pi3"}));
}

TEST(Verify, TheSeedDecidesTheWorkloadAndProgressIsReported) {
  const std::vector<NamespaceFormat> formats = {NamespaceFormat{512, 0}, NamespaceFormat{4096, 0}};
  VerifyOptions o = ShortRun(DriverSource::kLinked, formats, 150);
  struct Progress : nvmebus::VerifyObserver {
    std::vector<uint64_t> seen;
    void OnProgress(uint64_t done, uint64_t total) override {
      EXPECT_EQ(total, 150u);
      seen.push_back(done);
    }
  } progress;
  const VerifyReport first = nvmebus::RunVerify(o, &progress);
  // Told after every hundredth (here every operation) and after the last.
  ASSERT_EQ(progress.seen.size(), 150u);
  EXPECT_EQ(progress.seen.front(), 1u);
  EXPECT_EQ(progress.seen.back(), 150u);
  const VerifyReport again = nvmebus::RunVerify(o);
  o.seed += 1;
  const VerifyReport other = nvmebus::RunVerify(o);
  ExpectSound(first, 150);
  ExpectSound(other, 150);
  EXPECT_EQ(again.bytes, first.bytes);
  EXPECT_EQ(again.pass_thru_bytes, first.pass_thru_bytes);
  EXPECT_EQ(again.read_commands, first.read_commands);
  EXPECT_EQ(again.write_commands, first.write_commands);
  EXPECT_EQ(again.map_cuts, first.map_cuts);
  EXPECT_NE(other.bytes, first.bytes);
}

TEST(Verify, QemuControllerKeepsEveryBlockOfEveryFormat) {
  constexpr uint64_t kOperations = 1500;
  VerifyOptions o = ShortRun(DriverSource::kImage, {}, kOperations);
  if (!ImageBuilt()) o.driver = DriverSource::kLinked;
  o.backend = nvmebus::BackendKind::kQemu;
  // QEMU's controller fails extended-LBA 512+8 commands longer than about
  // 920 blocks although its MDTS (7) allows 1008; MDTS 6 stays below that.
  o.mdts = 6;
  VerifyReport r;
  try {
    r = nvmebus::RunVerify(o);
  } catch (const nvmebus::QemuMissing &missing) {
    GTEST_SKIP() << missing.what();
  }
  ASSERT_EQ(r.formats.size(), nvmebus::AllVerifyFormats().size());
  ExpectSound(r, kOperations);
}

// Controllers that report success for data they got wrong.
struct CorruptionCase {
  const char *name;
  nvmebus::ControllerFault fault;
  unsigned pass_thru_percent;  // 100: every read and write through Pass Thru
  bool reads_wrong;   // reads deliver wrong data (the store stays right)
  bool stored_wrong;  // the store holds wrong data
};

void PrintTo(const CorruptionCase &c, std::ostream *out) { *out << c.name; }

class VerifyCatches : public ::testing::TestWithParam<CorruptionCase> {};

TEST_P(VerifyCatches, ACorruptingControllerReportsMismatchesAndFails) {
  VerifyOptions o = ShortRun(DriverSource::kLinked, {NamespaceFormat{512, 0}, NamespaceFormat{4096, 64, true}}, 200);
  o.faults = {GetParam().fault};
  o.pass_thru_percent = GetParam().pass_thru_percent;
  const VerifyReport r = nvmebus::RunVerify(o);
  EXPECT_FALSE(r.ok());
  EXPECT_GT(r.mismatches, 0u);
  // Nothing else went wrong: the checker saw the data, not a failure.
  EXPECT_EQ(r.errors, 0u) << Problems(r);
  EXPECT_EQ(r.protocol_violations, 0u);
  EXPECT_EQ(r.dma_faults, 0u);
  uint64_t read_mismatches = 0, stored_mismatches = 0;
  for (const nvmebus::VerifyFormatReport &f : r.formats) {
    read_mismatches += f.read_mismatches;
    stored_mismatches += f.stored_mismatches;
    // All of them found through Pass Thru, when nothing else ran.
    if (GetParam().pass_thru_percent == 100) {
      EXPECT_EQ(f.reads + f.writes, 0u) << f.format;
    }
  }
  if (GetParam().reads_wrong && !GetParam().stored_wrong) {
    // Each read command flips one byte of one block: every one is found.
    EXPECT_EQ(read_mismatches, r.read_commands);
    EXPECT_EQ(stored_mismatches, 0u);
  }
  if (GetParam().stored_wrong) {
    EXPECT_GT(stored_mismatches, 0u);
    EXPECT_LE(stored_mismatches, r.write_commands);
    // Reads of those blocks deliver what was stored, and are caught too.
    EXPECT_GT(read_mismatches, 0u);
  }
  EXPECT_FALSE(r.problems.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifyCatches,
                         ::testing::Values(
                             CorruptionCase{"CorruptRead", nvmebus::ControllerFault::kCorruptRead, 20, true, false},
                             CorruptionCase{"CorruptWrite", nvmebus::ControllerFault::kCorruptWrite, 20, false, true},
                             CorruptionCase{"CorruptPassThruRead", nvmebus::ControllerFault::kCorruptRead, 100, true,
                                            false},
                             CorruptionCase{"CorruptPassThruWrite", nvmebus::ControllerFault::kCorruptWrite, 100, false,
                                            true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The exit status of the command: 0 when sound, 1 on mismatches, 2 for bad
// options.
int ExitStatus(const std::string &arguments, std::string *out) {
  FILE *pipe = ::popen((std::string(NVMEBUS_BINARY) + " verify " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out->append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VerifyCommand, ExitStatusFollowsTheFindings) {
  const std::string small = "--linked --generate 4M --max-length 256K --format 512 --format 4096+64:extended ";
  struct Case {
    std::string arguments;
    int status;
    const char *shown;
  };
  const Case cases[] = {
      {small + "--ops 100 --seed 3 --map-cuts 50", 0, "mismatches            0 block(s)"},
      {small + "--ops 100 --fault corrupt-read", 1, "succeeded with 1 block(s) wrong"},
      {small + "--ops 100 --fault corrupt-write", 1, "differs from what was written (data)"},
      {small + "--ops 100 --pass-thru 0", 0, "Pass Thru             0 read, 0 write, 0 ("},
      {small + "--ops 100 --seed 5 --map-cuts 30 --parallel 8", 0, "mismatches            0 block(s)"},
      {"--parallel 0", 2, "--parallel"},
      {"--qemu --parallel 8", 2, "not available with --qemu"},
      {"--map-cuts 101", 2, "--map-cuts"},
      {"--pass-thru 101", 2, "--pass-thru"},
      {"--ops 0", 2, "--ops"},
      {"--format 512+8:sideways", 2, "unknown part \"sideways\""},
      {"--qemu --fault corrupt-read", 2, "not available with --qemu"},
      {"--max-length lots", 2, "not a number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string out;
    EXPECT_EQ(ExitStatus(c.arguments, &out), c.status) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace nvmebustest
