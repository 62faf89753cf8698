// The device that works on several I/O commands at once: each command pays
// its latency from its fetch or from when a place frees up, their data
// share one link one transfer after the other, and the completions come
// when their data is through. And a completion posted after the next one
// of its queue, out of order.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;

struct ParallelCase {
  const char *name;
  uint32_t places;  // parallel_commands
  std::vector<uint64_t> completed_us;  // of the four reads, from their common fetch
};

class ParallelTiming : public ::testing::TestWithParam<ParallelCase> {};

// Four reads of 4 KiB go in with one doorbell each at the same moment, on a
// device with 10 us of latency and a link of 4096 bytes per us.
TEST_P(ParallelTiming, CompletionsFollowThePlacesAndTheSharedLink) {
  const ParallelCase &c = GetParam();
  ControllerConfig config;
  config.io_latency_us = 10;
  config.bytes_per_us = 4096;
  config.parallel_commands = c.places;
  Bench b(config);
  b.Up();
  nvmetest::DmaBuffer data(*b.nvme, 4);
  ASSERT_TRUE(data.ok());
  const uint64_t start = b.clock.NowNs();
  std::vector<uint16_t> cids(4);
  for (uint32_t i = 0; i < 4; ++i) {
    NVME_SQ_ENTRY read = Rw(NVME_IO_READ, 1, i * 8, 8);
    read.Prp1 = data.bus() + i * 4096;
    ASSERT_EQ(b.nvme->Post(1, read, &cids[i]), EFI_SUCCESS);
  }
  for (int us = 0; us < 100; ++us) b.clock.AdvanceUs(1);
  const auto &entries = b.ctrl->trace().entries();
  ASSERT_GE(entries.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const auto &e = entries[entries.size() - 4 + i];
    ASSERT_TRUE(e.completed) << "read " << i;
    EXPECT_EQ(e.completed_ns - start, c.completed_us[i] * 1000) << "read " << i;
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(b.nvme->WaitCompletion(1, cids[i], &cqe), EFI_SUCCESS);
    EXPECT_FALSE(NvmeStatusIsError(cqe.Status));
  }
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Latency, ParallelTiming,
                         ::testing::Values(
                             // Off: every command on its own, none waiting for another.
                             ParallelCase{"Off", 0, {11, 11, 11, 11}},
                             // One place: one command after the other.
                             ParallelCase{"OnePlace", 1, {11, 22, 33, 44}},
                             // Two places: the third takes the place the first frees.
                             ParallelCase{"TwoPlaces", 2, {11, 12, 22, 23}},
                             // Eight places: one latency, then the link one read after the other.
                             ParallelCase{"EightPlaces", 8, {11, 12, 13, 14}}),
                         nvmetest::CaseName());

// The first of three commands completes right after the second.
TEST(OutOfOrder, CompletionIsPostedAfterTheNextOneOfItsQueue) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::OnOpcode(FaultKind::kCompleteAfterNext, QueueKind::kIo, NVME_IO_FLUSH));
  std::vector<uint16_t> posted;
  b.ctrl->trace().SetCallback([&](sim::nvme::TraceEvent event, const sim::nvme::TraceEntry &e) {
    if (event == sim::nvme::TraceEvent::kCompleted && !e.admin) posted.push_back(e.cid);
  });
  std::vector<uint16_t> cids(3);
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cids[0]), EFI_SUCCESS);
  EXPECT_TRUE(posted.empty());
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cids[1]), EFI_SUCCESS);
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cids[2]), EFI_SUCCESS);
  EXPECT_EQ(posted, (std::vector<uint16_t>{cids[1], cids[0], cids[2]}));
  b.ctrl->trace().SetCallback(nullptr);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

// With nothing after it, the completion comes only as the host disables
// the controller.
TEST(OutOfOrder, WithoutANextCommandTheCompletionWaitsForTheDisable) {
  Bench b;
  b.Up();
  b.ctrl->InjectFault(Fault::OnOpcode(FaultKind::kCompleteAfterNext, QueueKind::kIo, NVME_IO_FLUSH));
  uint16_t cid = 0;
  ASSERT_EQ(b.nvme->Post(1, Command(NVME_IO_FLUSH, 1), &cid), EFI_SUCCESS);
  b.clock.AdvanceUs(1000);
  EXPECT_FALSE(b.ctrl->trace().entries().back().completed);
  b.nvme->Write32(NVME_REG_CC, b.ctrl->cc() & ~NVME_CC_EN);
  EXPECT_TRUE(b.ctrl->trace().entries().back().completed);
}

}  // namespace
}  // namespace nvmemodel
