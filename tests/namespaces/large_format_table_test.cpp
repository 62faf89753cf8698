// Namespaces whose LBA format table has more than 16 entries: FLBAS bits
// 6:5 are then the high bits of the format index and only bit 4 means
// extended LBAs. Every entry a wrong decoding would pick (the low four bits
// alone, or bits 6:5 taken for "extended") holds another block size or
// metadata size, so a wrong reading shows as wrong media, a wrong metadata
// buffer or wrong data.
#include "driver_cases.h"
#include "nvme/opcodes.h"
#include "nvmebus/command_request.h"

namespace nstest {
namespace {

using sim::nvme::LbaFormat;

// 64 formats. The ones the cases select, and the ones their low four bits
// name, are set apart; all others are 512 bytes with 16 metadata bytes.
std::vector<LbaFormat> LargeTable() {
  std::vector<LbaFormat> t(64, LbaFormat{512, 16, 0});
  t[1] = {512, 8, 0};
  t[8] = {4096, 0, 0};
  t[15] = {512, 0, 0};
  t[17] = {4096, 0, 0};
  t[33] = {512, 8, 0};
  t[40] = {512, 8, 0};
  t[63] = {4096, 64, 0};
  return t;
}

enum class Metadata { kNone, kExtended, kSeparate };

struct LargeCase {
  const char *name;
  uint8_t index;
  bool extended;
  uint8_t flbas;  // what the controller reports
  uint32_t block_size;
  Metadata metadata;
};

const LargeCase kLargeCases[] = {
    {"Index17NoMetadata", 17, false, 0x21, 4096, Metadata::kNone},
    {"Index33Separate", 33, false, 0x41, 512, Metadata::kSeparate},
    {"Index40Extended", 40, true, 0x58, 512, Metadata::kExtended},
    {"Index63Separate", 63, false, 0x6F, 4096, Metadata::kSeparate},
};

class LargeFormatTable : public DriverCaseTest<LargeCase> {
 protected:
  // Blocks 0 to 15 written and read back through the child's Block I/O and
  // compared with what the model stores.
  void ReadsAndWritesThrough(EFI_BLOCK_IO_PROTOCOL *bio, uint32_t block) {
    Bytes data(16 * block);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    ASSERT_EQ(bio->WriteBlocks(bio, 0, 0, data.size(), data.data()), EFI_SUCCESS);
    Bytes back(data.size(), 0xEE);
    ASSERT_EQ(bio->ReadBlocks(bio, 0, 0, back.size(), back.data()), EFI_SUCCESS);
    EXPECT_EQ(back, data);
    Bytes stored(data.size());
    ASSERT_TRUE(model()->FindNamespace(1)->Read(0, 16, stored.data(), nullptr));
    EXPECT_EQ(stored, data);
  }

  void ExpectPublishedAs(const LargeCase &c) {
    NVME_NAMESPACE_INFO *ns = Namespace(1);
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(ns->IdentifyNamespace[NVME_IDNS_FLBAS], c.flbas);
    ASSERT_EQ(ns->IdentifyNamespace[NVME_IDNS_NLBAF], 63);
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles().Interface(ns->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->Media->BlockSize, c.block_size);
    EXPECT_EQ(bio->Media->LastBlock, model()->FindNamespace(1)->blocks() - 1);
    EXPECT_EQ(ns->ExtendedLbaBuffer != nullptr, c.metadata == Metadata::kExtended);
    EXPECT_EQ(ns->MetadataBuffer != nullptr, c.metadata == Metadata::kSeparate);
    ReadsAndWritesThrough(bio, c.block_size);
  }
};

TEST_P(LargeFormatTable, FormatAbove15IsPublishedAndCarriesData) {
  const LargeCase &c = param();
  NamespaceConfig ns = FormattedNamespace(1, 0, false, 0, 512);
  ns.formats = LargeTable();
  ns.format_index = c.index;
  ns.extended = c.extended;
  Boot(WithNamespaces({ns}), kind());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ExpectPublishedAs(c);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
}

// Format NVM selects a format above 15 with LBAF bits 3:0 and LBAFU bits
// 13:12 of CDW10; the next Start finds the namespace in that format.
TEST_P(LargeFormatTable, FormatNvmSelectsAFormatAbove15) {
  const LargeCase &c = param();
  NamespaceConfig ns = FormattedNamespace(1, 0, false, 0, 512);
  ns.formats = LargeTable();
  Boot(WithNamespaces({ns}), kind());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  // Stop with the child alone keeps the controller running (a disconnect
  // of its last child would stop the controller too).
  EFI_HANDLE child = Namespace(1)->ChildHandle;
  ASSERT_EQ(binding_->Stop(binding_, controller_handle(), 1, &child), EFI_SUCCESS);
  ASSERT_TRUE(Namespaces().empty());

  auto *exec = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      handles().Interface(controller_handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  ASSERT_NE(exec, nullptr);
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_FORMAT_NVM;
  request.Nsid = 1;
  request.Cdw10 = (c.index & 0xFu) | (c.extended ? 1u << 4 : 0u) | (static_cast<uint32_t>(c.index >> 4) << 12);
  request.AdminQueue = 1;
  request.QueueId = 0;
  request.Timeout = 1000;
  UINT8 completion[NVME_COMPLETION_BUFFER_SIZE] = {};
  ASSERT_EQ(exec->ExecuteCommand(Record(), &request, completion), EFI_SUCCESS);
  EXPECT_EQ(model()->FindNamespace(1)->config().format_index, c.index);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ExpectPublishedAs(c);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeFormatTable, spinetest::BothDriversWith(kLargeCases), nvmetest::CaseName());

// Identify data a controller should never report: an index beyond NLBAF
// (possible only through bits 6:5 in a table of 17 formats or more), and an
// NLBAF beyond the 64 formats the structure holds. Every entry of the table
// is a usable format, so only the bounds can refuse them: the child is
// published without Block I/O, and the sound namespace beside it is not
// disturbed.
struct HostileCase {
  const char *name;
  int nlbaf;
  int flbas;
};

using HostileLargeTable = DriverCaseTest<HostileCase>;

TEST_P(HostileLargeTable, IndexOutsideTheTableGetsNoBlockIo) {
  const HostileCase &c = param();
  NamespaceConfig hostile = FormattedNamespace(2, 0, false, 0, 512);
  hostile.formats = std::vector<LbaFormat>(64, LbaFormat{512, 8, 0});
  hostile.reported_nlbaf = c.nlbaf;
  hostile.reported_flbas = c.flbas;
  Boot(WithNamespaces({FormattedNamespace(1, 1), hostile}), kind());
  ASSERT_EQ(Connect(), EFI_SUCCESS);

  NVME_NAMESPACE_INFO *ns = Namespace(2);
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(ns->IdentifyNamespace[NVME_IDNS_NLBAF], c.nlbaf);
  ASSERT_EQ(ns->IdentifyNamespace[NVME_IDNS_FLBAS], c.flbas);
  EXPECT_EQ(ns->Published, 1);
  EXPECT_TRUE(handles().HasProtocol(ns->ChildHandle, EFI_DISK_INFO_PROTOCOL_GUID));
  EXPECT_FALSE(handles().HasProtocol(ns->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(ns->MetadataBuffer, nullptr);
  EXPECT_EQ(ns->ExtendedLbaBuffer, nullptr);
  NVME_NAMESPACE_INFO *sound = Namespace(1);
  ASSERT_NE(sound, nullptr);
  EXPECT_TRUE(handles().HasProtocol(sound->ChildHandle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_EQ(sound->MetadataBuffer, Record()->DmaBufferSet->MetadataPages);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
}

const HostileCase kHostileCases[] = {
    {"Index48Of17Formats", 16, 0x60},
    {"Index33Of33Formats", 32, 0x41},
    {"Nlbaf64", 64, 0x00},
    {"Nlbaf255", 255, 0x7F},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileLargeTable, spinetest::BothDriversWith(kHostileCases), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
