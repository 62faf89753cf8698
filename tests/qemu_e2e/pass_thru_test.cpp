// The controller's pass-through protocol against QEMU's controller:
// Identify Controller and the SMART / health log arrive, the namespaces are
// walked and their device path nodes are those of the children, and a
// write and a read through PassThru meet QEMU's disk image.
#include "efi/protocol/nvme_pass_thru.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "qemu_driver_rig.h"

namespace qemue2e {
namespace {

// Raw NVMe commands go through the driver's pass-through protocol, and their effects are checked
// against views that bypass it: the driver's record, the children's device paths and QEMU's image
// file. Boot and Connect must come first, because the protocol is looked up on the connected
// controller's handle; after Disconnect it must be gone. The mapping count taken after connecting
// is compared again at the end, so a command that leaves its buffer mapped fails the test.
class QemuPassThru : public QemuDriverTest {
 protected:
  // Builds the packet on the stack, which works because the null event makes PassThru blocking:
  // nothing refers to these locals after it returns. Only the status comes back; the completion
  // entry is dropped.
  EFI_STATUS Send(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt, uint8_t queue, uint8_t opcode, uint8_t flags, uint32_t nsid,
                  uint32_t cdw10, uint32_t cdw11, void *buffer, uint32_t length) {
    EFI_NVM_EXPRESS_COMMAND cmd{};
    cmd.Cdw0.Opcode = opcode;
    cmd.Flags = flags;
    cmd.Nsid = nsid;
    cmd.Cdw10 = cdw10;
    cmd.Cdw11 = cdw11;
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    // The unit is 100 ns, so this is 5 seconds.
    packet.CommandTimeout = 50000000;
    packet.TransferBuffer = buffer;
    packet.TransferLength = length;
    packet.QueueType = queue;
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &completion;
    return pt->PassThru(pt, 0, &packet, nullptr);
  }
};

TEST_P(QemuPassThru, IdentifyLogNamespacesAndBlocksThroughPassThru) {
  // Data512 as NSID 1 and Data4096 as NSID 2, both without metadata. The block transfers below
  // rely on NSID 1 having 512-byte blocks.
  const std::vector<NamespaceCase> cases = {Namespaces()[0], Namespaces()[1]};
  ASSERT_NO_FATAL_FAILURE(Boot(cases));
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  auto *pt = Protocol<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(controller_handle(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(pt->Mode->NvmeVersion, Record()->Version);
  const size_t mappings_after_connect = function_->function().live_mappings();

  HostBuffer id(4096, 0x100);
  ASSERT_EQ(Send(pt, NVME_ADMIN_QUEUE, NVME_ADMIN_IDENTIFY, CDW10_VALID, 0, NVME_CNS_CONTROLLER, 0, id.data(), 4096),
            EFI_SUCCESS);
  // The model field is padded with spaces and has no terminator, so exactly the 14 characters of
  // the expected name are taken.
  const std::string model(reinterpret_cast<const char *>(id.data()) + NVME_IDCTRL_MN, 14);
  EXPECT_EQ(model, "QEMU NVMe Ctrl");

  HostBuffer smart(512);
  // The upper half of CDW10 holds the dword count minus one: 127 means 128 dwords, the 512 bytes
  // of the buffer. NSID 0xFFFFFFFF asks for the controller-wide log.
  ASSERT_EQ(Send(pt, NVME_ADMIN_QUEUE, NVME_ADMIN_GET_LOG_PAGE, CDW10_VALID, 0xFFFFFFFF,
                 NVME_LOG_SMART_HEALTH | (127u << 16), 0, smart.data(), 512),
            EFI_SUCCESS);
  // The temperature sits unaligned at bytes 1 and 2 and is in kelvins, so zero means that no data
  // arrived.
  EXPECT_NE(NvmeRead16(smart.data(), 1), 0u) << "composite temperature";
  // Here 15 means 16 dwords, or 64 bytes. The 0xEE fill lets the check below notice a byte written
  // past the end.
  HostBuffer errors(64, 0, 0xEE);
  EXPECT_EQ(Send(pt, NVME_ADMIN_QUEUE, NVME_ADMIN_GET_LOG_PAGE, CDW10_VALID, 0,
                 NVME_LOG_ERROR_INFORMATION | (15u << 16), 0, errors.data(), 64),
            EFI_SUCCESS);
  EXPECT_EQ(errors.after(0), 0xEE);
  // Get Features needs CDW11 flagged too; without it nothing is sent.
  EXPECT_EQ(Send(pt, NVME_ADMIN_QUEUE, NVME_ADMIN_GET_FEATURES, CDW10_VALID, 0, NVME_FID_NUMBER_OF_QUEUES, 0,
                 nullptr, 0),
            EFI_INVALID_PARAMETER);
  // CDW11 is still 0 here; the flag alone turns the rejection into success.
  EXPECT_EQ(Send(pt, NVME_ADMIN_QUEUE, NVME_ADMIN_GET_FEATURES, CDW10_VALID | CDW11_VALID, 0,
                 NVME_FID_NUMBER_OF_QUEUES, 0, nullptr, 0),
            EFI_SUCCESS);

  // The namespaces in discovery order, and their nodes.
  std::vector<uint32_t> walked;
  // This value asks for the first namespace. Each call then replaces it with the one found, until
  // a call fails.
  uint32_t nsid = 0xFFFFFFFF;
  while (pt->GetNextNamespace(pt, &nsid) == EFI_SUCCESS) walked.push_back(nsid);
  EXPECT_EQ(walked, (std::vector<uint32_t>{1, 2}));
  for (uint32_t n : walked) {
    EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
    ASSERT_EQ(pt->BuildDevicePath(pt, n, &node), EFI_SUCCESS);
    const Bytes child = PathBytes(Protocol<EFI_DEVICE_PATH_PROTOCOL>(ChildWithNsid(n), EFI_DEVICE_PATH_PROTOCOL_GUID));
    ASSERT_GE(child.size(), 20u);
    // A child path ends in the 16-byte namespace node and a 4-byte end node, so the node is what
    // lies between 20 and 4 bytes from the end.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(node), reinterpret_cast<uint8_t *>(node) + 16),
              Bytes(child.end() - 20, child.end() - 4));
    uint32_t back = 0;
    EXPECT_EQ(pt->GetNamespace(pt, node, &back), EFI_SUCCESS);
    EXPECT_EQ(back, n);
    // BuildDevicePath allocates the node from pool and the caller owns it.
    EXPECT_EQ(rig_->env.BootServices()->FreePool(node), EFI_SUCCESS);
  }

  // A write lands in the image; what the image holds is what a read gets.
  const Bytes pattern = Pattern(8 * 512, 41);
  HostBuffer out(8 * 512);
  out.Fill(pattern);
  // 0xFC flags CDW10 through CDW15 as valid. The starting LBA is split, low half 7 in CDW10 and
  // high half 0 in CDW11, which puts the data at byte 3584 of the image.
  ASSERT_EQ(Send(pt, NVME_IO_QUEUE, NVME_IO_WRITE, 0xFC, 1, 7, 0, out.data(), 8 * 512), EFI_SUCCESS);
  EXPECT_EQ(ImageBytes(1, 7 * 512, 8 * 512), pattern);
  const Bytes seeded = Pattern(4 * 512, 42);
  // Block 30 lies beyond blocks 7 to 14 compared above, and the pattern differs, so earlier data
  // cannot satisfy the read.
  WriteImage(1, 30 * 512, seeded);
  HostBuffer in(4 * 512, 0, 0xEE);
  ASSERT_EQ(Send(pt, NVME_IO_QUEUE, NVME_IO_READ, 0xFC, 1, 30, 0, in.data(), 4 * 512), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), seeded);

  // Must precede Disconnect, since the baseline was taken with the driver connected.
  EXPECT_EQ(function_->function().live_mappings(), mappings_after_connect);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(Protocol<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(controller_handle(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID),
            nullptr);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QemuPassThru, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace qemue2e
