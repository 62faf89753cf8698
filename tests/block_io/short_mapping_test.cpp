// Map may map fewer bytes than asked, and the mapped length need not be a
// whole number of blocks (of block plus metadata, with extended LBAs). A
// piece then carries the whole blocks that were mapped, and its PRP entries
// describe exactly those bytes: built for the mapped length instead, PRP2
// can point at the PRP-list page while the command's shorter length makes
// the controller take PRP2 for the second data page, so reads land in the
// list page and writes store it. The controller's checks cannot see that
// (the list page is mapped), so every case compares the data itself, on
// every format, for the data mapping and for the metadata or bounce
// mapping.
#include <tuple>

#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "sim/nvme/protection_info.h"

namespace blockio {
namespace {

enum class Cut : uint8_t {
  kData,      // the caller's buffer, mapped for each piece
  kMetadata,  // the common buffer: separate metadata or extended-LBA bounce
};

struct ShortCase {
  const char *name;
  uint8_t format_index;  // 0-3: 512 + 0/8/16/64, 4-7: 4096 + the same
  bool extended;
  uint8_t pi_type;
  Cut cut;
  size_t cap;          // Map maps at most this many bytes
  size_t page_offset;  // of the caller's buffer
  uint64_t blocks;
};

const ShortCase kShortCases[] = {
    // 6000 mapped bytes at page offset 2196 hold 11 blocks: 1900 bytes in
    // the first page and 3732 in the second, no list.
    {"Data512Cut6000At2196", 0, false, 0, Cut::kData, 6000, 2196, 12},
    {"Data512Cut8300At0", 0, false, 0, Cut::kData, 8300, 0, 24},
    {"Data512Cut5000At0", 0, false, 0, Cut::kData, 5000, 0, 12},
    {"Data512Cut8500At100", 0, false, 0, Cut::kData, 8500, 100, 24},
    {"Data4096Cut7000At2048", 4, false, 0, Cut::kData, 7000, 2048, 4},
    {"Data4096Cut9000At0", 4, false, 0, Cut::kData, 9000, 0, 5},
    {"Data4096Cut12000At512", 4, false, 0, Cut::kData, 12000, 512, 5},
    {"Separate512Meta8DataCut6000At2196", 1, false, 0, Cut::kData, 6000, 2196, 12},
    // The metadata mapping's length cuts the piece's data length.
    {"Separate512Meta8MetadataCut6000At2196", 1, false, 0, Cut::kMetadata, 6000, 2196, 12},
    {"Separate4096Meta64MetadataCut9000At0", 7, false, 0, Cut::kMetadata, 9000, 0, 5},
    // 8200 bounce bytes hold 15 blocks of 520 (7800 bytes, two pages).
    {"Extended512Meta8BounceCut8200", 1, true, 0, Cut::kMetadata, 8200, 0, 40},
    {"Extended512Meta8BounceCut6000At12", 1, true, 0, Cut::kMetadata, 6000, 12, 24},
    {"Extended4096Meta64BounceCut8200", 7, true, 0, Cut::kMetadata, 8200, 0, 3},
    // Protection information: stripped (512 + 8), interleaved and separate.
    {"Pi512Meta8DataCut6000At2196", 1, false, 1, Cut::kData, 6000, 2196, 12},
    {"PiExtended512Meta16BounceCut8200", 2, true, 1, Cut::kMetadata, 8200, 0, 40},
    {"PiSeparate4096Meta64DataCut9000At0", 7, false, 1, Cut::kData, 9000, 0, 5},
    {"PiSeparate4096Meta64MetadataCut9000At0", 7, false, 1, Cut::kMetadata, 9000, 0, 5},
};

using ShortParam = std::tuple<spinetest::DriverKind, ShortCase>;

class ShortMapping : public BlockIoTest, public ::testing::WithParamInterface<ShortParam> {
 protected:
  // Caps the mapping the case names for a request in this direction.
  void CutMappings(const ShortCase &c, bool write) {
    pci().map_faults().cap_bytes = c.cap;
    if (c.cut == Cut::kMetadata) {
      pci().map_faults().cap_only = sim::DmaOperation::kCommonBuffer;
    } else {
      pci().map_faults().cap_only = write ? sim::DmaOperation::kBusMasterRead : sim::DmaOperation::kBusMasterWrite;
    }
  }
};

TEST_P(ShortMapping, WholeBlocksOnlyAndTheDataIsTheCallers) {
  const ShortCase &c = std::get<1>(GetParam());
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, c.pi_type)), false, std::get<0>(GetParam()));
  if (IsSkipped()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const uint32_t bs = bio->Media->BlockSize;
  const size_t bytes = c.blocks * bs;
  const uint64_t lba = 9;

  const std::vector<uint8_t> payload = Pattern(bytes, 70 + c.format_index);
  HostBuffer out(bytes, c.page_offset);
  out.Fill(payload);
  CutMappings(c, true);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, lba, bytes, out.data()), EFI_SUCCESS);
  pci().map_faults() = {};
  EXPECT_EQ(StoredData(lba, c.blocks), payload);
  // The metadata the driver sends is zeros, apart from the protection
  // information the controller inserts (in the last 8 bytes).
  const uint16_t ms = model_namespace()->metadata_bytes();
  if (ms != 0) {
    const std::vector<uint8_t> meta = StoredMetadata(lba, c.blocks);
    const sim::nvme::PiFormat pf = model_namespace()->pi_format();
    const size_t plain = c.pi_type != 0 ? ms - 8u : ms;
    for (uint64_t i = 0; i < c.blocks; ++i) {
      const uint8_t *m = meta.data() + i * ms;
      EXPECT_EQ(std::vector<uint8_t>(m, m + plain), std::vector<uint8_t>(plain, 0)) << "block " << lba + i;
      if (c.pi_type != 0) {
        EXPECT_EQ((m[ms - 8] << 8) | m[ms - 7], sim::nvme::PiGuard(pf, payload.data() + i * bs, m))
            << "block " << lba + i;
      }
    }
  }

  const std::vector<uint8_t> disk = Pattern(bytes, 170 + c.format_index);
  Store(lba, disk);
  HostBuffer in(bytes, c.page_offset, 0xEE);
  CutMappings(c, false);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, lba, bytes, in.data()), EFI_SUCCESS);
  pci().map_faults() = {};
  EXPECT_EQ(in.bytes(), disk);
  EXPECT_EQ(in.after(0), 0xEE);

  // Some piece was cut short, and every piece moved whole blocks (with
  // their metadata when interleaved) in consecutive order.
  const uint32_t moved_meta = c.extended ? model_namespace()->metadata_bytes() : 0;
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ}) {
    const std::vector<TraceEntry> commands = IoCommands(opcode);
    EXPECT_GT(commands.size(), 1u) << "opcode " << int{opcode};
    uint64_t next = lba;
    for (const TraceEntry &e : commands) {
      EXPECT_EQ(Slba(e), next);
      EXPECT_EQ(e.data_length, uint64_t{Blocks(e)} * (bs + moved_meta));
      EXPECT_LE(e.data_length, c.cap);
      next += Blocks(e);
    }
    EXPECT_EQ(next, lba + c.blocks) << "opcode " << int{opcode};
  }
}

INSTANTIATE_TEST_SUITE_P(BlockIo, ShortMapping,
                         spinetest::BothDriversWith(kShortCases), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
