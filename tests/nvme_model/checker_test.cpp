// Each protocol-checker rule, caught when a host breaks it; correct use is
// covered by every other test asserting an empty list.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Stands in for a bad address where a case needs the controller's own DMA to fail.
constexpr uint64_t kUnmapped = 0x0000'7000'0000'0000ULL;  // never a bus address of the IOVA space

// Sends a command whose data pointers the caller has already set and returns its completion. A
// refusal still counts as a successful call here; ExpectStatus judges the NVMe status.
NVME_CQ_ENTRY Submit(Bench &b, uint16_t qid, const NVME_SQ_ENTRY &cmd) {
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->Submit(qid, cmd, &cqe), EFI_SUCCESS);
  return cqe;
}

// A read of `bytes` on namespace 1 with the given data pointers.
NVME_SQ_ENTRY ReadWith(uint32_t bytes, uint64_t prp1, uint64_t prp2) {
  // Counts 512-byte blocks, so bytes must be a multiple of 512; 12288 gives 24. The pointers are
  // stored as given, which lets a case build layouts that break the rules.
  NVME_SQ_ENTRY cmd = Rw(NVME_IO_READ, 1, 0, bytes / 512);
  cmd.Prp1 = prp1;
  cmd.Prp2 = prp2;
  return cmd;
}

// Both parts are compared because a status code has a meaning only within its status code type.
void ExpectStatus(const NVME_CQ_ENTRY &cqe, uint8_t sct, uint8_t sc) {
  EXPECT_EQ(Sct(cqe), sct);
  EXPECT_EQ(Sc(cqe), sc);
}

struct RuleCase {
  const char *name;
  Rule rule;
  // Receives a controller that is already up and has no violations recorded.
  void (*run)(Bench &);
  // Null means the default configuration will do, so rows that need no change can omit it.
  void (*configure)(ControllerConfig &) = nullptr;
};

// A row must break its own rule and no other, because the test rejects a violation of a different
// kind. The rest of each command is therefore kept valid, with real buffers wherever the address
// is not the point.
const RuleCase kRules[] = {
    {"Prp1NotDwordAligned", Rule::kPrp1Alignment,
     [](Bench &b) {
       nvmetest::DmaBuffer buf(b.io, 1);
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_IDENTIFY, 0, NVME_CNS_CONTROLLER);
       cmd.Prp1 = buf.bus() + 2;
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_PRP_OFFSET);
     }},
    {"Prp2DataPointerNotPageAligned", Rule::kPrp2Alignment,
     [](Bench &b) {
       nvmetest::DmaBuffer buf(b.io, 2);
       // Starting at 0x800, the first page supplies 2048 bytes and the other 2048 fit in one page,
       // so PRP2 is a data pointer and not a list. 0x1008 would be acceptable for a list, but not
       // for a data page.
       ExpectStatus(Submit(b, 1, ReadWith(4096, buf.bus() + 0x800, buf.bus() + 0x1008)), NVME_SCT_GENERIC,
                    NVME_SC_INVALID_PRP_OFFSET);
     }},
    {"PrpListNotQwordAligned", Rule::kPrpListAlignment,
     [](Bench &b) {
       nvmetest::DmaBuffer buf(b.io, 3), list(b.io, 1);
       // 12288 bytes are three pages. PRP1 covers the first and two remain, so PRP2 must point to
       // a list; adding 4 keeps dword alignment but breaks the qword alignment a list needs.
       ExpectStatus(Submit(b, 1, ReadWith(12288, buf.bus(), list.bus() + 4)), NVME_SCT_GENERIC,
                    NVME_SC_INVALID_PRP_OFFSET);
     }},
    {"PrpListEntryNotPageAligned", Rule::kPrpListEntryAlignment,
     [](Bench &b) {
       nvmetest::DmaBuffer buf(b.io, 3), list(b.io, 1);
       // The first entry is correct and the second is 0x10 past a page boundary, so the check has
       // to go beyond the start of the list.
       const uint64_t entries[2] = {buf.bus() + 0x1000, buf.bus() + 0x2010};
       std::memcpy(list.host(), entries, sizeof entries);
       ExpectStatus(Submit(b, 1, ReadWith(12288, buf.bus(), list.bus())), NVME_SCT_GENERIC, NVME_SC_INVALID_PRP_OFFSET);
     }},
    {"PrpListOutsideAnyMapping", Rule::kPrpListFault,
     [](Bench &b) {
       nvmetest::DmaBuffer buf(b.io, 3);
       ExpectStatus(Submit(b, 1, ReadWith(12288, buf.bus(), kUnmapped)), NVME_SCT_GENERIC, NVME_SC_DATA_TRANSFER_ERROR);
       // One fault means the list read failed and no data transfer was tried after it.
       EXPECT_EQ(b.dma_faults().size(), 1u);
     }},
    {"DataBufferOutsideAnyMapping", Rule::kDataTransferFault,
     [](Bench &b) {
       ExpectStatus(Submit(b, 1, ReadWith(512, kUnmapped, 0)), NVME_SCT_GENERIC, NVME_SC_DATA_TRANSFER_ERROR);
       // 512 bytes fit within PRP1's page, so the zero PRP2 is not used and the one fault belongs
       // to PRP1.
       EXPECT_EQ(b.dma_faults().size(), 1u);
     }},
    {"TransferOverMdts", Rule::kTransferOverMdts,
     [](Bench &b) {  // MDTS 5: 128 KiB; 257 blocks of 512 bytes are more
       nvmetest::DmaBuffer buf(b.io, 1);
       // 257 * 512 is 131584, one block over the limit of 131072. A one-page buffer and a zero
       // PRP2 are enough because the length is refused before the pointers matter.
       ExpectStatus(Submit(b, 1, ReadWith(257 * 512, buf.bus(), 0)), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     }},
    {"QueueIdentifierBeyondTheGrant", Rule::kQueueIdOutOfRange,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 1);
       // The upper half of Cdw10 is the zero-based queue size, so 15 means 16 entries, and the
       // lower half is the queue identifier. Bit 0 of Cdw11 marks the queue as contiguous.
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_CQ, 0, (15u << 16) | 17u, 1);  // 16 queues granted
       cmd.Prp1 = q.bus();
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_COMMAND_SPECIFIC, NVME_SC_INVALID_QID);
     }},
    {"QueueSizeAboveMqes", Rule::kQueueSizeOutOfRange,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 16);
       // The size field is zero-based: 1024 asks for 1025 entries, one more than MQES 1023 allows.
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_CQ, 0, (1024u << 16) | 2u, 1);  // MQES 1023
       cmd.Prp1 = q.bus();
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_COMMAND_SPECIFIC, NVME_SC_INVALID_QUEUE_SIZE);
     }},
    {"QueueOfOneEntry", Rule::kQueueSizeOutOfRange,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 1);
       // A size field of 0 means one entry. A ring keeps one slot free to tell full from empty, so
       // such a queue could hold nothing.
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_CQ, 0, 2u, 1);
       cmd.Prp1 = q.bus();
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_COMMAND_SPECIFIC, NVME_SC_INVALID_QUEUE_SIZE);
     }},
    {"QueueBaseNotPageAligned", Rule::kQueueBaseAlignment,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 2);
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_CQ, 0, (15u << 16) | 2u, 1);
       cmd.Prp1 = q.bus() + 0x200;
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     }},
    {"NonContiguousQueue", Rule::kQueueContiguity,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 1);
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_CQ, 0, (15u << 16) | 2u, 0);
       cmd.Prp1 = q.bus();
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     }},
    {"SubmissionQueueOnAMissingCompletionQueue", Rule::kQueueDoesNotExist,
     [](Bench &b) {
       nvmetest::DmaBuffer q(b.io, 1);
       // The upper half of Cdw11 names the completion queue. Number 7 has not been created, while
       // the size, identifier and address are valid.
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_SQ, 0, (15u << 16) | 2u, (7u << 16) | 1u);
       cmd.Prp1 = q.bus();
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_COMMAND_SPECIFIC, NVME_SC_CQ_INVALID);
     }},
    {"CompletionQueueDeletedBeforeItsSubmissionQueue", Rule::kQueueDeleteOrder,
     [](Bench &b) {
       ExpectStatus(Submit(b, 0, Command(NVME_ADMIN_DELETE_IO_CQ, 0, 1)), NVME_SCT_COMMAND_SPECIFIC,
                    NVME_SC_INVALID_QUEUE_DELETION);
       // The refused deletion must leave the completion queue in place, since submission queue 1
       // still posts to it.
       EXPECT_TRUE(b.ctrl->IoCqExists(1));
     }},
    {"DoorbellBeyondTheQueue", Rule::kDoorbellBeyondQueue,
     [](Bench &b) { b.nvme->Write32(b.nvme->DoorbellOffset(1, false), 16); }},
    {"HeadDoorbellPastThePostedCompletions", Rule::kHeadPassesPosted,
     [](Bench &b) { b.nvme->Write32(b.nvme->DoorbellOffset(1, true), 5); }},
    {"DoorbellOfAMissingQueue", Rule::kQueueDoesNotExist,
     [](Bench &b) { b.nvme->Write32(b.nvme->DoorbellOffset(5, false), 1); }},
    {"DoorbellWhileDisabled", Rule::kDoorbellWhileDisabled,
     [](Bench &b) {
       ASSERT_EQ(b.nvme->Disable(), EFI_SUCCESS);
       b.nvme->Write32(b.nvme->DoorbellOffset(0, false), 1);
     }},
    {"DoorbellOffsetBetweenDoorbells", Rule::kDoorbellAlignment,
     [](Bench &b) { b.nvme->Write32(NVME_REG_DOORBELL_BASE + 8 + 4, 1); },
     [](ControllerConfig &c) { c.dstrd = 1; }},
    {"CidReusedWhileOutstanding", Rule::kCidReused,
     [](Bench &b) {
       // An event request stays outstanding until an event arrives, so it holds CID 40 while the
       // keep-alive uses the same number. The completion awaited below comes from the second
       // command, which is answered despite the recorded violation.
       NVME_SQ_ENTRY aer = Command(NVME_ADMIN_ASYNC_EVENT_REQUEST);
       aer.Cid = 40;
       ASSERT_EQ(b.nvme->Post(0, aer, nullptr, false), EFI_SUCCESS);
       NVME_SQ_ENTRY keep = Command(NVME_ADMIN_KEEP_ALIVE);
       keep.Cid = 40;
       ASSERT_EQ(b.nvme->Post(0, keep, nullptr, false), EFI_SUCCESS);
       NVME_CQ_ENTRY cqe{};
       EXPECT_EQ(b.nvme->WaitCompletion(0, 40, &cqe), EFI_SUCCESS);
     }},
    {"CcEntrySizeRewrittenWhileEnabled", Rule::kCcChangedWhileEnabled,
     [](Bench &b) {
       // Asks for submission entries of 2^7 bytes while enabled. The register must still read 6,
       // so the change is recorded but not taken over.
       b.nvme->Write32(NVME_REG_CC, NvmeCcBuild(1, 0, 0, 0, 0, 7, 4));
       EXPECT_EQ(NvmeCcIosqes(b.nvme->Read32(NVME_REG_CC)), 6);
     }},
    {"CcPageSizeRewrittenWhileEnabled", Rule::kCcChangedWhileEnabled,
     [](Bench &b) { b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN | (1u << NVME_CC_MPS_SHIFT)); }},
    {"EnableBeforeNotReady", Rule::kEnableWhileNotReady,
     [](Bench &b) {
       // With a 5 ms disable delay, RDY is still set when the second write turns EN back on.
       b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
       b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
     },
     [](ControllerConfig &c) { c.disable_delay_ms = 5; }},
    {"DisableWhileBecomingReady", Rule::kDisableWhileBecomingReady,
     [](Bench &b) {
       b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
       b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
       // RDY must still be 0 at this point, otherwise the next write would be an ordinary disable
       // and break no rule.
       ASSERT_EQ(b.nvme->Read32(NVME_REG_CSTS) & NVME_CSTS_RDY, 0u);
       b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
     },
     [](ControllerConfig &c) { c.ready_delay_ms = 5; }},
    {"AdminQueueRegisterWrittenWhileEnabled", Rule::kAdminQueueAttributes,
     [](Bench &b) { b.nvme->Write32(NVME_REG_AQA, NvmeAqaBuild(7, 7)); }},
    {"RegisterReadOfTwoBytes", Rule::kRegisterAccess,
     [](Bench &b) {
       UINT16 v = 0;
       // The two-byte read is recorded as a violation yet still returns the low half of the
       // register.
       ASSERT_EQ(b.io->Mem.Read(b.io, EfiPciIoWidthUint16, 0, NVME_REG_CSTS, 1, &v), EFI_SUCCESS);
       EXPECT_EQ(v, NVME_CSTS_RDY);
     }},
    {"SubmissionQueueOutsideAnyMapping", Rule::kQueueFetchFault,
     [](Bench &b) {
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_CREATE_IO_SQ, 0, (15u << 16) | 2u, (1u << 16) | 1u);
       cmd.Prp1 = kUnmapped;
       ExpectStatus(Submit(b, 0, cmd), 0, 0);  // the address is not checked until used
       // Moving the tail to 1 makes the controller fetch the first entry, which is when the bad
       // queue address is found.
       b.nvme->Write32(b.nvme->DoorbellOffset(2, false), 1);
     }},
    {"SglDataPointer", Rule::kUnsupportedDataPointer,
     [](Bench &b) {
       NVME_SQ_ENTRY cmd = Command(NVME_ADMIN_IDENTIFY, 0, NVME_CNS_CONTROLLER);
       cmd.Flags = NvmeSqFlagsBuild(0, NVME_PSDT_SGL_BUFFER);
       ExpectStatus(Submit(b, 0, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     }},
    {"FusedCommand", Rule::kFusedCommand,
     [](Bench &b) {
       NVME_SQ_ENTRY cmd = Rw(NVME_IO_COMPARE, 1, 0, 1);
       cmd.Flags = NvmeSqFlagsBuild(NVME_FUSE_FIRST, 0);
       ExpectStatus(Submit(b, 1, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     }},
    {"MetadataPointerNotDwordAligned", Rule::kMetadataPointer,
     [](Bench &b) {
       nvmetest::DmaBuffer data(b.io, 1), meta(b.io, 1);
       NVME_SQ_ENTRY cmd = ReadWith(512, data.bus(), 0);
       cmd.Mptr = meta.bus() + 2;
       ExpectStatus(Submit(b, 1, cmd), NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD);
     },
     [](ControllerConfig &c) {
       // A format with separate metadata is needed, because the pointer check applies when the
       // metadata has a buffer of its own.
       c.namespaces[0].formats = sim::nvme::StandardLbaFormats();
       c.namespaces[0].format_index = 2;  // 512 + 16, separate
     }},
};

class CheckerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CheckerRule, IsRecordedWithADescription) {
  ControllerConfig config;
  if (GetParam().configure) GetParam().configure(config);
  Bench b(config);
  b.Up();
  // Confirms that bringing the controller up broke no rule, so what is found later comes from the
  // case itself.
  ASSERT_TRUE(b.Clean()) << b.Report();
  // An ASSERT that fails inside the case returns from its lambda alone; the checks below still
  // run.
  GetParam().run(b);
  const auto &v = b.ctrl->checker().violations();
  ASSERT_FALSE(v.empty()) << "rule not caught: " << sim::nvme::RuleName(GetParam().rule);
  for (const auto &violation : v) {
    EXPECT_EQ(violation.rule, GetParam().rule) << b.Report();
    EXPECT_FALSE(violation.description.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckerRule, ::testing::ValuesIn(kRules), nvmetest::CaseName());

TEST(Checker, PrpListsThatChainAcrossPagesAreFollowed) {
  // 2 MiB + 8 KiB from an offset: the first list page holds 511 entries and a
  // chain pointer to a second page. MDTS 0 lifts the transfer limit.
  ControllerConfig config;
  config.mdts = 0;
  config.namespaces[0].blocks = 8192;
  Bench b(config);
  b.Up();
  const size_t bytes = (2u << 20) + 8192;
  std::vector<uint8_t> pattern(bytes);
  // i * 13 repeats after 256 bytes, so it would give identical pages. Adding the page number makes
  // neighbouring pages differ: page 0 starts with 0 and page 1 with 1, so a swapped list entry
  // shows up.
  for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  NVME_CQ_ENTRY cqe{};
  // Written through the helper in two pieces (one list page each), read back through a chained list.
  const size_t half = 2u << 20;
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_WRITE, 1, 0, half / 512), pattern.data(), half, nvmetest::Direction::kToDevice, &cqe),
            EFI_SUCCESS);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();
  // The second piece starts at block 4096 and has 16 blocks, which are the last 8 KiB.
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_WRITE, 1, half / 512, (bytes - half) / 512), pattern.data() + half, bytes - half,
                       nvmetest::Direction::kToDevice, &cqe),
            EFI_SUCCESS);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();
  nvmetest::DmaBuffer data(b.io, bytes / 4096), lists(b.io, 2);
  uint64_t *first = reinterpret_cast<uint64_t *>(lists.host());
  uint64_t *second = reinterpret_cast<uint64_t *>(lists.host() + 4096);
  const size_t pages = bytes / 4096;  // PRP1 covers page 0; entries cover pages 1..pages-1
  for (size_t k = 0; k < 511; ++k) first[k] = data.bus() + 4096 * (k + 1);
  // A list page has 512 slots. More entries remain after 511, so the last slot must hold the
  // address of the next list page and not of data.
  first[511] = lists.bus() + 4096;
  // There are 514 pages in total. k runs over 511 and 512 and fills second[0] and second[1] with
  // pages 512 and 513, which together with PRP1 and the first 511 entries covers the transfer.
  for (size_t k = 511; k < pages - 1; ++k) second[k - 511] = data.bus() + 4096 * (k + 1);
  NVME_SQ_ENTRY cmd = ReadWith(bytes, data.bus(), lists.bus());
  cqe = Submit(b, 1, cmd);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();
  EXPECT_EQ(std::memcmp(data.host(), pattern.data(), bytes), 0);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

}  // namespace
}  // namespace nvmemodel
