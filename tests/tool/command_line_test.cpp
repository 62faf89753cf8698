// The command line: options become the platform they describe, and bad
// options end with a clear message and exit status 2.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/nvmebus/command_line.h"
#include "tools/nvmebus/platform/option_values.h"

namespace nvmebustest {
namespace {

using nvmebus::ParseCommandLine;

// Runs the parser on the words that follow the program name. Both streams are copied out whether
// parsing succeeds or not, so code, out and err must all point at something, and a failed test can
// print err as the reason.
std::optional<nvmebus::ParsedCommand> Parse(std::vector<std::string> args, int *code, std::string *out,
                                            std::string *err) {
  // The name takes the first place, as in argv, so an empty list still reaches the parser as one
  // word. args is a copy, so the caller's table stays as written.
  args.insert(args.begin(), "nvmebus");
  std::ostringstream o, e;
  auto parsed = ParseCommandLine(args, o, e, code);
  *out = o.str();
  *err = e.str();
  return parsed;
}

TEST(CommandLine, BadOptionsAreRefusedWithTheReason) {
  // message is a fragment looked up in the error text with find, so the wording around it may
  // change, but the option, value or rule it names must stay.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // Several rows sit just past a limit: 512+4:pi1 has 4 metadata bytes where protection
  // information needs 8, 512:extended places metadata it does not have, and --mdts is refused both
  // at 16 and at -1.
  const Case cases[] = {
      {{}, "subcommand"},
      {{"start"}, "subcommand"},
      {{"boot", "--bogus"}, "--bogus"},
      {{"boot", "--format", "513"}, "power of two"},
      {{"boot", "--format", "512+8:sideways"}, "unknown part \"sideways\""},
      {{"boot", "--format", "512:extended"}, "need metadata bytes"},
      {{"boot", "--format", "512+4:pi1"}, "at least 8 metadata bytes"},
      {{"boot", "--generate", "lots"}, "not a number"},
      {{"boot", "--generate", "0"}, "larger than 0"},
      {{"boot", "--mdts", "16"}, "--mdts"},
      {{"boot", "--mdts", "-1"}, "--mdts"},
      {{"boot", "--version", "1"}, "MAJOR.MINOR"},
      {{"boot", "--version", "0.9"}, "major version"},
      {{"boot", "--fault", "explode"}, "fault \"explode\": unknown"},
      {{"boot", "--controller", "mdts=3,colour=red"}, "unknown key \"colour\""},
      {{"boot", "--controller", "format="}, "needs a value"},
      {{"boot", "--controller", ""}, "no settings"},
      {{"boot", "--image", "/nonexistent/NvmeBusDxe.efi"}, "/nonexistent/NvmeBusDxe.efi"},
      {{"boot", "--linked", "--image", "/dev/null"}, "excludes"},
      {{"boot", "--mqes", "0"}, "--mqes"},
      {{"boot", "--security", "opal-maybe"}, "\"opal-maybe\" is not a personality"},
      {{"boot", "--controller", "security=sideways"}, "\"sideways\" is not a personality"},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Starts at 0, so the 2 expected below can only have been stored by the parser.
    int code = 0;
    std::string out, err;
    EXPECT_FALSE(Parse(c.args, &code, &out, &err).has_value());
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(CommandLine, HelpExplainsEveryOptionWithExamples) {
  // Starts at 1, so the 0 below shows that the parser set it.
  int code = 1;
  std::string out, err;
  // Help yields no command either; exit status 0 and text on the output stream instead of the
  // error stream set it apart from a refused option.
  EXPECT_FALSE(Parse({"boot", "--help"}, &code, &out, &err).has_value());
  EXPECT_EQ(code, 0);
  for (const char *option : {"--image", "--linked", "--qemu", "--disk", "--generate", "--format", "--controller",
                             "--mdts", "--version", "--fault", "--trace", "--json", "Examples:", "e.g."})
    EXPECT_NE(out.find(option), std::string::npos) << option;
}

TEST(CommandLine, OptionsDescribeThePlatform) {
  int code = 0;
  std::string out, err;
  // Repeating --format adds a namespace to the same controller, in the order given, so index 1
  // below is the 4096-byte one.
  auto p = Parse({"boot", "--linked", "--format", "512", "--format", "4096+64:extended:pi1", "--mdts", "3",
                  "--version", "1.3", "--generate", "8M", "--fault", "slow-shutdown", "--trace"},
                 &code, &out, &err);
  ASSERT_TRUE(p.has_value()) << err;
  EXPECT_EQ(p->options.driver, nvmebus::DriverSource::kLinked);
  EXPECT_TRUE(p->options.trace);
  ASSERT_EQ(p->options.controllers.size(), 1u);
  const nvmebus::ControllerOptions &c = p->options.controllers[0];
  ASSERT_EQ(c.namespaces.size(), 2u);
  EXPECT_EQ(nvmebus::FormatName(c.namespaces[1].format), "4096+64:extended:pi1");
  EXPECT_EQ(c.mdts, 3);
  // The major version sits in bits 16 and up and the minor in bits 8 to 15: 1 << 16 | 3 << 8 is
  // 0x00010300.
  EXPECT_EQ(c.version, 0x00010300u);
  EXPECT_EQ(c.generated_bytes, 8ull << 20);
  EXPECT_EQ(c.faults, std::vector<nvmebus::ControllerFault>{nvmebus::ControllerFault::kSlowShutdown});

  // Controller setting lists start from the other options.
  p = Parse({"boot", "--mdts", "4", "--controller", "format=512,serial=A", "--controller",
             "format=4096,format=512+8,mdts=2,fault=never-ready"},
            &code, &out, &err);
  ASSERT_TRUE(p.has_value()) << err;
  ASSERT_EQ(p->options.controllers.size(), 2u);
  EXPECT_EQ(p->options.controllers[0].serial, "A");
  // The first list names no mdts and keeps the 4 given before it, while the second list's own
  // mdts=2 wins.
  EXPECT_EQ(p->options.controllers[0].mdts, 4);
  EXPECT_EQ(p->options.controllers[0].namespaces.size(), 1u);
  EXPECT_EQ(p->options.controllers[1].mdts, 2);
  // A format key repeated within one list adds a namespace, so format=4096,format=512+8 gives two.
  EXPECT_EQ(p->options.controllers[1].namespaces.size(), 2u);
  EXPECT_EQ(p->options.controllers[1].faults.size(), 1u);

  // No namespace options: the default two namespaces.
  p = Parse({"boot"}, &code, &out, &err);
  ASSERT_TRUE(p.has_value()) << err;
  ASSERT_EQ(p->options.controllers.at(0).namespaces.size(), 2u);
  EXPECT_EQ(nvmebus::FormatName(p->options.controllers[0].namespaces[1].format), "4096+8:separate");
}

TEST(CommandLine, VerifyOptionsDescribeTheWorkload) {
  int code = 0;
  std::string out, err;
  auto p = Parse({"verify", "--linked", "--seed", "77", "--ops", "1234", "--mdts", "2", "--map-cuts", "15", "--format",
                  "512+8:extended", "--format", "4096", "--generate", "8M", "--max-length", "2M", "--reconnect-every",
                  "50", "--fault", "corrupt-write"},
                 &code, &out, &err);
  ASSERT_TRUE(p.has_value()) << err;
  EXPECT_EQ(p->command, nvmebus::Subcommand::kVerify);
  const nvmebus::VerifyOptions &v = p->verify;
  EXPECT_EQ(v.driver, nvmebus::DriverSource::kLinked);
  EXPECT_EQ(v.backend, nvmebus::BackendKind::kModel);
  EXPECT_EQ(v.seed, 77u);
  EXPECT_EQ(v.operations, 1234u);
  EXPECT_EQ(v.mdts, 2);
  EXPECT_EQ(v.map_cut_percent, 15u);
  ASSERT_EQ(v.formats.size(), 2u);
  EXPECT_EQ(nvmebus::FormatName(v.formats[0]), "512+8:extended");
  EXPECT_EQ(nvmebus::FormatName(v.formats[1]), "4096");
  EXPECT_EQ(v.disk_bytes, 8ull << 20);
  EXPECT_EQ(v.max_transfer_bytes, 2ull << 20);
  EXPECT_EQ(v.reconnect_every, 50u);
  EXPECT_EQ(v.faults, std::vector<nvmebus::ControllerFault>{nvmebus::ControllerFault::kCorruptWrite});

  // Nothing named: the image, the model, every format, the controller's MDTS.
  p = Parse({"verify", "--qemu"}, &code, &out, &err);
  ASSERT_TRUE(p.has_value()) << err;
  EXPECT_EQ(p->verify.driver, nvmebus::DriverSource::kImage);
  EXPECT_EQ(p->verify.backend, nvmebus::BackendKind::kQemu);
  EXPECT_TRUE(p->verify.formats.empty());
  // An empty optional tells "not asked for" apart from a given value.
  EXPECT_FALSE(p->verify.mdts.has_value());
  EXPECT_EQ(p->verify.map_cut_percent, 0u);
}

TEST(OptionValues, SizesFormatsAndVersions) {
  struct SizeCase {
    const char *text;
    uint64_t bytes;
  };
  // Suffixes count in powers of 1024, also when written MB: 2MB is 2 << 20, that is 2097152, not
  // 2000000.
  for (const SizeCase &c : {SizeCase{"4096", 4096}, SizeCase{"64K", 64 << 10}, SizeCase{"16M", 16 << 20},
                            SizeCase{"16MiB", 16 << 20}, SizeCase{"1G", 1ull << 30}, SizeCase{"2MB", 2 << 20}})
    EXPECT_EQ(nvmebus::ParseSize(c.text), c.bytes) << c.text;
  // In turn: no text, no digits, an unknown suffix, a fraction, a sign, and a number above the
  // 64-bit maximum of about 1.8e19.
  for (const char *bad : {"", "M", "12Q", "1.5M", "-4K", "99999999999999999999"})
    EXPECT_THROW(nvmebus::ParseSize(bad), std::invalid_argument) << bad;
  // Formats print back as the canonical form of what was parsed.
  struct FormatCase {
    const char *text;
    const char *canonical;
  };
  // The short ext grows to extended, and a missing placement becomes separate, but only where
  // there are metadata bytes, so plain 512 gains nothing.
  for (const FormatCase &c : {FormatCase{"512", "512"}, FormatCase{"4096+8", "4096+8:separate"},
                              FormatCase{"512+8:ext", "512+8:extended"}, FormatCase{"512+8:pi2:first", "512+8:separate:pi2:first"},
                              FormatCase{"4096+64:extended:pi3", "4096+64:extended:pi3"}})
    EXPECT_EQ(nvmebus::FormatName(nvmebus::ParseFormat(c.text)), c.canonical) << c.text;
  EXPECT_EQ(nvmebus::ParseVersion("1.4"), 0x00010400u);
  // The third number fills the low byte: 2 << 16 | 0 << 8 | 1 is 0x00020001.
  EXPECT_EQ(nvmebus::ParseVersion("2.0.1"), 0x00020001u);
  EXPECT_EQ(nvmebus::VersionText(0x00010201u), "1.2.1");
  EXPECT_EQ(nvmebus::SizeText(16 << 20), "16 MiB");
  // 1536 / 1024 is 1.5, printed with two decimals; a whole multiple such as 16 MiB has none.
  EXPECT_EQ(nvmebus::SizeText(1536), "1.50 KiB");
}

}  // namespace
}  // namespace nvmebustest
