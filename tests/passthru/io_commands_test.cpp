// I/O commands through PassThru. Read, Write and Compare run through the
// namespace's block path: they land in and come from the same blocks as
// Block I/O, in every format, whatever NLB the caller put in CDW12. The
// other rows of the I/O table: required dwords, the NSID rules (FFFFFFFFh
// names the first namespace), Dataset Management and vendor commands with
// their data described by PRP entries, and opcodes without a row. For the
// linked driver and the image.
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

// Bits 2 to 7, one per dword. The rows below clear a single bit, as in kAllCdws & ~CDW13_VALID, so
// that exactly one dword goes unflagged while the rest stay valid.
constexpr uint8_t kAllCdws = 0xFC;  // CDW10 to CDW15

// The starting block is 64 bits wide, with its low half in dword 10 and its high half in dword 11.
// Dword 11 is widened before the shift because shifting a 32-bit value by 32 is undefined.
inline uint64_t Slba(const TraceEntry &e) { return uint64_t{e.dwords[10]} | (uint64_t{e.dwords[11]} << 32); }
// NLB is zero-based and fills only the low 16 bits of dword 12, so the mask drops the control bits
// above it: a field of 3 means 4 blocks.
inline uint32_t Nlb(const TraceEntry &e) { return (e.dwords[12] & 0xFFFF) + 1; }

Command BlockCommand(uint8_t opcode, uint64_t lba, uint32_t nsid = 1) {
  Command c{.opcode = opcode, .flags = kAllCdws, .nsid = nsid};
  c.cdw[10] = static_cast<uint32_t>(lba);
  c.cdw[11] = static_cast<uint32_t>(lba >> 32);
  // The dword is flagged valid and would mean 65536 blocks if it were taken at its word, far more
  // than the four blocks the test transfers, so a driver that used it would fail the block count.
  c.cdw[12] = 0xFFFF;  // an NLB the block path does not use
  return c;
}

struct FormatCase {
  const char *name;
  uint8_t format;  // standard table index
  bool extended;
};

class BlockPath : public PassThruCaseTest<FormatCase> {
 protected:
  // Boots one namespace of 256 blocks in the case's format; its record, or
  // null after a fatal failure.
  NVME_NAMESPACE_INFO *BootFormat() {
    const FormatCase &c = param();
    ControllerConfig config;
    config.namespaces = {FormattedNamespace(1, c.format, c.extended, 0, 256)};
    Boot(config);
    if (HasFatalFailure()) return nullptr;
    return rig().Namespaces(function()->handle())[0];
  }
};

TEST_P(BlockPath, ReadWriteAndCompareShareTheBlocksOfBlockIo) {
  NVME_NAMESPACE_INFO *ns = BootFormat();
  if (ns == nullptr) return;
  EFI_BLOCK_IO_PROTOCOL *bio = &ns->BlockIo;
  const uint32_t block = bio->Media->BlockSize;
  const uint32_t bytes = 4 * block;

  // Written through PassThru, read back through Block I/O.
  HostBuffer out(bytes);
  out.Fill(Pattern(bytes, 7));
  Sent s = Send(BlockCommand(NVME_IO_WRITE, 10), kIo, out.data(), bytes);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  ASSERT_FALSE(s.commands.empty());
  EXPECT_EQ(s.commands[0].opcode, NVME_IO_WRITE);
  EXPECT_EQ(Slba(s.commands[0]), 10u);
  uint32_t blocks = 0;
  for (const TraceEntry &e : s.commands) blocks += Nlb(e);
  EXPECT_EQ(blocks, 4u) << "the length, not CDW12, gives the block count";
  HostBuffer check(bytes);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 10, bytes, check.data()), EFI_SUCCESS);
  EXPECT_EQ(check.bytes(), Pattern(bytes, 7));

  // Written through Block I/O, read through PassThru.
  HostBuffer other(bytes);
  other.Fill(Pattern(bytes, 8));
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 20, bytes, other.data()), EFI_SUCCESS);
  HostBuffer in(bytes, 0, 0xEE);
  s = Send(BlockCommand(NVME_IO_READ, 20), kIo, in.data(), bytes);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), Pattern(bytes, 8));
  EXPECT_EQ(in.after(0), 0xEE);

  // Compare: equal blocks succeed; different ones give the controller's
  // error with its completion entry.
  s = Send(BlockCommand(NVME_IO_COMPARE, 20), kIo, other.data(), bytes);
  EXPECT_EQ(s.status, EFI_SUCCESS);
  ASSERT_FALSE(s.commands.empty());
  EXPECT_EQ(s.commands[0].opcode, NVME_IO_COMPARE);
  s = Send(BlockCommand(NVME_IO_COMPARE, 10), kIo, other.data(), bytes);
  EXPECT_EQ(s.status, EFI_DEVICE_ERROR);
  ASSERT_FALSE(s.commands.empty());
  EXPECT_EQ((s.completion.DW3 >> 16) & 0xFFFEu, s.commands.back().status);
  EXPECT_NE(s.completion.DW3 >> 17, 0u);
}

// Table index 1 appears twice, differing only in the extended flag, so both metadata placements
// are tried on the same format.
const FormatCase kFormats[] = {
    {"Plain512", 0, false},  {"Separate512Md8", 1, false},   {"Extended512Md8", 1, true},
    {"Plain4096", 4, false}, {"Separate4096Md64", 7, false}, {"Extended4096Md16", 6, true},
};
INSTANTIATE_TEST_SUITE_P(Drivers, BlockPath, spinetest::BothDriversWith(kFormats), nvmetest::CaseName());

// The block path carries no metadata of the caller's: on a format with
// metadata a MetadataBuffer is refused, nothing sent and neither buffer
// touched, rather than dropped with EFI_SUCCESS. Without metadata in the
// format there is nothing to carry, and the command goes through.
TEST_P(BlockPath, CallersMetadataIsRefusedWhereTheFormatHasIt) {
  NVME_NAMESPACE_INFO *ns = BootFormat();
  if (ns == nullptr) return;
  const uint32_t block = ns->BlockIo.Media->BlockSize;
  const bool has_metadata = param().format % 4 != 0;
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ, NVME_IO_COMPARE}) {
    SCOPED_TRACE(int{opcode});
    HostBuffer data(block, 0, 0x33);
    std::vector<uint8_t> metadata(64, 0x55);
    Sent s = Send(BlockCommand(opcode, 3), kIo, data.data(), block, 10000000, metadata.data(),
                  static_cast<uint32_t>(metadata.size()));
    EXPECT_EQ(metadata, std::vector<uint8_t>(64, 0x55)) << "the caller's metadata buffer was touched";
    if (has_metadata) {
      EXPECT_EQ(s.status, EFI_UNSUPPORTED);
      EXPECT_TRUE(s.commands.empty());
      EXPECT_EQ(data.bytes(), std::vector<uint8_t>(block, 0x33));
    } else {
      // Compare of blocks written with 33h through the same call.
      EXPECT_EQ(s.status, EFI_SUCCESS);
      EXPECT_FALSE(s.commands.empty());
    }
  }
}

// In rows that are not sent, sent_nsid and data_pointer are fillers: the test returns before it
// reads them.
struct IoCase {
  const char *name;
  bool vendor_io;  // the controller accepts vendor-specific I/O commands
  uint8_t mdts;
  uint8_t opcode;
  uint8_t flags;
  uint32_t nsid;
  uint32_t cdw10;
  bool buffer;
  uint32_t length;
  EFI_STATUS expected;
  uint32_t length_after;
  bool sent;
  // Kept apart from nsid because the driver may replace it: a Read of FFFFFFFFh goes out with 1,
  // while Write Zeroes with 9 keeps its 9.
  uint32_t sent_nsid;
  bool data_pointer;  // the sent command's PRP1 is set
};

const IoCase kIoCases[] = {
    {"ReadWithoutCdw13", false, 5, 0x02, kAllCdws & ~CDW13_VALID, 1, 0, true, 512, EFI_INVALID_PARAMETER, 512,
     false, 0, false},
    {"WriteWithoutCdw13", false, 5, 0x01, kAllCdws & ~CDW13_VALID, 1, 0, true, 512, EFI_INVALID_PARAMETER, 512,
     false, 0, false},
    {"CompareWithoutCdw14", false, 5, 0x05, kAllCdws & ~CDW14_VALID, 1, 0, true, 512, EFI_INVALID_PARAMETER, 512,
     false, 0, false},
    {"CompareWithoutCdw13", false, 5, 0x05, kAllCdws & ~CDW13_VALID, 1, 0, true, 512, EFI_SUCCESS, 512, true, 1,
     true},
    {"ReadOfNsidWithoutRecord", false, 5, 0x02, kAllCdws, 5, 0, true, 512, EFI_INVALID_PARAMETER, 512, false, 0,
     false},
    {"ReadOfNsidZero", false, 5, 0x02, kAllCdws, 0, 0, true, 512, EFI_INVALID_PARAMETER, 512, false, 0, false},
    {"ReadOfAllNamespacesIsTheFirst", false, 5, 0x02, kAllCdws, 0xFFFFFFFF, 0, true, 512, EFI_SUCCESS, 512, true, 1,
     true},
    {"ReadNotWholeBlocks", false, 5, 0x02, kAllCdws, 1, 0, true, 516, EFI_BAD_BUFFER_SIZE, 516, false, 0, false},
    {"Flush", false, 5, 0x00, 0, 1, 0, false, 0, EFI_SUCCESS, 0, true, 1, false},
    {"FlushWithBufferGetsNoPointer", false, 5, 0x00, 0, 1, 0, true, 512, EFI_SUCCESS, 512, true, 1, false},
    {"WriteUncorrectableWithoutCdw12", false, 5, 0x04, CDW10_VALID | CDW11_VALID, 1, 0, false, 0,
     EFI_INVALID_PARAMETER, 0, false, 0, false},
    {"WriteUncorrectable", false, 5, 0x04, kAllCdws, 1, 0, false, 0, EFI_SUCCESS, 0, true, 1, false},
    {"WriteZeroesWithoutCdw15", false, 5, 0x08, kAllCdws & ~CDW15_VALID, 1, 0, false, 0, EFI_INVALID_PARAMETER, 0,
     false, 0, false},
    {"WriteZeroesNsidAsGiven", false, 5, 0x08, kAllCdws, 9, 0, false, 0, EFI_DEVICE_ERROR, 0, true, 9, false},
    {"DatasetManagementWithoutCdw11", false, 5, 0x09, CDW10_VALID, 1, 0, true, 16, EFI_INVALID_PARAMETER, 16, false,
     0, false},
    {"DatasetManagementOfNsidWithoutRecord", false, 5, 0x09, kAllCdws, 7, 0, true, 16, EFI_INVALID_PARAMETER, 16,
     false, 0, false},
    {"DatasetManagementDataIsDescribed", false, 5, 0x09, kAllCdws, 1, 0, true, 16, EFI_SUCCESS, 16, true, 1, true},
    {"DatasetManagementWithoutDataIsRefused", false, 5, 0x09, kAllCdws, 1, 0, false, 0, EFI_INVALID_PARAMETER, 0,
     false, 0, false},
    {"DatasetManagementShorterThanItsRanges", false, 5, 0x09, kAllCdws, 1, 1, true, 16, EFI_INVALID_PARAMETER, 16,
     false, 0, false},
    {"DatasetManagementOfTwoRanges", false, 5, 0x09, kAllCdws, 1, 1, true, 32, EFI_SUCCESS, 32, true, 1, true},
    {"DatasetManagementBeyondMdtsIsCut", false, 1, 0x09, kAllCdws, 1, 0, true, 12288, EFI_BAD_BUFFER_SIZE, 8192,
     false, 0, false},
    {"VerifyHasNoRow", false, 5, 0x0C, kAllCdws, 1, 0, false, 0, EFI_INVALID_PARAMETER, 0, false, 0, false},
    {"OpcodeThreeHasNoRow", false, 5, 0x03, kAllCdws, 1, 0, false, 0, EFI_INVALID_PARAMETER, 0, false, 0, false},
    {"VendorShorterThanNumd", true, 5, 0x81, CDW10_VALID, 1, 3u << 16, true, 8, EFI_BAD_BUFFER_SIZE, 3u << 18, false,
     0, false},
    {"VendorDataIsDescribed", true, 5, 0x82, CDW10_VALID, 1, 0, true, 512, EFI_SUCCESS, 512, true, 1, true},
    {"VendorDataOfNsidWithoutRecord", true, 5, 0x82, CDW10_VALID, 9, 0, true, 512, EFI_INVALID_PARAMETER, 512, false,
     0, false},
    {"VendorWithoutData", true, 5, 0x80, 0, 9, 0, false, 0, EFI_SUCCESS, 0, true, 9, false},
    {"VendorDwordsWithoutData", true, 5, 0x81, CDW10_VALID, 1, 0xED, false, 0, EFI_BAD_BUFFER_SIZE, 0xED * 4, false,
     0, false},
};

using IoRules = PassThruCaseTest<IoCase>;

TEST_P(IoRules, StatusLengthAndWhatReachesTheController) {
  const IoCase &c = param();
  ControllerConfig config = OneNamespaceController();
  config.vendor_io_commands = c.vendor_io;
  config.mdts = c.mdts;
  Boot(config);
  if (HasFatalFailure()) return;
  // Larger than the longest length in the table, 12288, so TransferLength alone decides each
  // outcome. CompareWithoutCdw13 expects success, so the zero fill also has to match what block 0
  // holds.
  HostBuffer data(16384, 0, 0);
  Command cmd{.opcode = c.opcode, .flags = c.flags, .nsid = c.nsid};
  cmd.cdw[10] = c.cdw10;
  Sent s = Send(cmd, kIo, c.buffer ? data.data() : nullptr, c.length);
  EXPECT_EQ(s.status, c.expected);
  EXPECT_EQ(s.transfer_length, c.length_after);
  // Fatal because commands[0] is read below; it also catches a refused command that still reached
  // the controller, and one that was split.
  ASSERT_EQ(s.commands.size(), c.sent ? 1u : 0u);
  if (!c.sent) return;
  const TraceEntry &e = s.commands[0];
  EXPECT_FALSE(e.admin);
  EXPECT_EQ(e.opcode, c.opcode);
  EXPECT_EQ(e.nsid, c.sent_nsid);
  // Checked in both directions: a command that moves data must carry a pointer, and Flush must not
  // carry one even when the caller passes a buffer.
  EXPECT_EQ(Prp1(e) != 0, c.data_pointer);
}

INSTANTIATE_TEST_SUITE_P(Drivers, IoRules, spinetest::BothDriversWith(kIoCases), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
