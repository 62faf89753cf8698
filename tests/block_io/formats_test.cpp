// Every LBA format of the model (512 and 4096 data bytes; 0, 8, 16 and 64
// metadata bytes; metadata interleaved or separate; protection information
// on and off) written and read back through Block I/O, checked against the
// model's stored blocks and the commands it received.
#include <sstream>
#include <tuple>

#include "disk_fixture.h"
#include "sim/nvme/protection_info.h"

namespace blockio {
namespace {

constexpr uint32_t kCdw12LimitedRetry = 1u << 31;
constexpr uint32_t kCdw12Fua = 1u << 30;
constexpr uint32_t kCdw12Pract = 1u << 29;
constexpr uint32_t kCdw12Prchk = 7u << 26;

struct FormatCase {
  uint8_t format_index;
  bool extended;
  uint8_t pi_type;
  uint32_t data_bytes() const { return format_index < 4 ? 512 : 4096; }
  uint16_t metadata_bytes() const {
    static constexpr uint16_t kMs[] = {0, 8, 16, 64};
    return kMs[format_index % 4];
  }
  // Protection information filling exactly the metadata: the controller
  // inserts and strips it, and the host moves plain blocks.
  bool stripped() const { return pi_type != 0 && metadata_bytes() == 8; }
  bool uses_bounce() const { return metadata_bytes() != 0 && !stripped() && extended; }
  bool uses_separate() const { return metadata_bytes() != 0 && !stripped() && !extended; }
};

std::vector<FormatCase> AllFormats() {
  std::vector<FormatCase> cases;
  for (uint8_t index = 0; index < 8; ++index) {
    if (index % 4 == 0) {
      cases.push_back({index, false, 0});
      continue;
    }
    for (bool extended : {false, true}) {
      for (uint8_t pi : {uint8_t{0}, uint8_t{1}}) cases.push_back({index, extended, pi});
    }
  }
  return cases;
}

using FormatParam = std::tuple<spinetest::DriverKind, FormatCase>;

std::string FormatName(const ::testing::TestParamInfo<FormatParam> &info) {
  const FormatCase &c = std::get<1>(info.param);
  std::ostringstream s;
  s << CaseNameOf(std::get<0>(info.param)) << "Data" << c.data_bytes() << "Meta" << c.metadata_bytes();
  if (c.metadata_bytes() != 0) s << (c.extended ? "Extended" : "Separate") << (c.pi_type ? "Pi" : "NoPi");
  return s.str();
}

class Formats : public BlockIoTest, public ::testing::WithParamInterface<FormatParam> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(std::get<0>(GetParam())); }
};

TEST_P(Formats, WriteThenReadMatchesTheModelsBlocks) {
  const FormatCase &c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(
      Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, c.pi_type)), false, std::get<0>(GetParam())));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(bio->Media->BlockSize, c.data_bytes());
  NVME_NAMESPACE_INFO *record = Record(bio);
  ASSERT_EQ(record->ExtendedLbaBuffer != nullptr, c.uses_bounce());
  ASSERT_EQ(record->MetadataBuffer != nullptr, c.uses_separate());

  // Two and a half MDTS pieces (128 KiB each), starting off LBA 0.
  const uint32_t bs = c.data_bytes();
  const uint64_t blocks = (5 * 128 * 1024 / 2) / bs;
  const uint64_t lba = 5;
  const size_t bytes = blocks * bs;
  const std::vector<uint8_t> payload = Pattern(bytes, c.format_index * 4 + c.extended * 2 + c.pi_type);
  HostBuffer out(bytes);
  std::memcpy(out.data(), payload.data(), bytes);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, lba, bytes, out.data()), EFI_SUCCESS);
  // Each request maps the metadata buffer anew; its commands carry the
  // address of that request's mapping.
  const uint64_t write_mptr = c.uses_separate() ? record->MetadataBufferDeviceAddress : 0;
  EXPECT_EQ(out.bytes(), payload);  // the bounce never writes back into the source
  EXPECT_EQ(StoredData(lba, blocks), payload);

  // Metadata never comes from the caller: it is zero, except for the
  // protection information the controller inserted (guard over the data).
  const uint16_t ms = c.metadata_bytes();
  if (ms != 0) {
    const std::vector<uint8_t> meta = StoredMetadata(lba, blocks);
    const sim::nvme::PiFormat pf{c.pi_type, false, bs, ms};
    for (uint64_t i = 0; i < blocks; ++i) {
      const uint8_t *m = meta.data() + i * ms;
      const size_t plain = c.pi_type != 0 ? ms - 8u : ms;  // tuple in the last 8 bytes
      EXPECT_EQ(std::vector<uint8_t>(m, m + plain), std::vector<uint8_t>(plain, 0)) << "block " << i;
      if (c.pi_type != 0) {
        const uint16_t guard = static_cast<uint16_t>((m[ms - 8] << 8) | m[ms - 7]);
        EXPECT_EQ(guard, sim::nvme::PiGuard(pf, payload.data() + i * bs, m)) << "block " << i;
      }
    }
  }

  HostBuffer in(bytes, 0, 0xEE);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, lba, bytes, in.data()), EFI_SUCCESS);
  const uint64_t read_mptr = c.uses_separate() ? record->MetadataBufferDeviceAddress : 0;
  EXPECT_EQ(in.bytes(), payload);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(in.after(i), 0xEE) << "byte " << i << " past the buffer";

  const uint64_t host_meta = c.uses_bounce() ? ms : 0;
  size_t commands = 0;
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ}) {
    uint64_t next = lba;
    for (const TraceEntry &e : IoCommands(opcode)) {
      ++commands;
      EXPECT_EQ(e.status, 0u) << e.status_name;
      EXPECT_EQ(Slba(e), next);
      next += Blocks(e);
      const uint32_t cdw12 = e.dwords[12];
      EXPECT_EQ(cdw12 & kCdw12LimitedRetry, kCdw12LimitedRetry);
      EXPECT_EQ(cdw12 & kCdw12Pract, c.pi_type != 0 ? kCdw12Pract : 0u);
      EXPECT_EQ(cdw12 & (kCdw12Fua | kCdw12Prchk), 0u);
      EXPECT_EQ(e.dwords[13] | e.dwords[15], 0u);
      // The initial reference tag: the LBA for protection types 1 and 2.
      EXPECT_EQ(e.dwords[14], c.pi_type != 0 ? static_cast<uint32_t>(Slba(e)) : 0u);
      EXPECT_EQ(e.dwords[0] & 0xFF00u, 0u);  // FUSE and PSDT
      EXPECT_EQ(Mptr(e), opcode == NVME_IO_WRITE ? write_mptr : read_mptr);
      EXPECT_EQ(e.data_length, uint64_t{Blocks(e)} * (bs + host_meta));
    }
    EXPECT_EQ(next, lba + blocks);
  }
  EXPECT_GE(commands, 6u);  // three pieces each way
}

INSTANTIATE_TEST_SUITE_P(BlockIo, Formats, ::testing::Combine(spinetest::BothDrivers(), ::testing::ValuesIn(AllFormats())),
                         FormatName);

// With extended LBAs the metadata travels through the data pointer, so it
// counts against MDTS: a piece holds the whole blocks that fit with their
// metadata in 128 KiB.
struct ExtendedMdtsCase {
  const char *name;
  uint8_t format_index;
  uint64_t blocks;
  std::vector<uint32_t> pieces;
};

const ExtendedMdtsCase kExtendedMdtsCases[] = {
    {"Data512Meta8", 1, 640, {252, 252, 136}},
    {"Data512Meta64", 3, 600, {227, 227, 146}},
    {"Data4096Meta64", 7, 70, {31, 31, 8}},
};

class ExtendedMdts : public BlockIoTest, public ::testing::WithParamInterface<ExtendedMdtsCase> {};

TEST_P(ExtendedMdts, PiecesStayWithinMdtsWithTheirMetadata) {
  const ExtendedMdtsCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, true, 0), 5));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const uint32_t bs = bio->Media->BlockSize;
  const uint32_t ms = model_namespace()->metadata_bytes();
  const std::vector<uint8_t> payload = Pattern(c.blocks * bs, 50);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 1, payload.size(), out.data()), EFI_SUCCESS);
  HostBuffer in(payload.size());
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 1, payload.size(), in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), payload);
  EXPECT_EQ(StoredData(1, c.blocks), payload);
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ}) {
    std::vector<uint32_t> pieces;
    for (const TraceEntry &e : IoCommands(opcode)) {
      pieces.push_back(Blocks(e));
      EXPECT_EQ(e.data_length, uint64_t{Blocks(e)} * (bs + ms));
      EXPECT_LE(e.data_length, 128u * 1024);
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockIo, ExtendedMdts, ::testing::ValuesIn(kExtendedMdtsCases),
                         nvmetest::CaseName());

// The pieces of a request are cut so that the metadata of their blocks
// fits the buffer it travels through: the separate metadata buffer, or the
// bounce buffer that holds each block with its metadata. Formats whose
// metadata outgrows the data, and mappings Map shortened, show whether the
// cut counts the metadata of the blocks sent and no more.
struct MetadataCutCase {
  const char *name;
  sim::nvme::LbaFormat format;
  bool extended;
  uint8_t mdts;
  size_t common_buffer_cap;  // > 0: Map maps at most this much of the shared buffer
  uint64_t blocks;
  std::vector<uint32_t> pieces;
};

std::vector<uint32_t> Pieces(uint32_t blocks, size_t times, std::vector<uint32_t> tail = {}) {
  std::vector<uint32_t> v(times, blocks);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

const MetadataCutCase kMetadataCutCases[] = {
    // 1024 blocks (no MDTS) carry 4 MiB of metadata; the buffer holds 2 MiB.
    {"SeparateMetadataLargerThanDataFillsTheBuffer", {512, 4096}, false, 0, 0, 1024, {512, 512}},
    // 64 KiB of mapped metadata hold that of 16 blocks.
    {"SeparateMetadataLargerThanDataShortMapping", {512, 4096}, false, 5, 64 * 1024, 64, Pieces(16, 4)},
    // 4096 mapped bounce bytes hold seven blocks of 512 + 64 bytes.
    {"ExtendedShortBounceMappingCarriesTheBlocksThatFit", {512, 64}, true, 5, 4096, 64, Pieces(7, 9, {1})},
    {"ExtendedBounceMappingOfTwoBlocks", {512, 8}, true, 5, 1040, 5, {2, 2, 1}},
};

class MetadataCut : public BlockIoTest, public ::testing::WithParamInterface<MetadataCutCase> {};

TEST_P(MetadataCut, PiecesCarryWhatTheMetadataRoomAllows) {
  const MetadataCutCase &c = GetParam();
  NamespaceConfig ns = FormattedNamespace(1, 0, c.extended);
  ns.formats = {c.format};
  Boot(OneNamespace(ns, c.mdts));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  NVME_NAMESPACE_INFO *record = Record(bio);
  ASSERT_EQ(record->ExtendedLbaBuffer != nullptr, c.extended);
  ASSERT_EQ(record->MetadataBuffer != nullptr, !c.extended);
  const uint32_t bs = c.format.data_bytes;
  const uint32_t ms = c.format.metadata_bytes;
  const uint64_t room = c.common_buffer_cap != 0 ? c.common_buffer_cap : 0x200000;

  if (c.common_buffer_cap != 0) {
    pci().map_faults().cap_bytes = c.common_buffer_cap;
    pci().map_faults().cap_only = sim::DmaOperation::kCommonBuffer;
  }
  const std::vector<uint8_t> payload = Pattern(c.blocks * bs, 60);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 2, payload.size(), out.data()), EFI_SUCCESS);
  HostBuffer in(payload.size(), 0, 0xEE);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 2, payload.size(), in.data()), EFI_SUCCESS);
  pci().map_faults() = {};

  EXPECT_EQ(in.bytes(), payload);
  EXPECT_EQ(in.after(0), 0xEE);
  EXPECT_EQ(StoredData(2, c.blocks), payload);
  EXPECT_EQ(StoredMetadata(2, c.blocks), std::vector<uint8_t>(c.blocks * ms, 0));
  for (uint8_t opcode : {NVME_IO_WRITE, NVME_IO_READ}) {
    std::vector<uint32_t> pieces;
    uint64_t next = 2;
    for (const TraceEntry &e : IoCommands(opcode)) {
      pieces.push_back(Blocks(e));
      EXPECT_EQ(Slba(e), next);
      next += Blocks(e);
      EXPECT_LE(uint64_t{Blocks(e)} * (c.extended ? bs + ms : ms), room);
    }
    EXPECT_EQ(pieces, c.pieces) << "opcode " << int{opcode};
  }
}

INSTANTIATE_TEST_SUITE_P(BlockIo, MetadataCut, ::testing::ValuesIn(kMetadataCutCases),
                         nvmetest::CaseName());

// One-block reads: CDW12 carries the limited-retry bit, PRACT with
// protection information, and NLB 0.
struct Cdw12Case {
  const char *name;
  uint8_t format_index;
  bool extended;
  uint8_t pi_type;
  uint32_t cdw12;
};

const Cdw12Case kCdw12Cases[] = {
    {"NoMetadata", 0, false, 0, 0x80000000},
    {"SeparateNoPi", 1, false, 0, 0x80000000},
    {"PiFillingMetadata", 1, false, 1, 0xA0000000},
    {"PiType3Extended", 2, true, 3, 0xA0000000},
    {"Pi4096Separate", 7, false, 2, 0xA0000000},
};

class Cdw12 : public BlockIoTest, public ::testing::WithParamInterface<Cdw12Case> {};

TEST_P(Cdw12, OneBlockRead) {
  const Cdw12Case &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, c.pi_type)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  HostBuffer in(bio->Media->BlockSize);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 3, in.size(), in.data()), EFI_SUCCESS);
  const std::vector<TraceEntry> reads = IoCommands(NVME_IO_READ);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].dwords[12], c.cdw12);
  EXPECT_EQ(Slba(reads[0]), 3u);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, Cdw12, ::testing::ValuesIn(kCdw12Cases),
                         nvmetest::CaseName());

// 512 data bytes with 8 interleaved metadata bytes, no protection: one
// block moves 520 bytes, the data followed by 8 zero bytes; a read gives
// back only the data.
TEST_F(BlockIoTest, ExtendedLbaOneBlockMoves520Bytes) {
  Boot(OneNamespace(FormattedNamespace(1, 1, true, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  NVME_NAMESPACE_INFO *record = Record(bio);
  ASSERT_NE(record->ExtendedLbaBuffer, nullptr);
  auto *bounce = static_cast<uint8_t *>(record->ExtendedLbaBuffer);
  std::memset(bounce, 0xFF, 1040);

  const std::vector<uint8_t> payload = Pattern(512, 77);
  HostBuffer out(512);
  std::memcpy(out.data(), payload.data(), 512);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 7, 512, out.data()), EFI_SUCCESS);
  const std::vector<TraceEntry> writes = IoCommands(NVME_IO_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data_length, 520u);
  EXPECT_EQ(Blocks(writes[0]), 1u);
  EXPECT_EQ(StoredData(7, 1), payload);
  EXPECT_EQ(StoredMetadata(7, 1), std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> expected_bounce = payload;
  expected_bounce.resize(520, 0);
  EXPECT_EQ(std::vector<uint8_t>(bounce, bounce + 520), expected_bounce);
  EXPECT_EQ(bounce[520], 0xFF);  // nothing beyond the block's slot

  // The stored metadata is not zero here; the caller still sees only data.
  sim::nvme::Namespace *ns = model_namespace();
  const std::vector<uint8_t> other = Pattern(512, 78);
  const std::vector<uint8_t> meta(8, 0xC3);
  ASSERT_TRUE(ns->Write(8, 1, other.data(), meta.data()));
  HostBuffer in(512, 0, 0x11);
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 8, 512, in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), other);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(in.after(i), 0x11);
  const std::vector<TraceEntry> reads = IoCommands(NVME_IO_READ);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data_length, 520u);
}

// Separate metadata: the command's MPTR is the metadata buffer's bus
// address, and before a write the buffer's first MS x blocks bytes are
// cleared (and no more).
TEST_F(BlockIoTest, SeparateMetadataPointerAndClearedMetadata) {
  Boot(OneNamespace(FormattedNamespace(1, 2, false, 0)));  // 512 + 16
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  NVME_NAMESPACE_INFO *record = Record(bio);
  ASSERT_NE(record->MetadataBuffer, nullptr);
  ASSERT_EQ(record->ExtendedLbaBuffer, nullptr);
  auto *meta = static_cast<uint8_t *>(record->MetadataBuffer);
  std::memset(meta, 0xFF, 128);

  const std::vector<uint8_t> payload = Pattern(3 * 512, 5);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 40, payload.size(), out.data()), EFI_SUCCESS);
  const uint64_t write_mptr = record->MetadataBufferDeviceAddress;
  EXPECT_EQ(std::vector<uint8_t>(meta, meta + 48), std::vector<uint8_t>(48, 0));
  EXPECT_EQ(std::vector<uint8_t>(meta + 48, meta + 128), std::vector<uint8_t>(80, 0xFF));
  EXPECT_EQ(StoredMetadata(40, 3), std::vector<uint8_t>(48, 0));
  EXPECT_EQ(StoredData(40, 3), payload);

  HostBuffer in(payload.size());
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 40, payload.size(), in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), payload);

  const std::vector<TraceEntry> writes = IoCommands(NVME_IO_WRITE);
  const std::vector<TraceEntry> reads = IoCommands(NVME_IO_READ);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(write_mptr, 0u);
  EXPECT_EQ(Mptr(writes[0]), write_mptr);
  EXPECT_EQ(Mptr(reads[0]), record->MetadataBufferDeviceAddress);
  EXPECT_EQ(record->MetadataBufferMappedSize, record->MetadataBufferSize);
}

}  // namespace
}  // namespace blockio
