// The platform's block write policy guards Pass Thru as it guards
// WriteBlocks: every command that changes a namespace's blocks asks it
// with the arguments a WriteBlocks of those blocks gives (the namespace's
// Block I/O, the first LBA, the bytes), and a refusal is EFI_ACCESS_DENIED
// with nothing sent and nothing stored. Reads never ask. For the linked
// driver and the image.
#include <cstring>

#include "pass_thru_fixture.h"
#include "sim/nvme/namespace.h"

namespace passthrutest {
namespace {

constexpr uint8_t kAllCdws = 0xFC;  // CDW10 to CDW15
constexpr uint64_t kEveryByte = 2048ull * 512;

struct PolicyCase {
  const char *name;
  uint8_t queue;
  uint8_t opcode;
  uint32_t nsid;
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t cdw12;
  uint32_t length;  // a buffer is given when non-zero
  bool asks;        // the policy is asked ...
  EFI_LBA lba;      // ... about these blocks
  uint64_t bytes;
};

const PolicyCase kCases[] = {
    {"Write", kIo, NVME_IO_WRITE, 1, 7, 0, 0, 1024, true, 7, 1024},
    // FFFFFFFFh: the block path writes the first namespace.
    {"WriteOfEveryNamespaceIsTheFirst", kIo, NVME_IO_WRITE, 0xFFFFFFFF, 7, 0, 0, 1024, true, 7, 1024},
    {"WriteZeroesOfEveryNamespace", kIo, NVME_IO_WRITE_ZEROES, 0xFFFFFFFF, 9, 0, 3, 0, true, 9, 4 * 512},
    {"WriteZeroes", kIo, NVME_IO_WRITE_ZEROES, 1, 9, 0, 3, 0, true, 9, 4 * 512},
    {"WriteUncorrectable", kIo, NVME_IO_WRITE_UNCORRECTABLE, 1, 5, 0, 0, 0, true, 5, 512},
    // One range of 6 blocks from LBA 12, deallocated (CDW11 bit 2).
    {"DatasetManagementDeallocate", kIo, NVME_IO_DATASET_MANAGEMENT, 1, 0, 4, 0, 16, true, 12, 6 * 512},
    // Format NVM and Sanitize: every block of each namespace they reach. A
    // namespace without a record cannot be asked about: refused unasked.
    {"FormatOfANamespace", kAdmin, NVME_ADMIN_FORMAT_NVM, 1, 0, 0, 0, 0, true, 0, kEveryByte},
    {"FormatOfANamespaceWithoutRecord", kAdmin, NVME_ADMIN_FORMAT_NVM, 9, 0, 0, 0, 0, false, 0, 0},
    {"WriteZeroesOfANamespaceWithoutRecord", kIo, NVME_IO_WRITE_ZEROES, 9, 0, 0, 0, 0, false, 0, 0},
    {"Sanitize", kAdmin, NVME_ADMIN_SANITIZE, 0, 2, 0, 0, 0, true, 0, kEveryByte},
    {"Read", kIo, NVME_IO_READ, 1, 7, 0, 0, 1024, false, 0, 0},
    {"DatasetManagementWithoutDeallocate", kIo, NVME_IO_DATASET_MANAGEMENT, 1, 0, 0, 0, 16, false, 0, 0},
};

// Blocks 0 to 63 of namespace 1 as the model stores them.
std::vector<uint8_t> StoredBlocks(sim::nvme::Controller *model) {
  std::vector<uint8_t> out(64 * 512);
  EXPECT_TRUE(model->FindNamespace(1)->Read(0, 64, out.data(), nullptr));
  return out;
}

using WritePolicy = PassThruCaseTest<PolicyCase>;

TEST_P(WritePolicy, ARefusalStopsTheCommandWithNothingSent) {
  const PolicyCase &c = param();
  ControllerConfig config = OneNamespaceController();
  config.sanicap = NVME_SANICAP_BLOCK_ERASE;
  Boot(config, /*with_policy=*/true);
  if (HasFatalFailure()) return;
  policy().SetDefaultResult(EFI_ACCESS_DENIED);
  NVME_NAMESPACE_INFO *ns = rig().Namespaces(function()->handle())[0];
  const std::vector<uint8_t> before = Pattern(64 * 512, 5);
  ASSERT_TRUE(model()->FindNamespace(1)->Write(0, 64, before.data(), nullptr));

  HostBuffer data(4096, 0, 0x77);
  if (c.opcode == NVME_IO_DATASET_MANAGEMENT) {
    std::vector<uint8_t> range(16, 0);
    const uint32_t blocks = 6;
    const uint64_t lba = 12;
    std::memcpy(range.data() + 4, &blocks, sizeof(blocks));
    std::memcpy(range.data() + 8, &lba, sizeof(lba));
    data.Fill(range);
  }
  Command cmd{.opcode = c.opcode, .flags = kAllCdws, .nsid = c.nsid};
  cmd.cdw[10] = c.cdw10;
  cmd.cdw[11] = c.cdw11;
  cmd.cdw[12] = c.cdw12;
  Sent s = Send(cmd, c.queue, c.length != 0 ? data.data() : nullptr, c.length);

  const bool refused = c.asks || c.nsid == 9;
  if (refused) {
    EXPECT_EQ(s.status, EFI_ACCESS_DENIED);
    EXPECT_TRUE(s.commands.empty()) << "a command the policy refused reached the controller";
  } else {
    EXPECT_NE(s.status, EFI_ACCESS_DENIED);
  }
  if (refused) {
    EXPECT_EQ(StoredBlocks(model()), before) << "the policy's refusal did not keep the blocks";
  }
  if (!c.asks) {
    EXPECT_TRUE(policy().calls().empty());
    return;
  }
  ASSERT_EQ(policy().calls().size(), 1u);
  const host::WritePolicyCall &call = policy().calls()[0];
  EXPECT_EQ(call.self, policy().protocol());
  EXPECT_EQ(call.block_io, &ns->BlockIo);
  EXPECT_EQ(call.lba, c.lba);
  EXPECT_EQ(call.buffer_size, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Drivers, WritePolicy, spinetest::BothDriversWith(kCases), nvmetest::CaseName());

// A policy that lets the write go: the block is stored, as by WriteBlocks.
TEST_P(PassThruOnBoth, AWriteThePolicyAllowsIsStored) {
  PassThruTest::Boot(OneNamespaceController(), GetParam(), /*with_policy=*/true);
  if (HasFatalFailure()) return;
  HostBuffer data(512, 0, 0x6B);
  Command cmd{.opcode = NVME_IO_WRITE, .flags = kAllCdws, .nsid = 1};
  cmd.cdw[10] = 3;
  Sent s = Send(cmd, kIo, data.data(), 512);
  EXPECT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(policy().calls().size(), 1u);
  const std::vector<uint8_t> stored = StoredBlocks(model());
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 3 * 512, stored.begin() + 4 * 512), std::vector<uint8_t>(512, 0x6B));
}

INSTANTIATE_TEST_SUITE_P(Drivers, PassThruOnBoth, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
