// Vendor specific commands on a controller that takes them. The format
// byte of each queue decides the length rule: AVSCC (Identify byte 264)
// for admin commands, NVSCC (byte 530) for I/O commands. In the standard
// format CDW10 counts the data dwords and CDW11 the metadata dwords, which
// the controller would move through a metadata pointer the pass-through
// never gives: such a command is refused, nothing sent. A bidirectional
// opcode's data goes through a common buffer of PCI I/O memory, both ways.
// Every test ends with no DMA fault on the bus. For the linked driver and
// the image.
#include <algorithm>

#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

constexpr uint8_t k10 = CDW10_VALID;
constexpr uint8_t k10_11 = CDW10_VALID | CDW11_VALID;

struct VendorCase {
  const char *name;
  uint8_t queue;
  uint8_t avscc;
  uint8_t nvscc;
  uint8_t opcode;
  uint8_t flags;
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t length;  // a buffer is given when non-zero
  EFI_STATUS expected;
  uint32_t length_after;
  bool sent;
};

const VendorCase kCases[] = {
    // 1024 dwords to the host with no buffer: refused where the queue's own
    // format byte says the controller moves them.
    {"IoFollowsNvsccNotAvscc", kIo, 0, 1, 0x82, k10, 1024, 0, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"IoWithoutStandardFormatMovesNothing", kIo, 1, 0, 0x82, k10, 1024, 0, 0, EFI_SUCCESS, 0, true},
    {"AdminFollowsAvsccNotNvscc", kAdmin, 1, 0, 0xC2, k10, 1024, 0, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"AdminWithoutStandardFormatMovesNothing", kAdmin, 0, 1, 0xC2, k10, 1024, 0, 0, EFI_SUCCESS, 0, true},
    // Metadata dwords in the standard format.
    {"IoMetadataFromTheHostRefused", kIo, 1, 1, 0x81, k10_11, 2, 4, 8, EFI_UNSUPPORTED, 8, false},
    {"IoMetadataToTheHostRefused", kIo, 1, 1, 0x82, k10_11, 2, 4, 8, EFI_UNSUPPORTED, 8, false},
    {"AdminMetadataFromTheHostRefused", kAdmin, 1, 1, 0xC1, k10_11, 2, 1, 8, EFI_UNSUPPORTED, 8, false},
    {"AdminMetadataToTheHostRefused", kAdmin, 1, 1, 0xC2, k10_11, 2, 1, 8, EFI_UNSUPPORTED, 8, false},
    {"AdminDataWithoutMetadataSent", kAdmin, 1, 1, 0xC2, k10_11, 2, 0, 8, EFI_SUCCESS, 8, true},
    {"IoMetadataOfOtherFormatSent", kIo, 1, 0, 0x81, k10_11, 2, 4, 8, EFI_SUCCESS, 8, true},
};

ControllerConfig VendorController(uint8_t avscc, uint8_t nvscc) {
  ControllerConfig config = OneNamespaceController();
  config.vendor_admin_commands = true;
  config.vendor_io_commands = true;
  config.avscc = avscc;
  config.nvscc = nvscc;
  return config;
}

using VendorRules = PassThruCaseTest<VendorCase>;

TEST_P(VendorRules, FormatByteOfTheQueueAndNoMetadataPointer) {
  const VendorCase &c = param();
  Boot(VendorController(c.avscc, c.nvscc));
  if (HasFatalFailure()) return;
  HostBuffer data(4096, 0, 0x5A);
  Command cmd{.opcode = c.opcode, .flags = c.flags, .nsid = c.queue == kIo ? 1u : 0u};
  cmd.cdw[10] = c.cdw10;
  cmd.cdw[11] = c.cdw11;
  Sent s = Send(cmd, c.queue, c.length != 0 ? data.data() : nullptr, c.length);
  EXPECT_EQ(s.status, c.expected);
  EXPECT_EQ(s.transfer_length, c.length_after);
  ASSERT_EQ(s.commands.size(), c.sent ? 1u : 0u);
  if (!c.sent) {
    EXPECT_EQ(data.bytes(), std::vector<uint8_t>(4096, 0x5A)) << "a refused command touched the caller's buffer";
  }
  EXPECT_TRUE(rig().Clean()) << "the controller reached memory nobody mapped for it";
}

INSTANTIATE_TEST_SUITE_P(Drivers, VendorRules, spinetest::BothDriversWith(kCases), nvmetest::CaseName());

// PCI I/O maps a common buffer only in memory of its own AllocateBuffer:
// the watch below records the buffers AllocateBuffer gave during the call
// and every common-buffer Map outside them.
struct CommonBufferWatch {
  static inline EFI_PCI_IO_PROTOCOL_MAP map = nullptr;
  static inline EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER allocate = nullptr;
  static inline std::vector<std::pair<uintptr_t, uintptr_t>> buffers;
  static inline int common_maps = 0;
  static inline int foreign_common_maps = 0;

  static EFI_STATUS EFIAPI Allocate(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                    UINTN Pages, VOID **Host, UINT64 Attributes) {
    const EFI_STATUS status = allocate(This, Type, MemoryType, Pages, Host, Attributes);
    if (status == EFI_SUCCESS) {
      const auto start = reinterpret_cast<uintptr_t>(*Host);
      buffers.emplace_back(start, start + Pages * EFI_PAGE_SIZE);
    }
    return status;
  }
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *Host,
                               UINTN *Bytes, EFI_PHYSICAL_ADDRESS *Device, VOID **Mapping) {
    if (Operation == EfiPciIoOperationBusMasterCommonBuffer) {
      ++common_maps;
      const auto start = reinterpret_cast<uintptr_t>(Host);
      const bool inside = std::any_of(buffers.begin(), buffers.end(), [&](const auto &b) {
        return start >= b.first && start + *Bytes <= b.second;
      });
      if (!inside) ++foreign_common_maps;
    }
    return map(This, Operation, Host, Bytes, Device, Mapping);
  }
};

struct BidirectionalCase {
  const char *name;
  uint8_t queue;
  uint8_t opcode;
};

const BidirectionalCase kBidirectional[] = {
    {"Admin", kAdmin, 0xC3},
    {"Io", kIo, 0x83},
};

using Bidirectional = PassThruCaseTest<BidirectionalCase>;

TEST_P(Bidirectional, DataTravelsThroughPciIoMemoryBothWays) {
  const BidirectionalCase &c = param();
  Boot(VendorController(1, 1));
  if (HasFatalFailure()) return;
  std::vector<uint8_t> received;
  model()->SetVendorHandler([&](bool, const NVME_SQ_ENTRY &, const std::vector<uint8_t> &from_host) {
    received = from_host;
    sim::nvme::VendorReply reply;
    reply.to_host = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
    return reply;
  });
  EFI_PCI_IO_PROTOCOL *pci_io = pci().protocol();
  CommonBufferWatch::map = pci_io->Map;
  CommonBufferWatch::allocate = pci_io->AllocateBuffer;
  CommonBufferWatch::buffers.clear();
  CommonBufferWatch::common_maps = CommonBufferWatch::foreign_common_maps = 0;
  pci_io->Map = CommonBufferWatch::Map;
  pci_io->AllocateBuffer = CommonBufferWatch::Allocate;

  HostBuffer data(8, 0, 0);
  data.Fill({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
  Command cmd{.opcode = c.opcode, .flags = k10, .nsid = c.queue == kIo ? 1u : 0u};
  cmd.cdw[10] = 2;
  const size_t buffers = pci().live_buffers();
  Sent s = Send(cmd, c.queue, data.data(), 8);
  pci_io->Map = CommonBufferWatch::map;
  pci_io->AllocateBuffer = CommonBufferWatch::allocate;

  EXPECT_EQ(s.status, EFI_SUCCESS);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(received, std::vector<uint8_t>({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(data.bytes(), std::vector<uint8_t>({0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}));
  EXPECT_EQ(CommonBufferWatch::common_maps, 1);
  EXPECT_EQ(CommonBufferWatch::foreign_common_maps, 0) << "caller memory mapped as a common buffer";
  EXPECT_EQ(pci().live_buffers(), buffers) << "the bounce buffer was left behind";
}

INSTANTIATE_TEST_SUITE_P(Drivers, Bidirectional, spinetest::BothDriversWith(kBidirectional), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
