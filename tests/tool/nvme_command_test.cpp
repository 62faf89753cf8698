// The NVMe command subcommands (id-ctrl, smart-log, list-ns, the raw
// pass-through commands, ...): what they print against the model, through
// the loaded image where this build makes it, as text and as JSON parsed
// back from the binary; one run against QEMU; and bad options.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "nvme/identify.h"
#include "tests/tool/tool_fixture.h"
#include "tools/nvmebus/command_line.h"
#include "tools/nvmebus/commands/nvme_command_run.h"
#include "tools/nvmebus/platform/driver_loading.h"

namespace nvmebustest {
namespace {

using nlohmann::json;
using nvmebus::NvmeCommandKind;

// The image when this build makes one, else the linked driver.
nvmebus::DriverSource Driver() {
  return nvmebus::BuiltImagePath().empty() ? nvmebus::DriverSource::kLinked : nvmebus::DriverSource::kImage;
}
// Keeps the binary's runs on the same driver as the in-process ones. The leading space lets the
// result be appended to a command line as it is; for the image it is empty.
std::string DriverFlag() { return Driver() == nvmebus::DriverSource::kLinked ? " --linked" : ""; }

// Starting point for the tests below: a 4 MiB generated disk, with whatever a test does not set
// left at the default of the options type.
nvmebus::NvmeCommandOptions Options(NvmeCommandKind kind) {
  nvmebus::NvmeCommandOptions o;
  o.kind = kind;
  o.driver = Driver();
  o.controller.generated_bytes = 4ull << 20;
  return o;
}

// Returns the first field of that name, or nullptr. The pointer leads into the caller's vector, so
// it is good only while that vector lives unchanged.
const nvmebus::DecodedField *Field(const std::vector<nvmebus::DecodedField> &fields, const std::string &name) {
  for (const auto &f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// A missing field gives a text that names it, so a comparison fails with a readable message rather
// than on a null pointer.
std::string FieldText(const std::vector<nvmebus::DecodedField> &fields, const std::string &name) {
  const nvmebus::DecodedField *f = Field(fields, name);
  return f == nullptr ? "(no field " + name + ")" : f->text;
}

// Runs a command and returns its standard output and exit status.
std::string RunCommand(const std::string &command, int *exit_status) {
  std::string out;
  // Error output is dropped, which keeps the messages of refused commands out of the test's own
  // output.
  FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    *exit_status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose gives a wait status that has to be unpacked: exit code 2 arrives as 2 << 8 on Linux. A
  // command ended by a signal has no exit code and is given as -1.
  const int status = ::pclose(pipe);
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(NvmeCommands, IdCtrlPrintsTheControllersIdentity) {
  nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kIdCtrl);
  o.controller.model = "Bench Disk 7";
  o.controller.serial = "SER-42";
  o.controller.mdts = 3;
  const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  EXPECT_EQ(r.transfer_length, NVME_IDENTIFY_DATA_SIZE);
  ASSERT_EQ(r.decoded.structure, "identify-controller");
  EXPECT_EQ(FieldText(r.decoded.fields, "mn"), "Bench Disk 7");
  EXPECT_EQ(FieldText(r.decoded.fields, "sn"), "SER-42");
  EXPECT_EQ(FieldText(r.decoded.fields, "mdts"), "3");
  EXPECT_EQ(FieldText(r.decoded.fields, "nn"), "2");
  const std::string text = nvmebus::NvmeCommandReportText(r);
  EXPECT_NE(text.find("status: SUCCESS"), std::string::npos) << text;
  // The newline right after the name shows that the space padding of the fixed-width model field
  // is not printed.
  EXPECT_NE(text.find(": Bench Disk 7\n"), std::string::npos) << text;
}

TEST(NvmeCommands, SmartLogIsDecoded) {
  const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(Options(NvmeCommandKind::kSmartLog));
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  EXPECT_EQ(r.opcode, 0x02);
  // The low byte is the log's number and the upper half the dword count less one: 0x7F + 1 is 128
  // dwords, or 512 bytes.
  EXPECT_EQ(r.cdw[0], 0x007F0002u);  // SMART / health, 128 dwords
  EXPECT_EQ(r.data.size(), 512u);
  ASSERT_EQ(r.decoded.structure, "smart-log");
  // The model's health: a cool, new drive with its spare intact.
  EXPECT_EQ(FieldText(r.decoded.fields, "critical_warnings"), "none");
  EXPECT_EQ(FieldText(r.decoded.fields, "temperature_kelvin"), "310");
  // 310 K less 273 is 37 C.
  EXPECT_EQ(FieldText(r.decoded.fields, "temperature"), "37 C");
  EXPECT_EQ(FieldText(r.decoded.fields, "available_spare_percent"), "100");
  EXPECT_EQ(FieldText(r.decoded.fields, "available_spare_threshold_percent"), "10");
  EXPECT_EQ(FieldText(r.decoded.fields, "power_cycles"), "1");
  const std::string text = nvmebus::NvmeCommandReportText(r);
  EXPECT_NE(text.find("smart-log:\n"), std::string::npos) << text;
  // The run of spaces belongs to the check: it pins the column in which the values start.
  EXPECT_NE(text.find("available_spare_percent           : 100"), std::string::npos) << text;
}

// Identify Namespace of the second namespace shows its format in use; Get
// Features decodes the queue count; the model's error log is empty.
TEST(NvmeCommands, IdNsGetFeatureAndErrorLogAreDecoded) {
  nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kIdNs);
  o.nsid = 2;
  // The pairs are data bytes and metadata bytes per block. The two namespaces differ in both, so
  // an answer for the wrong one is noticed.
  o.controller.namespaces = {nvmebus::NamespaceOptions{{512, 0}, ""}, nvmebus::NamespaceOptions{{4096, 8}, ""}};
  nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  ASSERT_EQ(r.decoded.structure, "identify-namespace");
  // The size is counted in blocks: 4 MiB / 4096 is 1024.
  EXPECT_EQ(FieldText(r.decoded.fields, "nsze"), std::to_string((4ull << 20) / 4096));
  // Looks for the group of the format marked as in use. The pointer leads into r, so it must not
  // be used after r is assigned again below.
  const nvmebus::DecodedGroup *in_use = nullptr;
  for (const auto &g : r.decoded.groups)
    if (FieldText(g.fields, "in_use") == "yes") in_use = &g;
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(FieldText(in_use->fields, "data_bytes"), "4096");
  EXPECT_EQ(FieldText(in_use->fields, "ms"), "8");

  o = Options(NvmeCommandKind::kGetFeature);
  o.feature_id = 0x07;
  r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  EXPECT_EQ(r.cdw[0], 0x07u);
  EXPECT_EQ(r.completion[0], 0x00010001u);  // the model grants two queues of each kind, zero-based
  // The low half of the result counts submission queues and the high half completion queues; 1 in
  // each, plus one, reads as 2.
  EXPECT_EQ(FieldText(r.feature_value, "io_submission_queues"), "2");
  EXPECT_EQ(FieldText(r.feature_value, "io_completion_queues"), "2");

  o = Options(NvmeCommandKind::kErrorLog);
  o.error_entries = 2;
  r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  // Two entries of 64 bytes are 128 bytes, or 32 dwords, sent as 0x1F in the upper half; the low
  // byte 01 is the log's number.
  EXPECT_EQ(r.cdw[0], 0x001F0001u);  // error information, 32 dwords
  ASSERT_EQ(r.decoded.structure, "error-log");
  EXPECT_EQ(FieldText(r.decoded.fields, "entries"), "2");
}

// The decoder's offsets, on a log with every counter set apart.
TEST(NvmeCommands, SmartAndErrorLogFieldsComeFromTheirOffsets) {
  std::vector<uint8_t> smart(512, 0);
  smart[0] = 0x05;                 // spare below threshold, reliability degraded
  NvmeWrite16(smart.data(), 1, 300);
  // The counters are 16 bytes wide and little-endian, so writing 8 bytes at the start sets the low
  // half. Distinct values make a mixed-up offset show as the wrong number.
  NvmeWrite64(smart.data(), 32, 11);   // data units read
  NvmeWrite64(smart.data(), 80, 44);   // host write commands
  NvmeWrite64(smart.data(), 128, 77);  // power-on hours
  NvmeWrite64(smart.data(), 168, 1);   // media errors, high half: beyond 64 bits
  NvmeWrite64(smart.data(), 176, 99);  // error log entries
  // As an admin command, which the leading true says, opcode 02h is Get Log Page, and the log
  // number 02 in the next argument selects the SMART layout; among I/O commands 02h is Read.
  const nvmebus::DecodedData s = nvmebus::DecodeCommandData(true, 0x02, 0x007F0002, 0, smart);
  ASSERT_EQ(s.structure, "smart-log");
  EXPECT_EQ(FieldText(s.fields, "critical_warnings"), "spare below threshold, reliability degraded");
  EXPECT_EQ(FieldText(s.fields, "temperature"), "27 C");
  EXPECT_EQ(FieldText(s.fields, "data_units_read"), "11");
  EXPECT_EQ(FieldText(s.fields, "host_write_commands"), "44");
  EXPECT_EQ(FieldText(s.fields, "power_on_hours"), "77");
  // The field starts at byte 160, so the 1 written at 168 is its byte 8: eight zero bytes, then
  // 01. A value that does not fit in 64 bits is shown as raw bytes in memory order, not as a
  // decimal number.
  EXPECT_EQ(FieldText(s.fields, "media_errors"), "0x00000000000000000100000000000000 (little-endian)");
  EXPECT_EQ(FieldText(s.fields, "error_log_entries"), "99");

  std::vector<uint8_t> errors(3 * 64, 0);
  // Filling the middle entry shows that empty ones are left out without renumbering: the group is
  // called "entry 1" after its place in the log.
  uint8_t *e = errors.data() + 64;  // the second entry; the others are empty
  NvmeWrite64(e, 0, 5);
  NvmeWrite16(e, 8, 1);
  NvmeWrite16(e, 10, 0x1234);
  // The word is 0x101; dropping the phase bit leaves 0x80, the code reported as LBA_RANGE.
  NvmeWrite16(e, 12, 0x80 << 1 | 1);  // LBA out of range, with the phase tag in bit 0
  NvmeWrite64(e, 16, 0xABCDEF);
  NvmeWrite32(e, 24, 2);
  // 0x2F + 1 is 48 dwords, or 192 bytes, which is the three entries passed in.
  const nvmebus::DecodedData l = nvmebus::DecodeCommandData(true, 0x02, 0x002F0001, 0, errors);
  ASSERT_EQ(l.structure, "error-log");
  EXPECT_EQ(FieldText(l.fields, "empty_entries"), "2");
  ASSERT_EQ(l.groups.size(), 1u);
  EXPECT_EQ(l.groups[0].name, "entry 1");
  EXPECT_EQ(FieldText(l.groups[0].fields, "error_count"), "5");
  EXPECT_EQ(FieldText(l.groups[0].fields, "cid"), "4660");
  EXPECT_EQ(FieldText(l.groups[0].fields, "status_name"), "LBA_RANGE");
  EXPECT_EQ(FieldText(l.groups[0].fields, "lba"), std::to_string(0xABCDEF));
  EXPECT_EQ(FieldText(l.groups[0].fields, "nsid"), "2");
}

TEST(NvmeCommands, ListNsWalksGetNextNamespaceWithDevicePaths) {
  nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kListNs);
  o.controller.namespaces = {nvmebus::NamespaceOptions{{512, 0}, ""}, nvmebus::NamespaceOptions{{4096, 0}, ""},
                             nvmebus::NamespaceOptions{{512, 8}, ""}};
  const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status;
  ASSERT_EQ(r.namespaces.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.namespaces[i].nsid, i + 1);
    // rfind with position 0 matches at the start only, so the path must begin with the NVMe node
    // itself, without the nodes of its controller. The comma ends the number, so 0x10 cannot pass
    // for 0x1.
    EXPECT_EQ(r.namespaces[i].device_path.rfind("NVMe(0x" + std::to_string(i + 1) + ",", 0), 0u)
        << r.namespaces[i].device_path;
  }
  EXPECT_NE(nvmebus::NvmeCommandReportText(r).find("3 namespaces\n  nsid 1  NVMe(0x1,"), std::string::npos);
}

// Raw commands the controller refuses come back with their status by name
// and PassThru's EFI_DEVICE_ERROR; a raw read brings the disk's blocks.
TEST(NvmeCommands, RawPassthruShowsTheCompletionStatusByName) {
  struct Case {
    NvmeCommandKind kind;
    uint8_t opcode;
    uint32_t nsid, cdw10;
    uint32_t data_length;
    const char *status_name;
  };
  const Case cases[] = {
      {NvmeCommandKind::kAdminPassthru, 0x0A, 0, 0x99, 0, "INVALID_FIELD"},          // no feature 99h
      {NvmeCommandKind::kAdminPassthru, 0x06, 0, 0x55, 4096, "INVALID_FIELD"},       // no CNS 55h
      {NvmeCommandKind::kAdminPassthru, 0x06, 9, 0x00, 4096, "INVALID_NS"},  // no namespace 9
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.opcode) + " cdw10 " + std::to_string(c.cdw10));
    nvmebus::NvmeCommandOptions o = Options(c.kind);
    o.opcode = c.opcode;
    o.nsid = c.nsid;
    // cdw starts at command dword 10, so index 0 is CDW10.
    o.cdw[0] = c.cdw10;
    o.data_length = c.data_length;
    o.direction = nvmebus::DataDirection::kFromController;
    const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
    EXPECT_FALSE(r.ok());
    // A refusal is not a failure to run: error stays empty and completed is true, while ok() is
    // false because of the controller's status.
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.pass_thru_status, "EFI_DEVICE_ERROR");
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status_name, c.status_name);
    // Data is not decoded after a refused command, so no structure is named.
    EXPECT_TRUE(r.decoded.structure.empty());
    EXPECT_NE(nvmebus::NvmeCommandReportText(r).find(std::string("status: ") + c.status_name + " ("),
              std::string::npos);
  }

  // A read of LBA 1 of namespace 1 through the I/O queue: the GPT header.
  nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kIoPassthru);
  o.opcode = 0x02;
  o.nsid = 1;
  o.cdw[0] = 1;  // SLBA low
  o.data_length = 512;
  o.direction = nvmebus::DataDirection::kFromController;
  const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
  ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
  EXPECT_EQ(r.opcode_name, "read");
  ASSERT_EQ(r.data.size(), 512u);
  EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + 8), "EFI PART");
  // The dump gives the offset and then the bytes in hex: 45 46 49 is "EFI".
  EXPECT_NE(nvmebus::NvmeCommandReportText(r).find("000000: 45 46 49 20 50 41 52 54"), std::string::npos);
}

TEST(NvmeCommands, SecurityRecvDecodesTheLevel0Discovery) {
  struct Case {
    const char *personality;
    const char *locking_enabled;
  };
  // Both personalities support locking and differ in whether it is enabled, so locking_enabled has
  // to follow the drive's state while locking_supported stays yes.
  for (const Case c : {Case{"opal", "no"}, Case{"opal-enabled", "yes"}}) {
    SCOPED_TRACE(c.personality);
    nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kSecurityRecv);
    o.controller.security_personality = c.personality;
    const nvmebus::NvmeCommandReport r = nvmebus::RunNvmeCommand(o);
    ASSERT_TRUE(r.ok()) << r.error << r.pass_thru_status << r.status_name;
    // From the top: 01 is the protocol, 0001 the protocol-specific value, and 00 the low byte.
    EXPECT_EQ(r.cdw[0], 0x01000100u);  // protocol 1, Level 0 discovery
    ASSERT_EQ(r.decoded.structure, "tcg-level0-discovery");
    const nvmebus::DecodedGroup *locking = nullptr;
    for (const auto &g : r.decoded.groups)
      if (g.name == "Locking") locking = &g;
    ASSERT_NE(locking, nullptr);
    EXPECT_EQ(FieldText(locking->fields, "locking_supported"), "yes");
    EXPECT_EQ(FieldText(locking->fields, "locking_enabled"), c.locking_enabled);
    EXPECT_EQ(r.decoded.groups.front().name, "TPer");
  }
}

// The binary's JSON parsed back, for a success and for a refused command.
TEST(NvmeCommands, JsonFromTheBinaryParsesBack) {
  int status = 0;
  const std::string bin = std::string(NVMEBUS_BINARY);
  // parse throws on anything that is not one whole JSON document, which fails the test, so nothing
  // else may be printed to standard output.
  json j = json::parse(RunCommand(bin + " id-ctrl --json" + DriverFlag(), &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(j.at("command"), "id-ctrl");
  EXPECT_EQ(j.at("backend"), "model");
  EXPECT_TRUE(j.at("ok").get<bool>());
  EXPECT_EQ(j.at("status_name"), "SUCCESS");
  EXPECT_EQ(j.at("sent").at("opcode").get<int>(), 6);
  EXPECT_EQ(j.at("decoded").at("structure"), "identify-controller");
  EXPECT_EQ(j.at("decoded").at("mn"), "Virtual NVMe Controller");
  EXPECT_EQ(j.at("decoded").at("nn").get<int>(), 2);
  // Two hex digits for each byte: 4096 bytes give 8192 characters.
  EXPECT_EQ(j.at("data").get<std::string>().size(), 2 * 4096u);

  j = json::parse(RunCommand(bin + " smart-log --json" + DriverFlag(), &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(j.at("decoded").at("available_spare_percent").get<int>(), 100);
  EXPECT_EQ(j.at("decoded").at("temperature_kelvin").get<int>(), 310);

  j = json::parse(RunCommand(bin + " list-ns --json --format 512 --format 4096 --format 4096" + DriverFlag(), &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(j.at("namespaces").size(), 3u);
  EXPECT_EQ(j.at("namespaces").at(2).at("nsid").get<int>(), 3);

  j = json::parse(RunCommand(bin + " admin-passthru --opcode 0x0a --cdw10 0x99 --json" + DriverFlag(), &status));
  // Exit status 1 stands for a command that the controller refused; the JSON is still printed. Bad
  // options end with 2 and success with 0.
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(j.at("ok").get<bool>());
  EXPECT_EQ(j.at("pass_thru_status"), "EFI_DEVICE_ERROR");
  EXPECT_EQ(j.at("status_name"), "INVALID_FIELD");
  EXPECT_EQ(j.at("sent").at("cdw10").get<uint32_t>(), 0x99u);
}

TEST(NvmeCommands, BadOptionsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // Rows cover missing required options as well as bad values; 0x100, for one, is one more than
  // the single byte of an opcode can hold.
  const Case cases[] = {
      {{"id-ctrl", "--bogus"}, "--bogus"},
      {{"admin-passthru"}, "--opcode"},
      {{"admin-passthru", "--opcode", "0x100"}, "--opcode"},
      {{"io-passthru", "--opcode", "2", "--read", "--write"}, "excludes"},
      {{"get-feature"}, "--feature-id"},
      {{"get-feature", "-f", "7", "--sel", "4"}, "--sel"},
      {{"id-ns", "-n", "two"}, "not a number"},
      {{"error-log", "--entries", "0"}, "at least 1"},
      {{"smart-log", "--qemu", "--security", "opal"}, "--security"},
      {{"security-recv", "--security", "opal-sideways"}, "opal-sideways"},
      {{"list-ns", "--format", "513"}, "power of two"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "nvmebus");
    // args[2] exists only where the row has more than the subcommand, which {"get-feature"} has
    // not.
    SCOPED_TRACE(args.at(1) + " " + (args.size() > 2 ? args[2] : ""));
    std::ostringstream out, err;
    // Starts at -1, so the 2 must have been stored by the parser.
    int code = -1;
    EXPECT_FALSE(nvmebus::ParseCommandLine(args, out, err, &code).has_value());
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
  }
  int status = 0;
  // Once more through the real process, since the code set by the parser must also become the exit
  // status.
  RunCommand(std::string(NVMEBUS_BINARY) + " admin-passthru --opcode zz", &status);
  EXPECT_EQ(status, 2);
}

// One run against QEMU's controller: id-ctrl prints QEMU's model number.
class NvmeCommandsOnQemu : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so a machine without QEMU reports a
  // skip, not a failure. Only QemuMissing is caught; another exception still fails the test.
  void SetUp() override {
    nvmebus::NvmeCommandOptions o = Options(NvmeCommandKind::kIdCtrl);
    o.backend = nvmebus::BackendKind::kQemu;
    try {
      report_ = nvmebus::RunNvmeCommand(o);
    } catch (const nvmebus::QemuMissing &missing) {
      GTEST_SKIP() << missing.what();
    }
  }
  nvmebus::NvmeCommandReport report_;
};

TEST_F(NvmeCommandsOnQemu, IdCtrlPrintsQemusModelNumber) {
  ASSERT_TRUE(report_.ok()) << report_.error << report_.pass_thru_status << report_.status_name;
  EXPECT_EQ(report_.backend, "qemu");
  EXPECT_EQ(FieldText(report_.decoded.fields, "mn"), "QEMU NVMe Ctrl");
  EXPECT_EQ(FieldText(report_.decoded.fields, "vid"), "0x1b36");
  EXPECT_NE(nvmebus::NvmeCommandReportText(report_).find(": QEMU NVMe Ctrl\n"), std::string::npos);
}

}  // namespace
}  // namespace nvmebustest
