// One boot against QEMU's NVMe controller: the same report as against the
// model, with QEMU's identity, and its commands traced through the queues.
#include <gtest/gtest.h>

#include "tests/tool/tool_fixture.h"

namespace nvmebustest {
namespace {

TEST(QemuBoot, ReportShowsQemusControllerNamespacesAndPartitions) {
  // The second format has metadata, which QEMU keeps after the data in the
  // disk file: the namespace still has the whole generated size.
  nvmebus::BootOptions o = SmallPlatform({nvmebus::NamespaceFormat{512, 0}, nvmebus::NamespaceFormat{4096, 8}});
  o.backend = nvmebus::BackendKind::kQemu;
  o.trace = true;
  nvmebus::Report r;
  try {
    r = nvmebus::RunBoot(o);
  } catch (const nvmebus::QemuMissing &missing) {
    GTEST_SKIP() << missing.what();
  }
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  ASSERT_EQ(r.controllers.size(), 1u);
  const nvmebus::ControllerReport &c = r.controllers[0];
  EXPECT_EQ(c.backend, "qemu");
  EXPECT_EQ(c.vendor_id, 0x1b36);
  EXPECT_EQ(c.connect_status, "EFI_SUCCESS");
  ASSERT_TRUE(c.started);
  EXPECT_EQ(c.model, "QEMU NVMe Ctrl");
  EXPECT_EQ(c.serial, "NVMEBUS0001");
  ASSERT_EQ(c.namespaces.size(), 2u);
  const uint32_t sizes[] = {512, 4096};
  for (size_t i = 0; i < 2; ++i) {
    const nvmebus::NamespaceReport &n = c.namespaces[i];
    EXPECT_EQ(n.nsid, i + 1);
    EXPECT_EQ(n.handle.device_path, "PciRoot(0x0)/Pci(0x1,0x0)/NVMe(0x" + std::to_string(i + 1) +
                                        ",4e-56-4d-45-00-00-00-0" + std::to_string(i + 1) + ")");
    EXPECT_EQ(n.block_size, sizes[i]);
    EXPECT_EQ(n.size_bytes, 4ull << 20);
    EXPECT_EQ(n.metadata_bytes, i == 0 ? 0 : 8);
    ASSERT_TRUE(n.partitions.has_value());
    EXPECT_EQ(n.partitions->scheme, "GPT");
    EXPECT_EQ(n.partitions->partitions.size(), 2u);
  }
  // The tracer saw the driver's commands go through QEMU's queues.
  const nvmebus::StageReport *connect = FindStage(r, "connect");
  ASSERT_NE(connect, nullptr);
  ASSERT_FALSE(connect->trace.empty());
  for (const auto &cmd : connect->trace) {
    EXPECT_TRUE(cmd.completed) << cmd.opcode_name;
    EXPECT_EQ(cmd.status_name, "SUCCESS") << cmd.opcode_name;
  }
  const auto &reads = FindStage(r, "inspect")->trace;
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const auto &cmd) { return cmd.opcode_name == "read"; }));
}

// QEMU's controller offers no Security Send or Receive (OACS bit 0 clear):
// with a memory overwrite requested, the whole walk sends it no security
// command, neither the TPer reset at connect nor anything at ready to boot.
TEST(QemuBoot, NoSecurityCommandReachesAControllerWithoutThem) {
  nvmebus::BootOptions o = SmallPlatform({nvmebus::NamespaceFormat{512, 0}});
  o.backend = nvmebus::BackendKind::kQemu;
  o.trace = true;
  o.memory_overwrite = true;
  nvmebus::Report r;
  try {
    r = nvmebus::RunBoot(o);
  } catch (const nvmebus::QemuMissing &missing) {
    GTEST_SKIP() << missing.what();
  }
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.controllers.size(), 1u);
  ASSERT_TRUE(r.controllers[0].capabilities.has_value());
  EXPECT_FALSE(r.controllers[0].capabilities->security_commands);
  ASSERT_NE(FindStage(r, "ready to boot"), nullptr);
  size_t traced = 0;
  for (const nvmebus::StageReport &stage : r.stages) {
    traced += stage.trace.size();
    for (const auto &cmd : stage.trace) {
      EXPECT_EQ(cmd.opcode_name.find("security"), std::string::npos) << stage.name << ": " << cmd.opcode_name;
    }
  }
  EXPECT_GT(traced, 0u);
}

}  // namespace
}  // namespace nvmebustest
