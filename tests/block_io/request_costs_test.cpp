// What one Block I/O request costs the platform, counted: the commands it
// sends, its register reads and writes, its Map and Unmap calls and its
// allocations. Each command rings the completion head doorbell and reads no
// register on a controller that completes at once; commands that go into
// the queue together share one submission tail doorbell (a plain format's
// pieces all go in together), others ring one each; a plain format maps the caller's buffer once per command, separate
// metadata maps its buffer too, and the extended format maps the bounce
// buffer once per request. Nothing is allocated per request. While a
// command is outstanding the wait reads the controller status for a fatal
// status once per ten microseconds of waiting, and no more often.
#include "disk_fixture.h"

namespace blockio {
namespace {

struct CostCase {
  const char *name;
  uint8_t format_index;  // 0: 512, 1: 512+8, 4: 4096
  bool extended;
  uint8_t pi_type;
  uint64_t bytes;
  bool write;
  uint64_t commands;
  uint64_t maps;  // and as many unmaps
  uint64_t tail_doorbells;
};

const CostCase kCostCases[] = {
    {"Plain512Read4KiB", 0, false, 0, 4096, false, 1, 1, 1},
    {"Plain512Write4KiB", 0, false, 0, 4096, true, 1, 1, 1},
    {"Plain4096Read1MiB", 4, false, 0, 1 << 20, false, 8, 8, 1},
    {"Plain512Write1MiB", 0, false, 0, 1 << 20, true, 8, 8, 1},
    {"SeparateMetadataRead4KiB", 1, false, 0, 4096, false, 1, 2, 1},
    {"SeparateMetadataWrite1MiB", 1, false, 0, 1 << 20, true, 8, 9, 8},
    {"ExtendedRead4KiB", 1, true, 0, 4096, false, 1, 1, 1},
    {"ExtendedWrite1MiB", 1, true, 0, 1 << 20, true, 9, 1, 9},
    {"ProtectionInfoRead64KiB", 1, false, 1, 64 << 10, false, 1, 1, 1},
};

using CostParam = std::tuple<spinetest::DriverKind, CostCase>;

class RequestCosts : public BlockIoTest, public ::testing::WithParamInterface<CostParam> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }
};

TEST_P(RequestCosts, CommandsRegistersMapsAndAllocationsPerRequest) {
  const CostCase &c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, c.pi_type, 8192)), false,
                               std::get<0>(GetParam())));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  HostBuffer buffer(c.bytes, 0, 0x3C);
  // The first request may set up what later ones reuse; the second is
  // the one counted.
  const auto request = [&] {
    return c.write ? bio->WriteBlocks(bio, bio->Media->MediaId, 16, c.bytes, buffer.data())
                   : bio->ReadBlocks(bio, bio->Media->MediaId, 16, c.bytes, buffer.data());
  };
  ASSERT_EQ(request(), EFI_SUCCESS);
  const uint64_t reads = model()->register_reads();
  const uint64_t writes = model()->register_writes();
  const uint64_t maps = pci().map_calls();
  const uint64_t unmaps = pci().unmap_calls();
  const uint64_t allocations = env().memory().counters().allocations;
  const size_t commands = IoCommandCount();

  ASSERT_EQ(request(), EFI_SUCCESS);

  EXPECT_EQ(IoCommandCount() - commands, c.commands);
  EXPECT_EQ(model()->register_writes() - writes, c.commands + c.tail_doorbells);
  EXPECT_EQ(model()->register_reads() - reads, 0u);
  EXPECT_EQ(pci().map_calls() - maps, c.maps);
  EXPECT_EQ(pci().unmap_calls() - unmaps, c.maps);
  EXPECT_EQ(env().memory().counters().allocations - allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, RequestCosts, spinetest::BothDriversWith(kCostCases), nvmetest::CaseName());

struct WaitCase {
  const char *name;
  uint32_t latency_us;  // fetch to completion of each I/O command
  uint64_t status_reads;  // at 10, 20, ... microseconds of waiting
};

const WaitCase kWaitCases[] = {
    {"Instant", 0, 0}, {"FiveMicroseconds", 5, 0}, {"TwentyFiveMicroseconds", 25, 2}, {"OneMillisecond", 1000, 99},
};

using WaitParam = std::tuple<spinetest::DriverKind, WaitCase>;

class StatusReadsWhileWaiting : public BlockIoTest, public ::testing::WithParamInterface<WaitParam> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }
};

TEST_P(StatusReadsWhileWaiting, OncePerTenMicroseconds) {
  const WaitCase &c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Boot(OneNamespace(FormattedNamespace(1, 0, false, 0, 8192)), false, std::get<0>(GetParam())));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  HostBuffer buffer(4096, 0, 0x3C);
  model()->SetCommandLatencyUs(0, c.latency_us);
  const uint64_t reads = model()->register_reads();
  ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 16, 4096, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(model()->register_reads() - reads, c.status_reads);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, StatusReadsWhileWaiting, spinetest::BothDriversWith(kWaitCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace blockio
