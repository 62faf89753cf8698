// The firmware's partition driver over a disk in memory: a child handle per
// GPT or MBR partition with its HD node, a Block I/O confined to the
// partition, Disk I/O on the disk and on each partition, and nothing left
// behind after a disconnect.
#include "host/partition_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/protocol/device_path.h"
#include "host/environment.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/gpt_bytes.h"

namespace host {
namespace {

// A disk in memory behind Block I/O, on a handle with a device path.
struct RamDisk {
  EFI_BLOCK_IO_PROTOCOL block_io;  // first: the protocol pointer is the object's
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<uint8_t> bytes;
  uint64_t reads = 0;

  // The cast from protocol pointer to object holds only while block_io sits at offset zero, so a
  // new field must go below it.
  static RamDisk &Of(EFI_BLOCK_IO_PROTOCOL *p) { return *reinterpret_cast<RamDisk *>(p); }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 id, EFI_LBA lba, UINTN size, VOID *buffer) {
    RamDisk &d = Of(self);
    if (id != d.media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % d.media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    // The end of a transfer may equal LastBlock + 1 but not pass it. With 8192 blocks, two blocks
    // at 8190 end at 8192 and are served, while two at 8191 end at 8193 and are refused before
    // memory is touched.
    if ((lba + size / d.media.BlockSize) > d.media.LastBlock + 1) return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, d.bytes.data() + lba * d.media.BlockSize, size);
    ++d.reads;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *self, UINT32 id, EFI_LBA lba, UINTN size, VOID *buffer) {
    RamDisk &d = Of(self);
    if (id != d.media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % d.media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    if ((lba + size / d.media.BlockSize) > d.media.LastBlock + 1) return EFI_INVALID_PARAMETER;
    std::memcpy(d.bytes.data() + lba * d.media.BlockSize, buffer, size);
    return EFI_SUCCESS;
  }

  RamDisk(uint32_t block, uint64_t blocks) : bytes(block * blocks) {
    // The protocol points at this object's own media, so a RamDisk must stay where it was built: a
    // copy would still point at the media of the first.
    block_io = EFI_BLOCK_IO_PROTOCOL{0x00020001, &media, Reset, Read, Write, Flush};
    media.MediaPresent = TRUE;
    media.BlockSize = block;
    media.LastBlock = blocks - 1;
    // The first term repeats every 256 bytes and the second moves on by one every 4 KiB, so byte 0
    // holds 0 and byte 4096 holds 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  }
};

// PciRoot(0)/Pci(2,0) as the disk's path.
const uint8_t kDiskPath[] = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                             HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 2,
                             END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Each test writes its partition table into a RamDisk and only then calls Attach, because the
// children are made from what the disk holds at connect time.
class PartitionDriverTest : public ::testing::Test {
 protected:
  FirmwareEnvironment env;
  // Null asks the first protocol install for a new handle; Attach fills it in, and the other
  // helpers work on it afterwards.
  EFI_HANDLE disk_handle = nullptr;

  // The ASSERT macros need a function returning void, and a failure here leaves only Attach, not
  // the test that called it.
  void Attach(RamDisk &disk) {
    const ProtocolPair pairs[] = {{&EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t *>(kDiskPath)},
                                  {&EFI_BLOCK_IO_PROTOCOL_GUID, &disk.block_io}};
    ASSERT_EQ(env.handles().InstallMultipleProtocolInterfaces(&disk_handle, pairs), EFI_SUCCESS);
    ASSERT_EQ(env.InstallPartitionDriver(), EFI_SUCCESS);
    // Device path and Block I/O are on the handle by now. No driver and no remaining path are
    // named, and the connect is recursive.
    ASSERT_EQ(env.BootServices()->ConnectController(disk_handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  std::vector<EFI_HANDLE> Partitions() { return env.handles().Children(disk_handle, nullptr); }
  template <typename T>
  T *Get(EFI_HANDLE h, const EFI_GUID &guid) {
    // The cast is unchecked, so T must be the interface type that belongs to the GUID. A protocol
    // that is not on the handle gives null, which the disconnect tests rely on.
    return static_cast<T *>(env.handles().Interface(h, guid));
  }
  // The HD node of a partition's path.
  HARDDRIVE_DEVICE_PATH Node(EFI_HANDLE h) {
    const std::vector<uint8_t> path = nvmetest::PathBytes(Get<EFI_DEVICE_PATH_PROTOCOL>(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    HARDDRIVE_DEVICE_PATH hd{};
    // The disk's path is 22 bytes, the last 4 being its end node. A child's path replaces that end
    // with the HD node and closes with an end of its own, so the HD node starts at byte 18 and the
    // total grows by exactly one node.
    EXPECT_EQ(path.size(), sizeof(kDiskPath) + sizeof hd);
    EXPECT_EQ(std::memcmp(path.data(), kDiskPath, sizeof(kDiskPath) - 4), 0) << "the disk's path comes first";
    // With any other length the node stays zeroed, so the caller's own checks fail on it too.
    if (path.size() == sizeof(kDiskPath) + sizeof hd) std::memcpy(&hd, path.data() + sizeof(kDiskPath) - 4, sizeof hd);
    return hd;
  }
};

class GptPartitions : public PartitionDriverTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GptPartitions, EachPartitionGetsAConfinedChild) {
  const uint32_t block = GetParam();
  // The disk is 4 MiB at either block size, and mib is the number of blocks in 1 MiB: 8192 and
  // 2048 for 512-byte blocks, 1024 and 256 for 4096-byte blocks.
  const uint64_t blocks = (4u << 20) / block, mib = (1u << 20) / block;
  RamDisk disk(block, blocks);
  // The last block of a range is inclusive: at 512 bytes the first partition runs from 2048 to
  // 4095, which is the 2048 blocks expected as PartitionSize below.
  for (const nvmetest::GptPiece &p : nvmetest::GptPieces(block, blocks, {{mib, 2 * mib - 1, true}, {2 * mib, 3 * mib - 1, false}}, 1))
    std::memcpy(disk.bytes.data() + p.lba * block, p.bytes.data(), p.bytes.size());
  Attach(disk);
  const std::vector<EFI_HANDLE> parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(Get<EFI_DISK_IO_PROTOCOL>(disk_handle, EFI_DISK_IO_PROTOCOL_GUID), nullptr);
  for (size_t i = 0; i < parts.size(); ++i) {
    const HARDDRIVE_DEVICE_PATH hd = Node(parts[i]);
    EXPECT_EQ(hd.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(hd.Header.SubType, MEDIA_HARDDRIVE_DP);
    // The loop index stands for the partition number, so this also depends on the children being
    // listed in table order.
    EXPECT_EQ(hd.PartitionNumber, i + 1);
    EXPECT_EQ(hd.PartitionStart, (i + 1) * mib);
    EXPECT_EQ(hd.PartitionSize, mib);
    EXPECT_EQ(hd.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(hd.SignatureType, SIGNATURE_TYPE_GUID);
    auto *b = Get<EFI_BLOCK_IO_PROTOCOL>(parts[i], EFI_BLOCK_IO_PROTOCOL_GUID);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->Media->LogicalPartition);
    EXPECT_EQ(b->Media->LastBlock, mib - 1);
    std::vector<uint8_t> got(2 * block);
    // Addresses count from the partition's start. The last two blocks of the first partition, 2046
    // and 2047 at 512 bytes, are blocks 4094 and 4095 of the disk. One block further still exists
    // on the disk, so only the partition's own limit can refuse it.
    ASSERT_EQ(b->ReadBlocks(b, 0, mib - 2, got.size(), got.data()), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(got.data(), disk.bytes.data() + ((i + 2) * mib - 2) * block, got.size()), 0);
    // Not one block past the partition's end, and not from another medium.
    EXPECT_EQ(b->ReadBlocks(b, 0, mib - 1, got.size(), got.data()), EFI_INVALID_PARAMETER);
    // The disk's MediaId is zero from its initializer, and the child answers to the same id, so 1
    // stands for another medium.
    EXPECT_EQ(b->ReadBlocks(b, 1, 0, block, got.data()), EFI_MEDIA_CHANGED);
    EXPECT_EQ(b->ReadBlocks(b, 0, 0, block + 1, got.data()), EFI_BAD_BUFFER_SIZE);
    // Disk I/O: any offset and length, within the partition.
    auto *d = Get<EFI_DISK_IO_PROTOCOL>(parts[i], EFI_DISK_IO_PROTOCOL_GUID);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> bytes(1000);
    // The range starts 100 bytes before a block boundary. At 512 bytes it covers 412 to 1411 and
    // touches three blocks; at 4096 it touches two.
    ASSERT_EQ(d->ReadDisk(d, 0, block - 100, bytes.size(), bytes.data()), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(bytes.data(), disk.bytes.data() + (i + 1) * mib * block + block - 100, bytes.size()), 0);
    // Ten bytes are left before the partition's end, so a length of 11 is one too many.
    EXPECT_EQ(d->ReadDisk(d, 0, mib * block - 10, 11, bytes.data()), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, GptPartitions, ::testing::Values(512u, 4096u));

TEST_F(PartitionDriverTest, MbrPartitionsAreNumberedByTheirEntry) {
  RamDisk disk(512, 8192);
  std::vector<uint8_t> &b = disk.bytes;
  // The constructor's pattern would otherwise read as boot code and table entries; zeroed, entries
  // 1 and 4 count as empty.
  std::memset(b.data(), 0, 512);
  nvmetest::PutLe(b, 440, 0xCAFE1234, 4);
  // Entry 2 only: type 0x83 from block 2048, 4096 blocks; entry 3 extended (not followed).
  b[446 + 16 + 4] = 0x83;
  // Entries are 16 bytes each from offset 446, so entry 2 starts at 462, with its type at 466, its
  // first block at 470 and its block count at 474.
  nvmetest::PutLe(b, 446 + 16 + 8, 2048, 4);
  nvmetest::PutLe(b, 446 + 16 + 12, 4096, 4);
  b[446 + 32 + 4] = 0x05;
  // Blocks 6144 to 7167 lie within the disk, so it is the type and not the range that keeps this
  // entry from getting a child.
  nvmetest::PutLe(b, 446 + 32 + 8, 6144, 4);
  nvmetest::PutLe(b, 446 + 32 + 12, 1024, 4);
  b[510] = 0x55;
  b[511] = 0xAA;
  Attach(disk);
  const std::vector<EFI_HANDLE> parts = Partitions();
  ASSERT_EQ(parts.size(), 1u);
  const HARDDRIVE_DEVICE_PATH hd = Node(parts[0]);
  // The number is the slot in the table, not a running count: the only child is still number 2.
  EXPECT_EQ(hd.PartitionNumber, 2u);
  EXPECT_EQ(hd.PartitionStart, 2048u);
  EXPECT_EQ(hd.PartitionSize, 4096u);
  EXPECT_EQ(hd.MBRType, MBR_TYPE_PCAT);
  EXPECT_EQ(hd.SignatureType, SIGNATURE_TYPE_MBR);
  uint32_t signature = 0;
  // The disk signature fills just the first four bytes of the node's signature field.
  std::memcpy(&signature, hd.Signature, 4);
  EXPECT_EQ(signature, 0xCAFE1234u);
}

TEST_F(PartitionDriverTest, ATableThatFailsItsChecksGivesNoPartitionAndDisconnectLeavesNothing) {
  RamDisk disk(512, 8192);
  for (const nvmetest::GptPiece &p : nvmetest::GptPieces(512, 8192, {{2048, 4095, true}}, 1))
    std::memcpy(disk.bytes.data() + p.lba * 512, p.bytes.data(), p.bytes.size());
  // Byte 40 of the first entry is the low byte of its last block, so 4095 becomes 4094. The entry
  // still looks plausible, and only the CRC gives the change away.
  disk.bytes[2 * 512 + 40] ^= 1;  // an entry changed behind its CRC
  Attach(disk);
  EXPECT_TRUE(Partitions().empty()) << "a GPT with a wrong entry CRC is not taken, nor its protective MBR";
  // Disk I/O on the disk: a write inside one block keeps its neighbours.
  auto *d = Get<EFI_DISK_IO_PROTOCOL>(disk_handle, EFI_DISK_IO_PROTOCOL_GUID);
  ASSERT_NE(d, nullptr);
  const std::vector<uint8_t> before = disk.bytes;
  uint8_t patch[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The ten bytes cross a block boundary: seven end block 8190 and three begin block 8191. Block
  // I/O takes whole blocks only, so both must be read, merged and written back.
  ASSERT_EQ(d->WriteDisk(d, 0, 8190 * 512 + 505, sizeof patch, patch), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(disk.bytes.data() + 8190 * 512 + 505, patch, sizeof patch), 0);
  EXPECT_EQ(std::memcmp(disk.bytes.data(), before.data(), 8190 * 512 + 505), 0);
  // The write ends at offset 515 (505 + 10), and everything from there to the end of the disk must
  // be unchanged.
  EXPECT_EQ(std::memcmp(disk.bytes.data() + 8190 * 512 + 515, before.data() + 8190 * 512 + 515,
                        disk.bytes.size() - (8190 * 512 + 515)),
            0);

  ASSERT_EQ(env.BootServices()->DisconnectController(disk_handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get<EFI_DISK_IO_PROTOCOL>(disk_handle, EFI_DISK_IO_PROTOCOL_GUID), nullptr);
  // What the driver allocated as boot services data while connected has to be freed by the
  // disconnect.
  EXPECT_TRUE(env.memory().Leaks({EfiBootServicesData}).empty()) << env.memory().Leaks().ToString();
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

TEST_F(PartitionDriverTest, DisconnectRemovesThePartitionsFirst) {
  RamDisk disk(512, 8192);
  for (const nvmetest::GptPiece &p : nvmetest::GptPieces(512, 8192, {{2048, 4095, true}, {4096, 6143, false}}, 2))
    std::memcpy(disk.bytes.data() + p.lba * 512, p.bytes.data(), p.bytes.size());
  Attach(disk);
  // The handles are kept from before the disconnect, since afterwards the disk lists no children
  // to check.
  const std::vector<EFI_HANDLE> parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(env.BootServices()->DisconnectController(disk_handle, nullptr, nullptr), EFI_SUCCESS);
  // A child must vanish as a handle, not merely lose its Block I/O.
  for (EFI_HANDLE h : parts) EXPECT_FALSE(env.handles().IsHandle(h));
  EXPECT_TRUE(Partitions().empty());
  EXPECT_EQ(Get<EFI_DISK_IO_PROTOCOL>(disk_handle, EFI_DISK_IO_PROTOCOL_GUID), nullptr);
  EXPECT_TRUE(env.memory().Leaks({EfiBootServicesData}).empty()) << env.memory().Leaks().ToString();
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

}  // namespace
}  // namespace host
