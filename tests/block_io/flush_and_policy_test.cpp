// FlushBlocks, and WriteBlocks asking the platform's block write policy
// first: only EFI_ACCESS_DENIED refuses a write.
#include "disk_fixture.h"
#include "nvme/status_codes.h"

namespace blockio {
namespace {

using sim::nvme::Fault;
using sim::nvme::QueueKind;

TEST_F(BlockIoTest, FlushSendsOneFlushForTheNamespaceOnTheIoQueue) {
  // The second namespace has NSID 3, so a flush sent with a fixed NSID of 1, or to the first
  // namespace found, would fail the nsid check below.
  NamespaceConfig second = FormattedNamespace(3, 4);
  ControllerConfig config = OneNamespace(FormattedNamespace(1, 0));
  config.namespaces.push_back(second);
  Boot(config);
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo(3);
  ASSERT_NE(bio, nullptr);

  ASSERT_EQ(bio->FlushBlocks(bio), EFI_SUCCESS);
  const std::vector<TraceEntry> flushes = IoCommands(NVME_IO_FLUSH);
  ASSERT_EQ(flushes.size(), 1u);
  // Counting every I/O-queue command as well shows that the flush brought no read or write with
  // it.
  EXPECT_EQ(IoCommandCount(), 1u);
  EXPECT_EQ(flushes[0].nsid, 3u);
  EXPECT_EQ(flushes[0].sqid, controller()->IoQueueId);
  EXPECT_EQ(flushes[0].dwords[0] & 0xFF00u, 0u);  // FUSE and PSDT
  // Dword 1 holds the NSID checked above. The rest cover the metadata and data pointers and the
  // command-specific dwords, none of which Flush uses.
  for (int dw = 2; dw < 16; ++dw) EXPECT_EQ(flushes[0].dwords[dw], 0u) << "dword " << dw;

  // The flush checks no media state, and reports the controller's error.
  bio->Media->MediaId = 5;
  model()->InjectFault(Fault::StatusOpcode(QueueKind::kIo, NVME_IO_FLUSH, NVME_SCT_MEDIA, NVME_SC_WRITE_FAULT));
  EXPECT_EQ(bio->FlushBlocks(bio), EFI_DEVICE_ERROR);
  bio->Media->MediaId = 0;
  // Two in total, one per call: the failing flush reached the controller despite the changed
  // MediaId and was not retried.
  EXPECT_EQ(IoCommands(NVME_IO_FLUSH).size(), 2u);
}

struct PolicyCase {
  const char *name;
  EFI_STATUS answer;
  // Passed to WriteBlocks as its MediaId. The medium's own is 0, so 9 is a mismatch.
  uint32_t media_id;
  EFI_STATUS expected;
  bool written;
};

// The two rows with media ID 9 fix the order of the checks: a denial hides the mismatch, while an
// allowed write goes on to fail with EFI_MEDIA_CHANGED.
const PolicyCase kPolicyCases[] = {
    {"AccessDeniedRefuses", EFI_ACCESS_DENIED, 0, EFI_ACCESS_DENIED, false},
    {"AccessDeniedBeforeAnyCheck", EFI_ACCESS_DENIED, 9, EFI_ACCESS_DENIED, false},
    {"WriteProtectedDoesNotStopTheWrite", EFI_WRITE_PROTECTED, 0, EFI_SUCCESS, true},
    {"OtherErrorDoesNotStopTheWrite", EFI_DEVICE_ERROR, 0, EFI_SUCCESS, true},
    {"SuccessLetsTheWriteGoOn", EFI_SUCCESS, 0, EFI_SUCCESS, true},
    {"AllowedWriteStillChecksMediaId", EFI_SUCCESS, 9, EFI_MEDIA_CHANGED, false},
};

class WritePolicy : public BlockIoTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(WritePolicy, IsAskedWithTheRequestBeforeAnythingElse) {
  const PolicyCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, 0)), /*with_policy=*/true);
  ASSERT_EQ(gBlockWritePolicy, policy().protocol());
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> before = Pattern(4 * 512, 40);
  // Goes straight into the model, so it adds neither a policy call nor a traced write to the
  // counts below.
  Store(20, before);

  policy().QueueResult(c.answer);
  const std::vector<uint8_t> payload = Pattern(4 * 512, 41);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());
  EXPECT_EQ(bio->WriteBlocks(bio, c.media_id, 20, payload.size(), out.data()), c.expected);

  ASSERT_EQ(policy().calls().size(), 1u);
  const host::WritePolicyCall &call = policy().calls()[0];
  EXPECT_EQ(call.self, policy().protocol());
  EXPECT_EQ(call.block_io, bio);
  EXPECT_EQ(call.lba, 20u);
  EXPECT_EQ(call.buffer_size, payload.size());
  EXPECT_EQ(IoCommands(NVME_IO_WRITE).size(), c.written ? 1u : 0u);
  // The two patterns use different seeds, so a refused write that still reached the disk would
  // show here.
  EXPECT_EQ(StoredData(20, 4), c.written ? payload : before);
  EXPECT_EQ(out.bytes(), payload);

  // Reads never ask the policy.
  HostBuffer in(payload.size());
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 20, in.size(), in.data()), EFI_SUCCESS);
  // Still the one call made by the write above.
  EXPECT_EQ(policy().calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, WritePolicy, ::testing::ValuesIn(kPolicyCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace blockio
