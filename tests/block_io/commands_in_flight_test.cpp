// A request in several commands on a device that works on several at once:
// the commands go to the I/O queue together, each with its own slice of the
// namespace's PRP-list page, their completions are taken in whatever order
// they come, and the queue state after the request is what one command
// after the other leaves. For the linked driver and the image.
#include <set>

#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "nvmebus/queue_state.h"

namespace blockio {
namespace {

using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;

// The parallel device: 80 us from fetch, a link of 3200 bytes per us, eight
// commands at once, 128 KiB per command (MDTS 5).
ControllerConfig ParallelDevice() {
  ControllerConfig config = OneNamespace(FormattedNamespace(1, 0, false, 0, 8192), 5);
  config.io_latency_us = 80;
  config.bytes_per_us = 3200;
  config.parallel_commands = 8;
  return config;
}

struct InFlightCase {
  const char *name;
  bool write;
  bool out_of_order;  // the first command completes after the second
  size_t page_offset;
};

const InFlightCase kInFlightCases[] = {
    {"Read", false, false, 0},
    {"Write", true, false, 0},
    {"ReadOutOfOrder", false, true, 0},
    {"WriteOutOfOrder", true, true, 0},
    {"ReadUnalignedBuffer", false, false, 8},
};

class CommandsInFlight : public BlockIoTest,
                         public ::testing::WithParamInterface<std::tuple<spinetest::DriverKind, InFlightCase>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }
};

TEST_P(CommandsInFlight, GoInTogetherAndLeaveTheQueueAsOneAfterTheOther) {
  const InFlightCase &c = std::get<1>(GetParam());
  Boot(ParallelDevice(), false, std::get<0>(GetParam()));
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  constexpr size_t kBytes = 1 << 20;
  constexpr uint64_t kLba = 64;
  const std::vector<uint8_t> disk = Pattern(kBytes, 3);
  const std::vector<uint8_t> payload = Pattern(kBytes, 4);
  Store(kLba, disk);
  const NVME_QUEUE_STATE before = *controller()->QueueState;
  const uint32_t slots = controller()->IoSqSize + 1;
  if (c.out_of_order) model()->InjectFault(Fault::OnOpcode(FaultKind::kCompleteAfterNext, QueueKind::kIo,
                                                          c.write ? NVME_IO_WRITE : NVME_IO_READ));

  HostBuffer buffer(kBytes, c.page_offset, 0x5A);
  if (c.write) {
    std::memcpy(buffer.data(), payload.data(), kBytes);
    ASSERT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, kLba, kBytes, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(StoredData(kLba, kBytes / 512), payload);
  } else {
    ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, kBytes, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer.bytes(), disk);
  }

  const std::vector<TraceEntry> commands = IoCommands(c.write ? NVME_IO_WRITE : NVME_IO_READ);
  ASSERT_EQ(commands.size(), 8u);
  // The last one went in before the first one was done, each with a list
  // of its own.
  EXPECT_LT(commands.back().submitted_ns, commands.front().completed_ns);
  std::set<uint64_t> lists;
  for (const TraceEntry &e : commands) lists.insert(uint64_t{e.dwords[8]} | (uint64_t{e.dwords[9]} << 32));
  EXPECT_EQ(lists.size(), commands.size()) << "two commands in flight shared a PRP list";
  for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(Slba(commands[i]), kLba + i * 256) << "command " << i;

  // One command after the other would have left the same queue state.
  const NVME_QUEUE_STATE &after = *controller()->QueueState;
  EXPECT_EQ(after.IoCommandId, static_cast<uint16_t>(before.IoCommandId + 8));
  EXPECT_EQ(after.IoSqTail, (before.IoSqTail + 8) % slots);
  EXPECT_EQ(after.IoSqHead, after.IoSqTail);
  EXPECT_EQ(after.IoCqHead, (before.IoCqHead + 8) % slots);
  // A wait that starts at slot 0 expects the phase tag of a new pass.
  uint32_t head = before.IoCqHead;
  uint8_t phase = before.IoPhase & 1u;
  for (int i = 0; i < 8; ++i) {
    if (head == 0) phase ^= 1u;
    head = (head + 1) % slots;
  }
  EXPECT_EQ(after.IoPhase & 1u, phase);
  EXPECT_EQ(after.AdminCommandId, before.AdminCommandId);

  // And the next request is served.
  HostBuffer again(4096);
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, 4096, again.data()), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CommandsInFlight, spinetest::BothDriversWith(kInFlightCases),
                         nvmetest::CaseName());

// Map cut to two blocks makes four pieces share each host page. A device
// that moves a command's data up to its completion, and completes them one
// after the other, still reaches the page of a piece whose neighbours are
// done while a later piece on the same page is in flight: no mapping of
// that page may end before the last of them is done.
struct SharedPageCase {
  const char *name;
  bool write;
  size_t page_offset;
};

const SharedPageCase kSharedPageCases[] = {
    {"Read", false, 0},
    {"Write", true, 0},
    {"ReadUnaligned", false, 512},
    {"WriteUnaligned", true, 512},
};

class SharedPages : public BlockIoTest,
                    public ::testing::WithParamInterface<std::tuple<spinetest::DriverKind, SharedPageCase>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }
};

TEST_P(SharedPages, StayMappedUntilEveryCommandOnThemIsDone) {
  const SharedPageCase &c = std::get<1>(GetParam());
  ControllerConfig config = ParallelDevice();
  config.parallel_commands = 1;
  Boot(config, false, std::get<0>(GetParam()));
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  constexpr size_t kBytes = 16 * 1024;
  constexpr uint64_t kLba = 8;
  const std::vector<uint8_t> disk = Pattern(kBytes, 5);
  const std::vector<uint8_t> payload = Pattern(kBytes, 6);
  Store(kLba, disk);
  const uint8_t opcode = c.write ? NVME_IO_WRITE : NVME_IO_READ;
  model()->InjectFault(Fault::OnOpcode(FaultKind::kDataAgainAtCompletion, QueueKind::kIo, opcode, -1));
  pci().map_faults().cap_bytes = 1024;
  pci().map_faults().cap_only = c.write ? sim::DmaOperation::kBusMasterRead : sim::DmaOperation::kBusMasterWrite;

  HostBuffer buffer(kBytes, c.page_offset, 0x5A);
  if (c.write) {
    std::memcpy(buffer.data(), payload.data(), kBytes);
    EXPECT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, kLba, kBytes, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(StoredData(kLba, kBytes / 512), payload);
  } else {
    EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, kBytes, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer.bytes(), disk);
  }
  pci().map_faults() = {};
  model()->ClearFaults();
  // Cut into pieces that were in flight together.
  const std::vector<TraceEntry> commands = IoCommands(opcode);
  ASSERT_EQ(commands.size(), kBytes / 1024);
  EXPECT_LT(commands[3].submitted_ns, commands[0].completed_ns);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SharedPages, spinetest::BothDriversWith(kSharedPageCases),
                         nvmetest::CaseName());


// A request whose commands are in flight when something goes wrong in the
// middle: the Map of a later piece fails, or the controller posts every
// completion twice. What was sent is collected, nothing stays mapped, a
// failed read holds the data of the pieces before the failure and zeros
// from there, and the next request is served.
class CommandsInFlightFaults : public BlockIoTest, public ::testing::WithParamInterface<spinetest::DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

TEST_P(CommandsInFlightFaults, MidRunMapFailureAndDuplicatedCompletions) {
  Boot(ParallelDevice(), false, GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  constexpr size_t kBytes = 1 << 20;
  constexpr size_t kPiece = 128 * 1024;
  constexpr uint64_t kLba = 64;
  const std::vector<uint8_t> disk = Pattern(kBytes, 7);
  Store(kLba, disk);

  // The fourth piece's Map fails while the first three are in flight.
  pci().map_faults().fail_call = pci().map_calls() + 4;
  HostBuffer buffer(kBytes, 0, 0x5A);
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, kBytes, buffer.data()), EFI_OUT_OF_RESOURCES);
  pci().map_faults() = {};
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), 3u);
  const std::vector<uint8_t> got = buffer.bytes();
  EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 3 * kPiece, got.begin()));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3 * kPiece, got.end()), std::vector<uint8_t>(kBytes - 3 * kPiece, 0));
  ExpectNoRequestMappings();

  // Every completion twice: the second of each is no one's, and is taken
  // off the queue on the way.
  const uint32_t slots = controller()->IoSqSize + 1;
  const uint16_t head = controller()->QueueState->IoCqHead;
  model()->InjectFault(Fault::OnOpcode(FaultKind::kDuplicateCompletion, QueueKind::kIo, NVME_IO_READ, -1));
  HostBuffer again(kBytes, 0, 0x5A);
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, kBytes, again.data()), EFI_SUCCESS);
  EXPECT_EQ(again.bytes(), disk);
  model()->ClearFaults();
  HostBuffer small(4096);
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, kLba, 4096, small.data()), EFI_SUCCESS);
  EXPECT_EQ(small.bytes(), std::vector<uint8_t>(disk.begin(), disk.begin() + 4096));
  EXPECT_EQ(controller()->QueueState->IoCqHead, (head + 2 * 8 + 1) % slots);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CommandsInFlightFaults, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
