// Protection information reference tags. For types 1 and 2 every Read,
// Write and Compare names the low 32 bits of its starting LBA as the
// initial reference tag, so the tags the controller inserts on a write are
// the blocks' LBAs and a reader that checks them (as operating systems do
// for type 1) accepts what the firmware wrote. Type 3 has no reference tag
// to follow and carries 0.
#include <sstream>
#include <tuple>

#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "namespace/namespace.h"
#include "sim/nvme/protection_info.h"

namespace blockio {
namespace {

struct TagCase {
  const char *name;
  uint8_t format_index;  // 1: 512 + 8, 2: 512 + 16, 7: 4096 + 64
  bool extended;
  uint8_t pi_type;
  uint64_t lba;
  uint64_t blocks;
};

// The 512-byte cases span two MDTS pieces (256 blocks each), so the second
// command's tag starts at its own LBA.
const TagCase kTagCases[] = {
    {"Type1Data512Meta8", 1, false, 1, 100, 300},
    {"Type1Data512Meta16Extended", 2, true, 1, 100, 300},
    {"Type1Data512Meta16Separate", 2, false, 1, 100, 300},
    {"Type1Data4096Meta64Separate", 7, false, 1, 100, 40},
    {"Type2Data512Meta8", 1, false, 2, 100, 300},
    {"Type2Data4096Meta64Extended", 7, true, 2, 100, 40},
    {"Type3Data512Meta8", 1, false, 3, 100, 300},
    // Across the 32-bit boundary of the LBA: the tags wrap with it.
    {"Type1Above4GiBlocks", 1, false, 1, (uint64_t{1} << 32) - 8, 16},
};

using TagParam = std::tuple<spinetest::DriverKind, TagCase>;

uint32_t Get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class ReferenceTags : public BlockIoTest, public ::testing::WithParamInterface<TagParam> {};

TEST_P(ReferenceTags, StoredTagsAreTheLbasAndEveryCommandNamesItsLba) {
  const TagCase &c = std::get<1>(GetParam());
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, c.pi_type, (uint64_t{1} << 32) + 1024)), false,
       std::get<0>(GetParam()));
  if (IsSkipped()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const uint32_t bs = bio->Media->BlockSize;
  const sim::nvme::PiFormat pf = model_namespace()->pi_format();
  ASSERT_EQ(pf.type, c.pi_type);

  const size_t bytes = c.blocks * bs;
  const std::vector<uint8_t> payload = Pattern(bytes, 90 + c.pi_type);
  HostBuffer out(bytes);
  out.Fill(payload);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, c.lba, bytes, out.data()), EFI_SUCCESS);
  EXPECT_EQ(StoredData(c.lba, c.blocks), payload);

  // What a reader that checks the tuples sees: the guard and, for types 1
  // and 2, reference tag = LBA, exactly as the model's own check with an
  // initial tag of the LBA finds them.
  const std::vector<uint8_t> meta = StoredMetadata(c.lba, c.blocks);
  sim::nvme::PiCommand checking;
  checking.prchk = sim::nvme::kPrchkGuard | sim::nvme::kPrchkRefTag;
  for (uint64_t i = 0; i < c.blocks; ++i) {
    const uint8_t *m = meta.data() + i * pf.metadata_bytes;
    const uint32_t lba_low = static_cast<uint32_t>(c.lba + i);
    const uint32_t expected_tag = c.pi_type == 3 ? 0 : lba_low;
    ASSERT_EQ(Get32(m + pf.TupleOffset() + 4), expected_tag) << "block " << c.lba + i;
    checking.initial_ref = lba_low;
    ASSERT_EQ(sim::nvme::PiCheck(pf, checking, 0, payload.data() + i * bs, m), sim::nvme::PiResult::kOk)
        << "block " << c.lba + i;
  }

  HostBuffer in(bytes, 0, 0xEE);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, c.lba, bytes, in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), payload);
  // A Compare names its LBA too. Where the host moves metadata (more than
  // the 8 protection bytes) the controller compares it as well, and the
  // zeros the driver sends differ from the stored tuples; plain blocks
  // compare equal.
  // No published protocol sends a Compare yet, so only the linked driver's
  // block path is called for it directly; the image's globals are its own.
  const bool linked = std::get<0>(GetParam()) == spinetest::DriverKind::kLinked;
  if (linked) {
    const EFI_STATUS compared =
        NvmeReadWriteBlocks(Record(bio), 0, c.lba, bytes, out.data(), nullptr, NVME_IO_COMPARE);
    if (pf.metadata_bytes == 8) {
      EXPECT_EQ(compared, EFI_SUCCESS);
    }
  }

  size_t commands = 0;
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ, NVME_IO_COMPARE}) {
    for (const TraceEntry &e : IoCommands(opcode)) {
      ++commands;
      if (opcode == NVME_IO_COMPARE && pf.metadata_bytes != 8) {
        EXPECT_EQ(e.status_name, "COMPARE_FAILED");
      } else {
        EXPECT_EQ(e.status, 0u) << e.status_name;
      }
      EXPECT_EQ(e.dwords[14], c.pi_type == 3 ? 0u : static_cast<uint32_t>(Slba(e)))
          << "opcode " << int{opcode} << " at LBA " << Slba(e);
    }
  }
  EXPECT_GE(commands, linked ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, ReferenceTags,
                         spinetest::BothDriversWith(kTagCases), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
