// A function that cannot drive dual address cycles reaches only 32-bit bus
// addresses: the driver leaves the attribute off when the function does not
// support it, the bus hands out addresses below 4 GiB, and the controller
// is given nothing else (queue bases, PRP entries, metadata pointers). The
// same driver on a function with dual address cycle gets addresses above.
// For the linked driver and the image.
#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "nvme/registers.h"

namespace blockio {
namespace {

using spinetest::DriverKind;

struct WidthCase {
  const char *name;
  bool dual_address_cycle;  // the function supports it
};

constexpr WidthCase kWidthCases[] = {{"WithoutDualAddressCycle", false}, {"WithDualAddressCycle", true}};

using AddressWidth = spinetest::SpineCaseTest<WidthCase>;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

TEST_P(AddressWidth, TheControllerIsGivenOnlyAddressesItCanDrive) {
  const WidthCase &c = param();
  spinetest::DriverRig &r = rig();
  ControllerConfig config;
  config.mdts = 5;
  config.namespaces = {FormattedNamespace(1, 0), FormattedNamespace(2, 1)};  // the second with separate metadata
  host::PciSlotOptions slot;
  if (!c.dual_address_cycle) slot.supported_attributes &= ~EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  std::string error;
  host::PciFunctionRecord *function = r.bus.AddNvmeController(config, slot, &error);
  ASSERT_NE(function, nullptr) << error;
  ASSERT_EQ(r.Load(), EFI_SUCCESS);
  ASSERT_EQ(r.Connect(function->handle()), EFI_SUCCESS);
  UINT64 attributes = 0;
  ASSERT_EQ(function->pci_io()->Attributes(function->pci_io(), EfiPciIoAttributeOperationGet, 0, &attributes),
            EFI_SUCCESS);
  EXPECT_EQ((attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0, c.dual_address_cycle);

  // 16 KiB through each namespace: PRP1, a list, and for the second a
  // metadata pointer.
  host::HandleDatabase &handles = r.env.handles();
  size_t disks = 0;
  for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
    HostBuffer buffer(16384, 512);
    EXPECT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, 4, buffer.size(), buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 4, buffer.size(), buffer.data()), EFI_SUCCESS);
    ++disks;
  }
  EXPECT_EQ(disks, 2u);

  sim::nvme::Controller &model = *function->nvme();
  sim::PciDevice &device = function->model()->device();
  const uint64_t asq = device.BarRead(0, NVME_REG_ASQ, 8);
  const uint64_t acq = device.BarRead(0, NVME_REG_ACQ, 8);
  EXPECT_EQ(asq < kFourGiB, !c.dual_address_cycle) << std::hex << asq;
  EXPECT_EQ(acq < kFourGiB, !c.dual_address_cycle) << std::hex << acq;
  size_t with_data = 0;
  for (const TraceEntry &e : model.trace().entries()) {
    if (e.data_length == 0) continue;
    ++with_data;
    const uint64_t prp1 = uint64_t{e.dwords[6]} | (uint64_t{e.dwords[7]} << 32);
    const uint64_t prp2 = uint64_t{e.dwords[8]} | (uint64_t{e.dwords[9]} << 32);
    const uint64_t mptr = Mptr(e);
    EXPECT_EQ(prp1 < kFourGiB, !c.dual_address_cycle) << sim::nvme::CommandTrace::Format(e);
    if (prp2 != 0) {
      EXPECT_EQ(prp2 < kFourGiB, !c.dual_address_cycle) << sim::nvme::CommandTrace::Format(e);
    }
    if (mptr != 0) {
      EXPECT_EQ(mptr < kFourGiB, !c.dual_address_cycle) << sim::nvme::CommandTrace::Format(e);
    }
  }
  EXPECT_GT(with_data, 4u);
  EXPECT_TRUE(r.Clean());
  EXPECT_EQ(r.Disconnect(function->handle()), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AddressWidth, spinetest::BothDriversWith(kWidthCases), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
