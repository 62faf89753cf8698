// The JSON report parsed back: from the library, and from the nvmebus
// binary's standard output, it carries the same controllers, namespaces,
// device paths and partitions as the report it was made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/tool/tool_fixture.h"
#include "tools/nvmebus/boot/report_writers.h"

namespace nvmebustest {
namespace {

using nlohmann::json;

// Runs a command and returns its standard output and exit status.
std::string RunCommand(const std::string &command, int *status) {
  std::string out;
  // The shell started by popen runs the command; only its standard output comes through the pipe.
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  // Blocks are appended by their byte count, and reading ends at the first empty read, before
  // pclose waits for the command to finish.
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  *status = ::pclose(pipe);
  // status now holds pclose's raw wait status, not the exit code; 0 still means a normal exit with
  // code 0.
  return out;
}

// Compares by position, so order counts as well as content. The sizes are asserted before each
// loop to keep the indexes valid on both sides; a failed ASSERT leaves only this helper, and the
// caller carries on. capabilities and partitions are dereferenced, so the report must have them
// filled in.
void ExpectSameAsReport(const json &j, const nvmebus::Report &r) {
  EXPECT_EQ(j.at("ok").get<bool>(), r.ok);
  EXPECT_EQ(j.at("driver").at("load_status"), r.load_status);
  EXPECT_EQ(j.at("driver").at("name"), r.driver_name);
  ASSERT_EQ(j.at("controllers").size(), r.controllers.size());
  for (size_t i = 0; i < r.controllers.size(); ++i) {
    const json &c = j.at("controllers").at(i);
    const nvmebus::ControllerReport &rc = r.controllers[i];
    EXPECT_EQ(c.at("handle").at("device_path"), rc.handle.device_path);
    EXPECT_EQ(c.at("handle").at("protocols").get<std::vector<std::string>>(), rc.handle.protocols);
    EXPECT_EQ(c.at("serial"), rc.serial);
    EXPECT_EQ(c.at("version"), rc.version);
    EXPECT_EQ(c.at("capabilities").at("max_transfer").get<uint64_t>(), rc.capabilities->max_transfer);
    ASSERT_EQ(c.at("namespaces").size(), rc.namespaces.size());
    for (size_t k = 0; k < rc.namespaces.size(); ++k) {
      const json &n = c.at("namespaces").at(k);
      const nvmebus::NamespaceReport &rn = rc.namespaces[k];
      EXPECT_EQ(n.at("nsid").get<uint32_t>(), rn.nsid);
      EXPECT_EQ(n.at("eui64"), rn.eui64);
      EXPECT_EQ(n.at("handle").at("device_path"), rn.handle.device_path);
      EXPECT_EQ(n.at("media").at("block_size").get<uint32_t>(), rn.block_size);
      EXPECT_EQ(n.at("media").at("last_block").get<uint64_t>(), rn.last_block);
      EXPECT_EQ(n.at("format").at("name"), rn.format);
      // The outer key is the table read from the namespace, the inner one its list, like
      // rn.partitions->partitions.
      const json &parts = n.at("partitions").at("partitions");
      ASSERT_EQ(parts.size(), rn.partitions->partitions.size());
      for (size_t p = 0; p < parts.size(); ++p) {
        EXPECT_EQ(parts.at(p).at("name"), rn.partitions->partitions[p].name);
        EXPECT_EQ(parts.at(p).at("start_lba").get<uint64_t>(), rn.partitions->partitions[p].start_lba);
        EXPECT_EQ(parts.at(p).at("type"), rn.partitions->partitions[p].type);
      }
    }
  }
  ASSERT_EQ(j.at("stages").size(), r.stages.size());
  for (size_t i = 0; i < r.stages.size(); ++i) {
    EXPECT_EQ(j.at("stages").at(i).at("name"), r.stages[i].name);
    EXPECT_EQ(j.at("stages").at(i).at("commands").get<size_t>(), r.stages[i].commands);
  }
}

TEST(JsonReport, ParsedBackFromTheLibraryMatchesTheReport) {
  nvmebus::BootOptions o = SmallPlatform();
  o.trace = true;
  const nvmebus::Report r = nvmebus::RunBoot(o);
  ASSERT_TRUE(r.ok);
  // Going through text and back also puts the writer's escaping and number formatting under test.
  const json j = json::parse(nvmebus::ReportToJson(r).dump());
  ExpectSameAsReport(j, r);
  // The trace of each stage is there, command by command.
  const json &connect = j.at("stages").at(1);
  // Stage 1 is confirmed by name before its trace is compared with that of r.stages[1].
  ASSERT_EQ(connect.at("name"), "connect");
  ASSERT_EQ(connect.at("trace").size(), r.stages[1].trace.size());
  EXPECT_EQ(connect.at("trace").at(0).at("opcode_name"), r.stages[1].trace[0].opcode_name);
}

TEST(JsonReport, TheBinaryPrintsTheReportAsJson) {
  int status = 0;
  const std::string out = RunCommand(std::string(NVMEBUS_BINARY) + " boot --linked --generate 4M --json", &status);
  ASSERT_EQ(status, 0) << out;
  json j;
  // parse throws on text that is not JSON; the macro turns that into a failure that shows the
  // output.
  ASSERT_NO_THROW(j = json::parse(out)) << out;
  // The same platform is built here from options: the linked driver and a default controller with
  // 4M, or 4 << 20 bytes. The binary's run is a separate one, so the compared fields have to come
  // out alike from run to run.
  nvmebus::BootOptions o;
  o.driver = nvmebus::DriverSource::kLinked;
  nvmebus::ControllerOptions c = nvmebus::DefaultController();
  c.generated_bytes = 4ull << 20;
  o.controllers.push_back(c);
  ExpectSameAsReport(j, nvmebus::RunBoot(o));
  EXPECT_EQ(j.at("controllers").at(0).at("namespaces").size(), 2u);
  EXPECT_EQ(j.at("problems").size(), 0u);
}

}  // namespace
}  // namespace nvmebustest
