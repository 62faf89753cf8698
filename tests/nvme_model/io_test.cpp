// NVM I/O round trips for every LBA format, with extended or separate
// metadata and protection information, and the other NVM commands.
#include <random>
#include <vector>

#include "model_fixture.h"
#include "sim/nvme/protection_info.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Sends NVM commands to the controller model on I/O queue 1 and checks the data, metadata and
// status that come back. The round trip suite runs over combinations of block format, metadata
// placement and protection type, with Move translating between separate data and metadata vectors
// and the layout the command needs. The protection checks build a tuple on the host side, damage
// it or shift the expected tag, and look at which check refuses the write. The remaining tests use
// small namespaces, mostly through IoBench, and one reads its blocks from an image file.
constexpr uint32_t kPract = 1u << 29;
// The three check bits together: 4 in this field is the guard, 2 the application tag and 1 the
// reference tag, as the rows of kPiChecks use them one by one.
constexpr uint32_t kPrchkAll = 7u << 26;

struct FormatCase {
  uint8_t format;  // index into the standard table
  bool extended;
  uint8_t pi_type;
  bool pi_first;
};

// Builds the test name, which must be unique within the suite and made of letters, digits or
// underscores. Format 5, extended, type 1, tuple first becomes 4096x8ExtPi1First.
std::string Name(const FormatCase &c) {
  const auto f = sim::nvme::StandardLbaFormats()[c.format];
  return std::to_string(f.data_bytes) + "x" + std::to_string(f.metadata_bytes) + (c.extended ? "Ext" : "Sep") +
         "Pi" + std::to_string(c.pi_type) + (c.pi_first ? "First" : "");
}

// Formats without metadata get one case, as there is nowhere to put a tuple and nothing to
// interleave. The others get both metadata placements, each with types 0 to 3 plus type 1 with the
// tuple first. With two plain formats and six with metadata that makes 2 + 6 * 2 * 5 = 62 cases.
std::vector<FormatCase> AllFormats() {
  std::vector<FormatCase> cases;
  const auto formats = sim::nvme::StandardLbaFormats();
  for (uint8_t i = 0; i < formats.size(); ++i) {
    if (formats[i].metadata_bytes == 0) {
      cases.push_back({i, false, 0, false});
      continue;
    }
    for (bool ext : {true, false}) {
      for (uint8_t pi = 0; pi <= 3; ++pi) cases.push_back({i, ext, pi, false});
      cases.push_back({i, ext, 1, true});
    }
  }
  return cases;
}

// A namespace with the case's format, and the sizes a host deals with.
struct Layout {
  explicit Layout(const FormatCase &c) {
    const auto f = sim::nvme::StandardLbaFormats()[c.format];
    ds = f.data_bytes;
    ms = f.metadata_bytes;
    // Holds only when the 8-byte tuple is the whole metadata. With 16 or 64 bytes the host still
    // transfers all of it, even under PRACT.
    strip = c.pi_type != 0 && ms == 8;  // with PRACT the host moves no metadata
  }
  // Metadata bytes per block that pass between host and controller. For 512 + 8 with protection
  // this is 0 with PRACT and 8 without; for 512 + 16 it is 16 either way.
  uint32_t HostMeta(bool pract) const { return (strip && pract) ? 0 : ms; }
  uint32_t ds = 512;
  uint32_t ms = 0;
  bool strip = false;
};

class RoundTrip : public ::testing::TestWithParam<FormatCase> {
 protected:
  ControllerConfig Config() const {
    ControllerConfig config;
    config.namespaces[0].formats = sim::nvme::StandardLbaFormats();
    config.namespaces[0].format_index = GetParam().format;
    config.namespaces[0].extended = GetParam().extended;
    config.namespaces[0].pi_type = GetParam().pi_type;
    config.namespaces[0].pi_first = GetParam().pi_first;
    return config;
  }

  // Moves `blocks` blocks at `lba`: data in `data`, metadata in `meta`
  // (interleaved into the data buffer for extended formats).
  NVME_CQ_ENTRY Move(Bench &b, uint8_t opcode, uint64_t lba, uint32_t blocks, uint32_t flags,
                     std::vector<uint8_t> &data, std::vector<uint8_t> &meta) {
    const Layout l(GetParam());
    // The flags decide the transfer size, so the same format can need different buffer layouts in
    // one test. Callers must size meta as blocks times this value, and data as blocks times the
    // data size, for reads as well as writes.
    const uint32_t hm = l.HostMeta((flags & kPract) != 0);
    NVME_SQ_ENTRY cmd = Rw(opcode, 1, lba, blocks, flags);
    cmd.Cdw14 = static_cast<uint32_t>(lba);  // initial reference tag
    std::vector<uint8_t> host;
    // One page is plenty: the largest use is 3 blocks of 64 metadata bytes, 192 in all.
    nvmetest::DmaBuffer mbuf(b.io, 1);
    const bool ext = GetParam().extended;
    if (ext) {
      // Three blocks of 4096 + 8 take 12312 bytes when the tuples travel, and 12288 when the
      // controller strips them.
      host.resize(size_t{blocks} * (l.ds + hm));
      for (uint32_t i = 0; i < blocks; ++i) {
        std::memcpy(&host[i * (l.ds + hm)], &data[i * l.ds], l.ds);
        // The test for zero also avoids indexing into meta, which is empty when no metadata moves.
        if (hm != 0) std::memcpy(&host[i * (l.ds + hm) + l.ds], &meta[i * hm], hm);
      }
    } else {
      // The size of data becomes the transfer length, and on a read it is replaced by what
      // arrived.
      host = data;
      if (hm != 0) {
        std::memcpy(mbuf.host(), meta.data(), size_t{blocks} * hm);
        // Set only when metadata really moves in its own buffer. The extended layout carries it
        // inside the data and needs no pointer.
        cmd.Mptr = mbuf.bus();
      }
    }
    NVME_CQ_ENTRY cqe{};
    const auto dir = opcode == NVME_IO_READ ? nvmetest::Direction::kFromDevice : nvmetest::Direction::kToDevice;
    // The NVMe status is left to the caller, so a read that failed on the device still goes
    // through the copying below.
    EXPECT_EQ(b.nvme->Io(1, cmd, host.data(), host.size(), dir, &cqe), EFI_SUCCESS);
    if (opcode == NVME_IO_READ) {
      if (ext) {
        for (uint32_t i = 0; i < blocks; ++i) {
          std::memcpy(&data[i * l.ds], &host[i * (l.ds + hm)], l.ds);
          if (hm != 0) std::memcpy(&meta[i * hm], &host[i * (l.ds + hm) + l.ds], hm);
        }
      } else {
        data = host;
        if (hm != 0) std::memcpy(meta.data(), mbuf.host(), size_t{blocks} * hm);
      }
    }
    return cqe;
  }
};

TEST_P(RoundTrip, WriteThenReadGivesTheDataBackWithValidProtection) {
  Bench b(Config());
  b.Up();
  const Layout l(GetParam());
  const uint32_t blocks = 3;
  const uint64_t lba = 5;
  const bool pi = GetParam().pi_type != 0;
  const uint32_t flags = pi ? kPract : 0;  // the controller inserts and strips
  // The seed depends on the case alone, so a failing case gets the same bytes on the next run.
  std::mt19937 rng(GetParam().format * 31 + GetParam().pi_type);
  // With protection and 8 metadata bytes, meta is empty because the tuple never reaches the host.
  std::vector<uint8_t> data(blocks * l.ds), meta(blocks * l.HostMeta(pi));
  for (auto &x : data) x = static_cast<uint8_t>(rng());
  for (auto &x : meta) x = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> written = data, written_meta = meta;

  NVME_CQ_ENTRY cqe = Move(b, NVME_IO_WRITE, lba, blocks, flags, data, meta);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();

  // Starts as zeros so that a read which delivers nothing cannot pass for the random data.
  std::vector<uint8_t> back(data.size(), 0), back_meta(meta.size(), 0);
  cqe = Move(b, NVME_IO_READ, lba, blocks, flags, back, back_meta);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();
  EXPECT_EQ(back, written);

  const sim::nvme::PiFormat pf{GetParam().pi_type, GetParam().pi_first, l.ds, static_cast<uint16_t>(l.ms)};
  for (uint32_t i = 0; i < blocks && l.HostMeta(pi) != 0; ++i) {
    for (uint32_t k = 0; k < l.ms; ++k) {
      // The controller overwrote these 8 bytes on the write, so they no longer match what the host
      // sent. The metadata around them must come back unchanged: with 16 bytes per block, 8 of
      // them are compared.
      const bool in_tuple = pi && k >= pf.TupleOffset() && k < pf.TupleOffset() + 8;
      if (!in_tuple) { EXPECT_EQ(back_meta[i * l.ms + k], written_meta[i * l.ms + k]) << "block " << i << " byte " << k; }
    }
  }

  if (pi) {
    // Reading with every check on and PRACT off proves the inserted tuples.
    std::vector<uint8_t> checked(data.size()), checked_meta(size_t{blocks} * l.ms);
    // Without PRACT the tuples are transferred, so checked_meta is sized with the full metadata
    // size and not with HostMeta(pi).
    cqe = Move(b, NVME_IO_READ, lba, blocks, kPrchkAll, checked, checked_meta);
    EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0) << b.Report();
    EXPECT_EQ(checked, written);
    const uint8_t *tuple = &checked_meta[pf.TupleOffset()];
    // Tuple fields are stored most significant byte first. The guard is worked out again from the
    // written data, with the metadata that was read back as further input.
    EXPECT_EQ((tuple[0] << 8) | tuple[1], sim::nvme::PiGuard(pf, written.data(), checked_meta.data()));
    // The first byte is widened to unsigned before the shift, since moving a value of 128 or more
    // by 24 bits would not fit in a signed int.
    const uint32_t ref = (uint32_t{tuple[4]} << 24) | (tuple[5] << 16) | (tuple[6] << 8) | tuple[7];
    EXPECT_EQ(ref, static_cast<uint32_t>(lba));  // block 0 carries the initial tag (CDW14) for every type
  }
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(AllFormats, RoundTrip, ::testing::ValuesIn(AllFormats()),
                         [](const auto &info) { return Name(info.param); });

// ---- Protection information checks ----------------------------------------------

struct PiCheckCase {
  const char *name;
  uint8_t pi_type;
  // Bytes 0-1 hold the guard, 2-3 the application tag and 4-7 the reference tag, so 0, 2 and 7
  // each hit a different field.
  int corrupt_byte;   // tuple byte to flip, -1: none
  uint32_t prchk;     // CDW12 bits 29:26 (PRACT, PRCHK)
  // Changes the command only; the tuple in the buffer keeps the LBA as its reference tag.
  uint32_t ref_delta; // added to the expected initial reference tag
  uint8_t sc;         // expected status, 0 = success
  // Failed tuple checks are media errors. A bad initial tag is a command error and overrides this
  // value.
  uint8_t sct = NVME_SCT_MEDIA;
};

// The rows with delta 7 show how the types differ. The tuple holds 40 and the command expects 47:
// type 2 reports a mismatch, while type 3 ignores the reference tag even with its check bit set.
// With PRACT there is no host tuple to disagree with, so type 2 accepts 47.
const PiCheckCase kPiChecks[] = {
    {"GoodTupleAllChecks", 1, -1, kPrchkAll, 0, 0},
    {"GuardFlipped", 1, 0, 4u << 26, 0, NVME_SC_GUARD_CHECK},
    {"GuardFlippedNotChecked", 1, 0, 3u << 26, 0, 0},
    {"AppTagFlipped", 2, 2, 2u << 26, 0, NVME_SC_APP_TAG_CHECK},
    {"RefTagWrongType1", 1, 7, 1u << 26, 0, NVME_SC_REF_TAG_CHECK},
    // Type 1 tags are the LBAs: an initial tag other than the SLBA's low
    // 32 bits is refused before any block is looked at.
    {"InitialRefTagNotTheLbaType1", 1, -1, 1u << 26, 1, NVME_SC_INVALID_PROTECTION_INFO, NVME_SCT_COMMAND_SPECIFIC},
    // With PRACT the controller makes the tags from the initial tag: for
    // type 1 it must be the LBA, for type 2 it may be anything.
    {"PractInitialRefTagNotTheLbaType1", 1, -1, 1u << 29, 1, NVME_SC_INVALID_PROTECTION_INFO,
     NVME_SCT_COMMAND_SPECIFIC},
    {"PractAnyInitialRefTagType2", 2, -1, 1u << 29, 7, 0},
    {"RefTagWrongType2", 2, -1, 1u << 26, 7, NVME_SC_REF_TAG_CHECK},
    {"RefTagNotCheckedType3", 3, -1, 1u << 26, 7, 0},
};

class PiCheck : public ::testing::TestWithParam<PiCheckCase> {};

TEST_P(PiCheck, WriteChecksTheHostTupleOrTheInitialTag) {
  const PiCheckCase &c = GetParam();
  ControllerConfig config;
  config.namespaces[0].formats = sim::nvme::StandardLbaFormats();
  config.namespaces[0].format_index = 1;  // 512 + 8
  config.namespaces[0].extended = true;
  config.namespaces[0].pi_type = c.pi_type;
  Bench b(config);
  b.Up();
  const uint64_t lba = 40;
  std::vector<uint8_t> block(520);
  for (size_t i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i * 7);
  const sim::nvme::PiFormat pf{c.pi_type, false, 512, 8};
  sim::nvme::PiCommand pc;
  pc.initial_ref = static_cast<uint32_t>(lba);
  pc.app_tag = 0x1234;
  // Must come before the damage below, because it writes the tuple and would wipe out a flipped
  // byte.
  sim::nvme::PiInsert(pf, pc, 0, block.data(), block.data() + 512);
  // XOR with a nonzero value is certain to change the byte. For byte 7 the low part of the tag
  // goes from 0x28 (LBA 40) to 0x72.
  if (c.corrupt_byte >= 0) block[512 + c.corrupt_byte] ^= 0x5A;
  NVME_SQ_ENTRY cmd = Rw(NVME_IO_WRITE, 1, lba, 1, c.prchk);
  cmd.Cdw14 = static_cast<uint32_t>(lba) + c.ref_delta;
  // A mask of all ones in the upper half makes all 16 bits of the application tag count, and the
  // expected tag 0x1234 matches the one inserted above.
  cmd.Cdw15 = (0xFFFFu << 16) | 0x1234;
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Io(1, cmd, block.data(), block.size(), nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sc(cqe), c.sc);
  // Successful rows still carry the default media type in sct, so zero is expected for them
  // instead.
  EXPECT_EQ(Sct(cqe), c.sc ? c.sct : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PiCheck, ::testing::ValuesIn(kPiChecks), nvmetest::CaseName());

// ---- The other NVM commands ----------------------------------------------------------

struct IoBench : Bench {
  // MakeConfig is static because it runs before the Bench base exists.
  IoBench() : Bench(MakeConfig()) {}
  static ControllerConfig MakeConfig() {
    ControllerConfig c;
    // The out of range cases in kRefusedIo depend on this size: LBA 63 is the last block.
    c.namespaces[0].blocks = 64;
    return c;
  }
  // Fills whole blocks with one byte value, which lets tests recognise a block by its first byte.
  // The buffer assumes 512-byte blocks.
  NVME_CQ_ENTRY Write(uint64_t lba, uint8_t fill, uint32_t blocks = 1) {
    std::vector<uint8_t> d(512 * blocks, fill);
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(nvme->Io(1, Rw(NVME_IO_WRITE, 1, lba, blocks), d.data(), d.size(), nvmetest::Direction::kToDevice, &cqe),
              EFI_SUCCESS);
    return cqe;
  }
  NVME_CQ_ENTRY Read(uint64_t lba, std::vector<uint8_t> *out, uint32_t blocks = 1) {
    // Resizes the caller's vector, and the 0xEE fill matches none of the values the tests write,
    // so blocks that were not delivered stand out.
    out->assign(512 * blocks, 0xEE);
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(nvme->Io(1, Rw(NVME_IO_READ, 1, lba, blocks), out->data(), out->size(), nvmetest::Direction::kFromDevice,
                       &cqe),
              EFI_SUCCESS);
    return cqe;
  }
  // For commands that carry no data, so no buffer or direction is given.
  NVME_CQ_ENTRY Plain(const NVME_SQ_ENTRY &cmd) {
    NVME_CQ_ENTRY cqe{};
    EXPECT_EQ(nvme->Submit(1, cmd, &cqe), EFI_SUCCESS);
    return cqe;
  }
};

TEST(NvmCommands, CompareMatchesAndMismatches) {
  IoBench b;
  b.Up();
  ASSERT_EQ(Sc(b.Write(3, 0xAB)), 0);
  std::vector<uint8_t> same(512, 0xAB), other(512, 0xAC);
  NVME_CQ_ENTRY cqe{};
  // Compare sends the host's copy to the controller, hence the same direction as a write.
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_COMPARE, 1, 3, 1), same.data(), 512, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
  EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0);
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_COMPARE, 1, 3, 1), other.data(), 512, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sct(cqe), NVME_SCT_MEDIA);
  EXPECT_EQ(Sc(cqe), NVME_SC_COMPARE_FAILED);
  // A mismatch is a normal outcome and must leave the bench clean.
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(NvmCommands, WriteZeroesUncorrectableAndDeallocate) {
  IoBench b;
  b.Up();
  std::vector<uint8_t> out;
  ASSERT_EQ(Sc(b.Write(0, 0x11, 8)), 0);
  // Write Zeroes of blocks 0-1.
  EXPECT_EQ(NvmeStatusWithoutPhase(b.Plain(Rw(NVME_IO_WRITE_ZEROES, 1, 0, 2)).Status), 0);
  ASSERT_EQ(Sc(b.Read(0, &out, 3)), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1024), std::vector<uint8_t>(1024, 0));
  // Byte 1024 is the first byte of block 2, just past the zeroed range, and must still hold the
  // earlier fill.
  EXPECT_EQ(out[1024], 0x11);
  // Write Uncorrectable of block 4: reads fail until it is written again.
  EXPECT_EQ(NvmeStatusWithoutPhase(b.Plain(Rw(NVME_IO_WRITE_UNCORRECTABLE, 1, 4, 1)).Status), 0);
  // Covers blocks 3 and 4. Block 3 is good, yet one bad block fails the whole command.
  NVME_CQ_ENTRY cqe = b.Read(3, &out, 2);
  EXPECT_EQ(Sct(cqe), NVME_SCT_MEDIA);
  EXPECT_EQ(Sc(cqe), NVME_SC_UNRECOVERED_READ);
  ASSERT_EQ(Sc(b.Write(4, 0x22)), 0);
  EXPECT_EQ(Sc(b.Read(4, &out)), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(512, 0x22));
  // Dataset Management, deallocate blocks 5-6.
  uint8_t range[16] = {};
  // Unlike the block count of a read or write, this length does not count from zero, so 2 means
  // two blocks. Both fields are little endian, and setting their lowest byte is enough.
  range[4] = 2;   // length in blocks
  range[8] = 5;   // starting LBA
  // The zero counts ranges from zero and so means one range; bit 2 of the next dword asks for
  // deallocation.
  EXPECT_EQ(b.nvme->Io(1, Command(NVME_IO_DATASET_MANAGEMENT, 1, 0, 1u << 2), range, 16, nvmetest::Direction::kToDevice, &cqe),
            EFI_SUCCESS);
  EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0);
  // Reads blocks 5 to 7: the first two must now be zeros, and block 7 shows that the range stopped
  // in time.
  ASSERT_EQ(Sc(b.Read(5, &out, 3)), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1024), std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(out[1024], 0x11);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

struct RefusedIoCase {
  const char *name;
  NVME_SQ_ENTRY cmd;
  uint8_t sct;
  uint8_t sc;
};

// ReadPastTheEnd starts inside the namespace but needs block 64, one past the last. The far read
// uses an LBA above 32 bits, so a truncated address would wrongly land on block 0. The final two
// rows are accepted and show that Flush takes both a single namespace and the broadcast value.
const RefusedIoCase kRefusedIo[] = {
    {"ReadPastTheEnd", Rw(NVME_IO_READ, 1, 63, 2), NVME_SCT_GENERIC, NVME_SC_LBA_OUT_OF_RANGE},
    {"ReadFarPastTheEnd", Rw(NVME_IO_READ, 1, 1ull << 40, 1), NVME_SCT_GENERIC, NVME_SC_LBA_OUT_OF_RANGE},
    {"ReadOfAnUnallocatedNamespace", Rw(NVME_IO_READ, 2, 0, 1), NVME_SCT_GENERIC, NVME_SC_INVALID_NAMESPACE},
    {"ReadOfNsidZero", Rw(NVME_IO_READ, 0, 0, 1), NVME_SCT_GENERIC, NVME_SC_INVALID_NAMESPACE},
    {"FlushOfAnUnallocatedNamespace", Command(NVME_IO_FLUSH, 9), NVME_SCT_GENERIC, NVME_SC_INVALID_NAMESPACE},
    {"ReservationReport", Command(NVME_IO_RESERVATION_REPORT, 1), NVME_SCT_GENERIC, NVME_SC_INVALID_OPCODE},
    {"VendorNotOffered", Command(0x81, 1), NVME_SCT_GENERIC, NVME_SC_INVALID_OPCODE},
    {"FlushAll", Command(NVME_IO_FLUSH, 0xFFFFFFFFu), 0, 0},
    {"Flush", Command(NVME_IO_FLUSH, 1), 0, 0},
};

class RefusedIo : public ::testing::TestWithParam<RefusedIoCase> {};

TEST_P(RefusedIo, CompletesWithTheStatus) {
  IoBench b;
  b.Up();
  std::vector<uint8_t> buf(1024);
  NVME_CQ_ENTRY cqe{};
  // Reads pass 1024 bytes, enough for the longest one in the table at two blocks. The other
  // commands move no data and pass a length of 0.
  ASSERT_EQ(b.nvme->Io(1, GetParam().cmd, buf.data(), GetParam().cmd.Opcode == NVME_IO_READ ? buf.size() : 0,
                       nvmetest::Direction::kFromDevice, &cqe),
            EFI_SUCCESS);
  EXPECT_EQ(Sct(cqe), GetParam().sct);
  EXPECT_EQ(Sc(cqe), GetParam().sc);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedIo, ::testing::ValuesIn(kRefusedIo), nvmetest::CaseName());

TEST(NvmCommands, OncsDecidesWhichOptionalCommandsExist) {
  ControllerConfig config;
  config.oncs = 0;
  Bench b(config);
  b.Up();
  for (uint8_t op : {NVME_IO_COMPARE, NVME_IO_WRITE_UNCORRECTABLE, NVME_IO_WRITE_ZEROES, NVME_IO_DATASET_MANAGEMENT}) {
    NVME_CQ_ENTRY cqe{};
    // No data buffer is attached, even for commands that normally need one, since the opcode must
    // be refused first.
    ASSERT_EQ(b.nvme->Submit(1, Rw(op, 1, 0, 1), &cqe), EFI_SUCCESS);
    EXPECT_EQ(Sc(cqe), NVME_SC_INVALID_OPCODE) << int{op};
  }
}

TEST(NvmCommands, ImageFileBacksTheNamespace) {
  char path[] = "/tmp/nvme_model_imageXXXXXX";
  // mkstemp replaces the X characters in place, which is why path is a writable array.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> image(512 * 16);
  // Block n is filled with the value n + 1, so a read from the wrong LBA is noticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i / 512 + 1);
  ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(fd);
  {
    // The bench lives in this inner scope so that the controller is gone before the file is read
    // back.
    ControllerConfig config;
    config.namespaces[0].image_path = path;
    config.namespaces[0].blocks = 0;  // from the file size
    Bench b(config);
    b.Up();
    // 8192 bytes in blocks of 512.
    EXPECT_EQ(b.ctrl->FindNamespace(1)->blocks(), 16u);
    std::vector<uint8_t> out(512);
    NVME_CQ_ENTRY cqe{};
    ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 9, 1), out.data(), 512, nvmetest::Direction::kFromDevice, &cqe), EFI_SUCCESS);
    // LBA 9 holds 9 + 1 = 10.
    EXPECT_EQ(out, std::vector<uint8_t>(512, 10));
    std::vector<uint8_t> w(512, 0x77);
    ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_WRITE, 1, 2, 1), w.data(), 512, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
    EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0);
  }
  FILE *f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> after(image.size());
  ASSERT_EQ(fread(after.data(), 1, after.size(), f), after.size());
  fclose(f);
  unlink(path);
  // LBA 2 covers bytes 1024 to 1535 of the file.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 1024, after.begin() + 1536), std::vector<uint8_t>(512, 0x77));
  // Block 0 was not written, so it must keep its original 1.
  EXPECT_EQ(after[0], 1);
}

TEST(NvmCommands, MissingImageFileIsAConfigurationError) {
  sim::VirtualClock clock;
  ControllerConfig config;
  // The directory does not exist either, so the file can be neither opened nor created.
  config.namespaces[0].image_path = "/nonexistent/dir/disk.img";
  std::string error;
  EXPECT_EQ(Controller::Create(config, clock, &error), nullptr);
  // The message has to name the file, so that a user can tell which path in the configuration is
  // wrong.
  EXPECT_NE(error.find("disk.img"), std::string::npos) << error;
}

}  // namespace
}  // namespace nvmemodel
