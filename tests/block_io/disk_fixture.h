// One firmware environment with one NVMe controller model, the driver
// (statically linked, or the image) connected to it, and the Block I/O protocol of each
// published namespace at hand. Every test ends by checking that the model
// saw no protocol violation and no DMA fault (injected Map failures and
// error completions are neither), that no data mapping outlived its request, and that the driver
// disconnects cleanly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "host/components/block_write_policy.h"
#include "nvme/opcodes.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"
#include "spine_rig.h"
#include "test_data.h"

namespace blockio {

using sim::nvme::ControllerConfig;
using sim::nvme::LbaFormat;
using sim::nvme::NamespaceConfig;
using sim::nvme::TraceEntry;
using nvmetest::HostBuffer;
using nvmetest::Pattern;
using spinetest::FormattedNamespace;

inline ControllerConfig OneNamespace(const NamespaceConfig &ns, uint8_t mdts = 5) {
  ControllerConfig config;
  config.mdts = mdts;
  config.namespaces = {ns};
  return config;
}

// Fields of a traced submission entry.
inline uint64_t Slba(const TraceEntry &e) { return uint64_t{e.dwords[10]} | (uint64_t{e.dwords[11]} << 32); }
inline uint32_t Blocks(const TraceEntry &e) { return (e.dwords[12] & 0xFFFF) + 1; }
inline uint64_t Mptr(const TraceEntry &e) { return uint64_t{e.dwords[4]} | (uint64_t{e.dwords[5]} << 32); }

class BlockIoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rig_ != nullptr && function_ != nullptr) {
      EXPECT_TRUE(rig_->Clean());
      ExpectNoRequestMappings();
      EXPECT_EQ(rig_->Disconnect(function_->handle()), EFI_SUCCESS);
    }
    policy_.reset();
    rig_.reset();
  }

  // Builds the platform, loads the driver (linked, or the image) and
  // connects it to one controller. With a policy the write policy
  // component is installed first, so Start finds it. A test of the image
  // skips itself in SetUp (NVME_SKIP_WITHOUT_DRIVER) when the build has
  // none; Boot fails it otherwise.
  void Boot(const ControllerConfig &config, bool with_policy = false,
            spinetest::DriverKind kind = spinetest::DriverKind::kLinked) {
    std::string why;
    ASSERT_TRUE(spinetest::DriverAvailable(kind, &why)) << why << "; the test's SetUp should have skipped it";
    rig_ = std::make_unique<spinetest::DriverRig>(kind);
    function_ = rig_->AddController(config);
    ASSERT_NE(function_, nullptr);
    if (with_policy) {
      policy_ = std::make_unique<host::BlockWritePolicyComponent>();
      ASSERT_EQ(policy_->Install(rig_->env.BootServices()), EFI_SUCCESS);
    }
    ASSERT_EQ(rig_->Load(), EFI_SUCCESS);
    ASSERT_EQ(rig_->Connect(function_->handle()), EFI_SUCCESS);
    controller_ = rig_->Record(function_->handle());
    ASSERT_NE(controller_, nullptr);
    mappings_after_boot_ = function_->function().live_mappings();
    model()->trace().Clear();
  }

  // The installed Block I/O of the namespace with this NSID, or null.
  EFI_BLOCK_IO_PROTOCOL *BlockIo(uint32_t nsid = 1) const {
    host::HandleDatabase &handles = rig_->env.handles();
    for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
      if (bio != nullptr && Record(bio)->NamespaceId == nsid) return bio;
    }
    return nullptr;
  }
  static NVME_NAMESPACE_INFO *Record(EFI_BLOCK_IO_PROTOCOL *bio) {
    return NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo);
  }

  sim::nvme::Controller *model() const { return function_->nvme(); }
  sim::nvme::Namespace *model_namespace(uint32_t nsid = 1) const { return model()->FindNamespace(nsid); }
  sim::PciFunction &pci() const { return function_->function(); }
  host::FirmwareEnvironment &env() const { return rig_->env; }
  NVME_CONTROLLER_INFO *controller() const { return controller_; }
  host::BlockWritePolicyComponent &policy() const { return *policy_; }

  // I/O-queue commands with this opcode traced since Boot.
  std::vector<TraceEntry> IoCommands(uint8_t opcode) const {
    std::vector<TraceEntry> out;
    for (const TraceEntry &e : model()->trace().entries()) {
      if (!e.admin && e.opcode == opcode) out.push_back(e);
    }
    return out;
  }
  size_t IoCommandCount() const {
    size_t n = 0;
    for (const TraceEntry &e : model()->trace().entries()) n += e.admin ? 0 : 1;
    return n;
  }

  // The model's stored data and metadata of blocks [lba, lba + count).
  std::vector<uint8_t> StoredData(uint64_t lba, uint64_t count) const {
    sim::nvme::Namespace *ns = model_namespace();
    std::vector<uint8_t> data(count * ns->data_bytes());
    std::vector<uint8_t> meta(count * ns->metadata_bytes() + 1);
    EXPECT_TRUE(ns->Read(lba, count, data.data(), meta.data()));
    return data;
  }
  std::vector<uint8_t> StoredMetadata(uint64_t lba, uint64_t count) const {
    sim::nvme::Namespace *ns = model_namespace();
    std::vector<uint8_t> data(count * ns->data_bytes());
    std::vector<uint8_t> meta(count * ns->metadata_bytes());
    EXPECT_TRUE(ns->Read(lba, count, data.data(), meta.data()));
    return meta;
  }
  void Store(uint64_t lba, const std::vector<uint8_t> &data) const {
    sim::nvme::Namespace *ns = model_namespace();
    const uint64_t count = data.size() / ns->data_bytes();
    std::vector<uint8_t> meta(count * ns->metadata_bytes() + 1, 0);
    ASSERT_TRUE(ns->Write(lba, count, data.data(), meta.data()));
  }

  // Every request releases its data, bounce and metadata mappings; what
  // stays mapped is what Start and publication mapped.
  void ExpectNoRequestMappings() const {
    EXPECT_EQ(function_->function().live_mappings(), mappings_after_boot_);
  }

 private:
  std::unique_ptr<spinetest::DriverRig> rig_;
  std::unique_ptr<host::BlockWritePolicyComponent> policy_;
  host::PciFunctionRecord *function_ = nullptr;
  NVME_CONTROLLER_INFO *controller_ = nullptr;
  size_t mappings_after_boot_ = 0;
};

}  // namespace blockio
