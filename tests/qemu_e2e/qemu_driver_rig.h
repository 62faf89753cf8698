// The driver against QEMU's NVMe controller, seen only through the
// firmware's interfaces: a firmware environment whose memory is QEMU's guest
// RAM, QEMU's controller as a function of its PCI bus, and the driver loaded
// into it, either as NvmeBusDxe.efi through the host loader or as the
// statically linked driver. Tests connect the controller, find the child
// handles and their protocols in the handle database, and compare what
// Block I/O does with the bytes of QEMU's disk image files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"
#include "sim/qemu/qemu_backend.h"
#include "sim/qemu/qemu_process.h"

#include "device_path_bytes.h"
#include "file_bytes.h"
#include "spine_rig.h"
#include "test_data.h"

namespace qemue2e {

using Bytes = std::vector<uint8_t>;
using nvmetest::HostBuffer;
using nvmetest::PathBytes;
using nvmetest::Pattern;
using spinetest::DriverKind;

// QEMU's largest transfer: MDTS 7 of 4 KiB pages.
inline constexpr uint64_t kQemuLargestTransfer = 4096u << 7;

// One namespace of the QEMU controller and what the firmware must see of it.
struct NamespaceCase {
  const char *name;
  uint32_t nsid;
  uint32_t block_size;
  uint16_t metadata_bytes;
  bool extended;  // metadata at the end of each block in the host's transfer
  uint8_t pi;     // protection information type
  std::optional<uint64_t> eui64;
  uint64_t image_bytes;
  uint64_t transfer_blocks;  // blocks of the large Block I/O transfer
};

// Two of QEMU's largest transfers and three blocks more.
constexpr uint64_t BeyondTwoTransfers(uint32_t block_size) { return 2 * kQemuLargestTransfer / block_size + 3; }

// The namespaces every test attaches: each data size, separate and
// extended metadata, a larger metadata size and protection information.
// QEMU fails an extended-LBA command of 512+8-byte blocks with a write or
// read fault from somewhere above 900 blocks on, although that is inside
// its MDTS, so that namespace moves what one command can carry; extended
// 4096+64-byte blocks cross the largest transfer.
inline const std::vector<NamespaceCase> &Namespaces() {
  static const std::vector<NamespaceCase> cases = {
      {"Data512", 1, 512, 0, false, 0, 0x0011223344556677ull, 8u << 20, BeyondTwoTransfers(512)},
      {"Data4096", 2, 4096, 0, false, 0, std::nullopt, 8u << 20, BeyondTwoTransfers(4096)},
      {"Separate512Plus8", 3, 512, 8, false, 0, 0x8899AABBCCDDEEFFull, 8u << 20, BeyondTwoTransfers(512)},
      {"Extended512Plus8", 4, 512, 8, true, 0, std::nullopt, 8u << 20, 600},
      {"Separate4096Plus64", 5, 4096, 64, false, 0, std::nullopt, 8u << 20, BeyondTwoTransfers(4096)},
      {"Extended4096Plus64", 6, 4096, 64, true, 0, std::nullopt, 8u << 20, BeyondTwoTransfers(4096)},
      {"Protected512Plus8", 7, 512, 8, false, 1, std::nullopt, 8u << 20, BeyondTwoTransfers(512)},
  };
  return cases;
}

// QEMU keeps each block's metadata apart from its data in the image, so a
// namespace's block count is what image space both take up.
inline uint64_t ExpectedBlocks(const NamespaceCase &c) { return c.image_bytes / (c.block_size + c.metadata_bytes); }

inline sim::qemu::QemuConfig QemuWithNamespaces(const std::vector<NamespaceCase> &cases) {
  sim::qemu::QemuConfig config;
  sim::qemu::QemuController &controller = config.controllers[0];
  controller.namespace_devices = true;
  controller.namespaces.clear();
  for (const NamespaceCase &c : cases) {
    sim::qemu::QemuNamespace ns;
    ns.nsid = c.nsid;
    ns.image_bytes = c.image_bytes;
    ns.logical_block_size = c.block_size;
    ns.ms = c.metadata_bytes;
    ns.mset = c.extended;
    ns.pi = c.pi;
    ns.eui64 = c.eui64;
    controller.namespaces.push_back(ns);
  }
  return config;
}

class QemuDriverTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  // Skips the test, with the reason, when QEMU is not installed or the
  // image is asked for but not built.
  void SetUp() override {
    NVME_SKIP_WITHOUT_DRIVER(GetParam());
    std::string why;
    if (!sim::qemu::QemuInstalled(sim::qemu::QemuConfig{}.executable, &why)) GTEST_SKIP() << why;
  }

  // Starts QEMU with the namespaces, builds the environment in its guest
  // RAM, puts QEMU's controller on the bus and loads the driver.
  void Boot(const std::vector<NamespaceCase> &cases) {
    try {
      qemu_ = sim::qemu::QemuProcess::Start(QemuWithNamespaces(cases));
    } catch (const sim::qemu::QemuUnavailable &unavailable) {
      FAIL() << "QEMU was found but does not run: " << unavailable.what();
    }
    cases_ = cases;
    rig_ = std::make_unique<spinetest::DriverRig>(
        GetParam(), host::EnvironmentOptions{qemu_->guest_ram(), qemu_->guest_ram_bytes(), 0});
    function_ = rig_->AddQemuController(*qemu_, &backend_);
    ASSERT_NE(function_, nullptr);
    ASSERT_EQ(rig_->Load(), EFI_SUCCESS);
  }

  void TearDown() override {
    if (rig_ != nullptr) {
      EXPECT_TRUE(rig_->Clean());
      if (backend_ != nullptr) { EXPECT_EQ(backend_->last_error(), ""); }
    }
    // The bus disconnects the driver while QEMU still answers; the
    // environment's memory is QEMU's RAM, so QEMU goes last.
    rig_.reset();
    qemu_.reset();
  }

  EFI_STATUS Connect() {
    return rig_->env.BootServices()->ConnectController(controller_handle(), nullptr, nullptr, TRUE);
  }
  EFI_STATUS Disconnect() {
    return rig_->env.BootServices()->DisconnectController(controller_handle(), nullptr, nullptr);
  }

  EFI_HANDLE controller_handle() const { return function_->handle(); }
  host::HandleDatabase &handles() const { return rig_->env.handles(); }
  host::Memory &memory() const { return rig_->env.memory(); }
  NVME_CONTROLLER_INFO *Record() const { return rig_->Record(controller_handle()); }
  std::vector<EFI_HANDLE> Children() const {
    return handles().Children(controller_handle(), rig_->binding_handle());
  }

  template <typename T>
  T *Protocol(EFI_HANDLE h, const EFI_GUID &guid) const {
    return static_cast<T *>(handles().Interface(h, guid));
  }

  // The child handle whose device path is the controller's with the
  // namespace node of this NSID appended, or null.
  EFI_HANDLE ChildWithNsid(uint32_t nsid) const {
    for (EFI_HANDLE h : Children()) {
      const Bytes path = PathBytes(Protocol<EFI_DEVICE_PATH_PROTOCOL>(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      const Bytes parent = PathBytes(function_->device_path());
      if (path.size() != parent.size() + 16) continue;
      const uint8_t *node = path.data() + parent.size() - 4;
      uint32_t node_nsid = 0;
      std::memcpy(&node_nsid, node + 4, 4);
      if (node[0] == 0x03 && node[1] == 0x17 && node_nsid == nsid) return h;
    }
    return nullptr;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo(uint32_t nsid) const {
    EFI_HANDLE child = ChildWithNsid(nsid);
    return child == nullptr ? nullptr : Protocol<EFI_BLOCK_IO_PROTOCOL>(child, EFI_BLOCK_IO_PROTOCOL_GUID);
  }

  // The image file of the namespace with this NSID.
  std::string ImagePath(uint32_t nsid) const {
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].nsid == nsid) return qemu_->image_path(0, i);
    }
    ADD_FAILURE() << "no namespace " << nsid;
    return {};
  }
  Bytes ImageBytes(uint32_t nsid, uint64_t offset, size_t bytes) const {
    return nvmetest::ReadFileBytes(ImagePath(nsid), offset, bytes);
  }
  // Writes into the image behind QEMU's back. QEMU reads raw images
  // through the host's page cache, so its next read sees the bytes.
  void WriteImage(uint32_t nsid, uint64_t offset, const Bytes &bytes) const {
    nvmetest::WriteFileBytes(ImagePath(nsid), offset, bytes);
  }

  std::unique_ptr<sim::qemu::QemuProcess> qemu_;
  std::unique_ptr<spinetest::DriverRig> rig_;
  sim::qemu::QemuPciBackend *backend_ = nullptr;
  host::PciFunctionRecord *function_ = nullptr;
  std::vector<NamespaceCase> cases_;
};

}  // namespace qemue2e
