// QEMU's controller as a function of a whole firmware environment whose
// memory is QEMU's guest RAM: the platform's BAR assignment reaches QEMU,
// and pool, page and AllocateBuffer memory are all reachable by the device at
// their own addresses, with no bounce.
#include <gtest/gtest.h>

#include <vector>

#include "host/environment.h"
#include "host/pci_platform.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "tests/qemu/qemu_rig.h"
#include "tests/qemu/qemu_test_support.h"
#include "tests/support/file_bytes.h"

namespace nvmetest {
namespace {

using sim::qemu::QemuConfig;
using sim::qemu::QemuPciBackend;

TEST(QemuPlatform, EnvironmentMemoryInGuestRamServesPoolPagesAndBuffers) {
  QemuConfig config;
  config.controllers[0].namespaces[0].image_bytes = 4 << 20;
  NVME_START_QEMU_OR_SKIP(qemu, config);
  host::FirmwareEnvironment env(host::EnvironmentOptions{qemu->guest_ram(), qemu->guest_ram_bytes(), 0});
  host::PciPlatform bus(env);
  auto found = sim::qemu::FindNvmeFunctions(qemu->qtest());
  ASSERT_EQ(found.size(), 1u);
  // Placed away from the window the platform assigns from, so the test sees
  // the platform's assignment move it.
  sim::qemu::QemuBackendOptions options;
  options.bar0_address = 0xE8000000;
  auto backend = std::make_unique<QemuPciBackend>(*qemu, found[0], bus.host_memory(), options);
  QemuPciBackend *qemu_backend = backend.get();
  std::string error;
  host::PciFunctionRecord *record = bus.AddBackend(std::move(backend), &error);
  ASSERT_NE(record, nullptr) << error;
  EXPECT_EQ(record->location().device, found[0].device);
  EXPECT_NE(record->bar0_address(), 0xE8000000u);
  EXPECT_EQ(qemu_backend->bar0_address(), record->bar0_address());
  EXPECT_EQ(qemu->qtest().ConfigRead(static_cast<unsigned>(found[0].device), 0, 0x10, 4) & ~0xFu,
            static_cast<uint32_t>(record->bar0_address()));

  {
    NvmeCommandHelper nvme(record->pci_io(), RealTimePause, QemuHelperOptions());
    ASSERT_EQ(nvme.Enable(), EFI_SUCCESS) << qemu_backend->last_error();
    EFI_BOOT_SERVICES *bs = env.BootServices();

    // Identify into pool memory: not page-aligned, so the data spans two pages.
    void *pool = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4096, &pool), EFI_SUCCESS);
    ASSERT_NE(reinterpret_cast<uintptr_t>(pool) % 4096, 0u);
    NVME_CQ_ENTRY cqe{};
    ASSERT_EQ(nvme.Identify(NVME_CNS_CONTROLLER, 0, pool, &cqe), EFI_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char *>(pool) + NVME_IDCTRL_MN, 14), "QEMU NVMe Ctrl");

    // A write from page memory lands in the image.
    ASSERT_EQ(nvme.SetNumberOfQueues(1, 1, &cqe), EFI_SUCCESS);
    ASSERT_EQ(nvme.CreateIoQueuePair(1, 8, &cqe), EFI_SUCCESS);  // AllocateBuffer memory
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
    auto *data = reinterpret_cast<uint8_t *>(pages);
    for (size_t i = 0; i < 4096; ++i) data[i] = static_cast<uint8_t>(i ^ 0x3C);
    NVME_SQ_ENTRY w{};
    w.Opcode = NVME_IO_WRITE;
    w.Nsid = 1;
    w.Cdw10 = 16;
    w.Cdw12 = 4096 / 512 - 1;
    ASSERT_EQ(nvme.Io(1, w, data, 4096, Direction::kToDevice, &cqe), EFI_SUCCESS);
    EXPECT_FALSE(NvmeStatusIsError(cqe.Status));
    EXPECT_EQ(ReadFileBytes(qemu->image_path(0, 0), 16 * 512, 4096), std::vector<uint8_t>(data, data + 4096));

    EXPECT_EQ(qemu_backend->bounced_maps(), 0u) << "all environment memory is device-reachable as it is";
    EXPECT_EQ(bs->FreePages(pages, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
    ASSERT_EQ(nvme.DeleteIoQueuePair(1, &cqe), EFI_SUCCESS);
    ASSERT_EQ(nvme.Shutdown(), EFI_SUCCESS);
  }
  std::string why;
  EXPECT_TRUE(bus.Clean(&why)) << why;
  EXPECT_TRUE(env.memory().Leaks().empty()) << env.memory().Leaks().ToString();
  EXPECT_EQ(qemu_backend->last_error(), "");
}

}  // namespace
}  // namespace nvmetest
