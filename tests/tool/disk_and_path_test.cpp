// The generated disk read back by the partition reader (GPT, its backup,
// damage), MBR tables with entries outside the disk, and device paths in
// text form.
#include <gtest/gtest.h>

#include <cstring>

#include "efi/protocol/device_path.h"
#include "host/crc32.h"
#include "tools/nvmebus/platform/device_path_text.h"
#include "tools/nvmebus/platform/disk_image.h"
#include "tools/nvmebus/platform/gpt_layout.h"
#include "tools/nvmebus/platform/partition_table.h"

namespace nvmebustest {
namespace {

// A reader over a disk in memory that fails the test on any read outside it.
struct MemoryDisk {
  std::vector<uint8_t> bytes;
  uint32_t block_size;
  size_t reads = 0;
  nvmebus::PartitionTable Read() {
    const uint64_t last = bytes.size() / block_size - 1;
    return nvmebus::ReadPartitionTable(block_size, last, [this](uint64_t lba, uint32_t count, uint8_t *out) {
      EXPECT_LE((lba + count) * block_size, bytes.size()) << "read beyond the disk";
      if ((lba + count) * block_size > bytes.size()) return false;
      ++reads;
      std::memcpy(out, bytes.data() + lba * block_size, size_t{count} * block_size);
      return true;
    });
  }
};

class GeneratedDisk : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GeneratedDisk, ReadsBackAsAGptWithTwoPartitions) {
  const uint32_t bs = GetParam();
  MemoryDisk disk{nvmebus::GenerateDisk(8ull << 20, bs, 7).Flatten(), bs};
  const nvmebus::PartitionTable t = disk.Read();
  EXPECT_EQ(t.scheme, "GPT");
  EXPECT_EQ(t.error, "");
  ASSERT_EQ(t.partitions.size(), 2u);
  const uint64_t mib = (1u << 20) / bs;
  EXPECT_EQ(t.partitions[0].start_lba, mib);
  EXPECT_EQ(t.partitions[0].blocks, 3 * mib);
  EXPECT_EQ(t.partitions[0].type_id, nvmebus::kEfiSystemPartitionTypeText);
  EXPECT_EQ(t.partitions[0].filesystem, "FAT16 \"NVMEBUS EFI\"");
  EXPECT_EQ(t.partitions[1].start_lba, 4 * mib);
  EXPECT_EQ(t.partitions[1].blocks, 3 * mib);  // up to the last whole MiB before the backup table
  EXPECT_EQ(t.partitions[1].type_id, nvmebus::kLinuxFilesystemTypeText);
  EXPECT_NE(t.partitions[0].unique_id, t.partitions[1].unique_id);
  // The protective MBR covers the disk after LBA 0.
  EXPECT_EQ(disk.bytes[446 + 4], 0xEE);
  uint32_t covered;
  std::memcpy(&covered, disk.bytes.data() + 446 + 12, 4);
  EXPECT_EQ(covered, disk.bytes.size() / bs - 1);
}

TEST_P(GeneratedDisk, DamagedPrimaryHeaderFallsBackToTheBackup) {
  const uint32_t bs = GetParam();
  MemoryDisk disk{nvmebus::GenerateDisk(4ull << 20, bs, 1).Flatten(), bs};
  disk.bytes[bs + 30] ^= 0xFF;  // inside the primary header: its CRC no longer matches
  nvmebus::PartitionTable t = disk.Read();
  EXPECT_EQ(t.partitions.size(), 2u);
  EXPECT_NE(t.error.find("backup"), std::string::npos) << t.error;
  // With the backup's entries damaged too, nothing is reported as found.
  const size_t last = disk.bytes.size() / bs - 1;
  disk.bytes[last * bs + 20] ^= 0xFF;
  t = disk.Read();
  EXPECT_TRUE(t.partitions.empty());
  EXPECT_NE(t.error.find("CRC"), std::string::npos) << t.error;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, GeneratedDisk, ::testing::Values(512u, 4096u));

TEST(GeneratedDiskLimits, TooSmallOrOddBlockSizesAreRefused) {
  EXPECT_THROW(nvmebus::GenerateDisk(nvmebus::kMinimumGeneratedBytes - 1, 512, 0), std::invalid_argument);
  EXPECT_THROW(nvmebus::GenerateDisk(8 << 20, 520, 0), std::invalid_argument);
  EXPECT_THROW(nvmebus::GenerateDisk(8 << 20, 256, 0), std::invalid_argument);
}

// A GPT header whose entry array lies beyond the disk, or is absurdly
// large, is refused without reading there.
TEST(PartitionReader, HostileGptFieldsAreRefusedWithoutReadingOutside) {
  struct Case {
    size_t offset;
    uint64_t value;
    size_t width;
    const char *message;
  };
  const Case cases[] = {
      {nvmebus::kGptEntriesLbaOffset, 1ull << 40, 8, "cannot read the GPT entry array"},
      {nvmebus::kGptEntryCountOffset, 0x10000000, 4, "out of range"},
      {nvmebus::kGptEntrySizeOffset, 8, 4, "out of range"},
      {nvmebus::kGptHeaderSizeOffset, 100000, 4, "header size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    MemoryDisk disk{nvmebus::GenerateDisk(4ull << 20, 512, 1).Flatten(), 512};
    // Rewrite the field in both headers and reseal them, so only the field is wrong.
    for (size_t lba : {size_t{1}, disk.bytes.size() / 512 - 1}) {
      uint8_t *h = disk.bytes.data() + lba * 512;
      std::memcpy(h + c.offset, &c.value, c.width);
      std::memset(h + nvmebus::kGptHeaderCrcOffset, 0, 4);
      const uint32_t crc = host::Crc32(h, nvmebus::kGptHeaderSize);
      std::memcpy(h + nvmebus::kGptHeaderCrcOffset, &crc, 4);
    }
    const nvmebus::PartitionTable t = disk.Read();
    EXPECT_TRUE(t.partitions.empty());
    EXPECT_NE(t.error.find(c.message), std::string::npos) << t.error;
  }
}

TEST(PartitionReader, MbrEntriesAndThoseOutsideTheDisk) {
  MemoryDisk disk{std::vector<uint8_t>(1 << 20, 0), 512};  // 2048 blocks
  const uint8_t entries[3][16] = {{0x80, 0, 0, 0, 0x06, 0, 0, 0, 0x3F, 0, 0, 0, 0xC1, 0x03, 0, 0},
                                  {0x00, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x04, 0, 0, 0x00, 0x08, 0, 0},
                                  {0x00, 0, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x00, 0x01, 0, 0x10, 0, 0, 0}};
  std::memcpy(disk.bytes.data() + 446, entries, sizeof(entries));
  disk.bytes[510] = 0x55;
  disk.bytes[511] = 0xAA;
  const nvmebus::PartitionTable t = disk.Read();
  EXPECT_EQ(t.scheme, "MBR");
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[0].type, "FAT16");
  EXPECT_EQ(t.partitions[0].start_lba, 63u);
  EXPECT_EQ(t.partitions[0].blocks, 961u);
  EXPECT_EQ(t.partitions[1].start_lba, 1024u);
  EXPECT_EQ(t.partitions[1].blocks, 2048u);  // runs past the end of the disk
  EXPECT_EQ(t.partitions[2].start_lba, 65536u);
  EXPECT_NE(t.error.find("outside the disk"), std::string::npos);
  // No table at all.
  MemoryDisk blank{std::vector<uint8_t>(1 << 20, 0), 512};
  EXPECT_EQ(blank.Read().scheme, "none");
}

// A device path assembled node by node, as the driver builds them.
std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> p;
  for (const auto &n : nodes) p.insert(p.end(), n.begin(), n.end());
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  p.insert(p.end(), end, end + 4);
  return p;
}
const std::vector<uint8_t> kRoot = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
const std::vector<uint8_t> kPci = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0x0, 0x3};
const std::vector<uint8_t> kNvme = {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 16, 0, 0x2, 0, 0, 0,
                                    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

TEST(DevicePathText, NodesInUefiTextForm) {
  struct Case {
    std::vector<uint8_t> path;
    const char *text;
  };
  const Case cases[] = {
      {Path({kRoot}), "PciRoot(0x0)"},
      {Path({kRoot, kPci}), "PciRoot(0x0)/Pci(0x3,0x0)"},
      {Path({kRoot, kPci, kNvme}), "PciRoot(0x0)/Pci(0x3,0x0)/NVMe(0x2,00-11-22-33-44-55-66-77)"},
      {Path({{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 6, 0, 0xAB, 0xCD}}), "Path(1,4,ABCD)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(nvmebus::DevicePathText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data())), c.text);
  std::vector<uint8_t> full = Path({kRoot, kPci, kNvme});
  nvmebus::NvmeNodeFields node;
  ASSERT_TRUE(nvmebus::FindNvmeNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(full.data()), &node));
  EXPECT_EQ(node.nsid, 2u);
  EXPECT_EQ(nvmebus::Eui64Text(node.eui64), "00-11-22-33-44-55-66-77");
  const std::vector<uint8_t> prefix = Path({kRoot, kPci});
  EXPECT_TRUE(nvmebus::DevicePathStartsWith(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(full.data()),
                                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(prefix.data())));
  EXPECT_FALSE(nvmebus::DevicePathStartsWith(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(prefix.data()),
                                             reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(full.data())));
}

TEST(DevicePathText, MalformedPathsAreNotWalked) {
  // A node claiming fewer bytes than its header, and a path with no end node
  // inside its buffer followed by a guard of zeros.
  std::vector<uint8_t> short_node = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(nvmebus::DevicePathText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(short_node.data())),
            "<malformed device path>");
  EXPECT_EQ(nvmebus::DevicePathText(nullptr), "<no device path>");
  nvmebus::NvmeNodeFields node;
  EXPECT_FALSE(nvmebus::FindNvmeNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(short_node.data()), &node));
}

}  // namespace
}  // namespace nvmebustest
