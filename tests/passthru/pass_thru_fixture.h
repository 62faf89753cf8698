// One firmware environment with one NVMe controller model and the driver
// (linked, or the image) connected to it, with the controller's
// pass-through protocol at hand. Commands are sent with Send(), which also
// checks that the call left no mapping and no pool allocation behind. Every
// test ends with the model's protocol checker and DMA-fault list empty and
// a clean disconnect.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "host/components/block_write_policy.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvmebus/controller_info.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"
#include "spine_rig.h"
#include "test_data.h"
#include "tests/support/case_name.h"

namespace passthrutest {

using nvmetest::HostBuffer;
using nvmetest::Pattern;
using sim::nvme::ControllerConfig;
using sim::nvme::TraceEntry;
using spinetest::DriverKind;
using spinetest::FormattedNamespace;

// A caller's command: opcode and the dwords it flags valid.
struct Command {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint32_t nsid = 0;
  uint32_t cdw[16] = {};  // cdw[10] to cdw[15] are used (cdw[2], cdw[3] too)
};

inline EFI_NVM_EXPRESS_COMMAND ToEfi(const Command &c) {
  EFI_NVM_EXPRESS_COMMAND e{};
  e.Cdw0.Opcode = c.opcode;
  e.Flags = c.flags;
  e.Nsid = c.nsid;
  e.Cdw2 = c.cdw[2];
  e.Cdw3 = c.cdw[3];
  e.Cdw10 = c.cdw[10];
  e.Cdw11 = c.cdw[11];
  e.Cdw12 = c.cdw[12];
  e.Cdw13 = c.cdw[13];
  e.Cdw14 = c.cdw[14];
  e.Cdw15 = c.cdw[15];
  return e;
}

// The result of one PassThru call.
struct Sent {
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t transfer_length = 0;              // as the packet holds it after the call
  void *transfer_buffer = nullptr;           // likewise
  EFI_NVM_EXPRESS_COMPLETION completion{};
  std::vector<TraceEntry> commands;          // what reached the controller
  uint64_t map_calls = 0;                    // Map calls the call made
};

// One namespace of 2048 512-byte blocks with an EUI64.
inline ControllerConfig OneNamespaceController() {
  ControllerConfig config;
  config.namespaces = {FormattedNamespace(1, 0, false, 0, 2048, 0x0102030405060708ull)};
  return config;
}

class PassThruTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rig_ != nullptr && function_ != nullptr) {
      EXPECT_TRUE(rig_->Clean());
      EXPECT_EQ(pci().live_mappings(), mappings_after_boot_) << "a mapping outlived its call";
      EXPECT_EQ(rig_->Disconnect(function_->handle()), EFI_SUCCESS);
    }
    policy_.reset();
    rig_.reset();
  }

  // Loads the driver of this form and connects it to one controller (for
  // the namespace Remaining names, when given). With a policy the block
  // write policy component is installed first, so that Start finds it. The caller's SetUp skips a form the build lacks
  // (NVME_SKIP_WITHOUT_DRIVER).
  void Boot(const ControllerConfig &config, DriverKind kind, bool with_policy = false,
            EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr) {
    std::string why;
    ASSERT_TRUE(spinetest::DriverAvailable(kind, &why)) << why;
    rig_ = std::make_unique<spinetest::DriverRig>(kind);
    function_ = rig_->AddController(config);
    ASSERT_NE(function_, nullptr);
    if (with_policy) {
      policy_ = std::make_unique<host::BlockWritePolicyComponent>();
      ASSERT_EQ(policy_->Install(rig_->env.BootServices()), EFI_SUCCESS);
    }
    ASSERT_EQ(rig_->Load(), EFI_SUCCESS);
    ASSERT_EQ(rig_->Connect(function_->handle(), remaining), EFI_SUCCESS);
    pass_thru_ = PassThruOn(function_->handle());
    ASSERT_NE(pass_thru_, nullptr);
    mappings_after_boot_ = pci().live_mappings();
    model()->trace().Clear();
  }

  // The pass-through interface on a handle, or null.
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThruOn(EFI_HANDLE handle) const {
    return static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(
        rig_->env.handles().Interface(handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
  }

  // One PassThru call with a packet built from the arguments. `buffer` may
  // be null; `length` is the packet's TransferLength; `metadata` and
  // `metadata_length` its MetadataBuffer and MetadataLength.
  Sent Send(const Command &command, uint8_t queue, void *buffer, uint32_t length, uint64_t timeout = 10000000,
            void *metadata = nullptr, uint32_t metadata_length = 0) {
    EFI_NVM_EXPRESS_COMMAND cmd = ToEfi(command);
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.CommandTimeout = timeout;
    packet.TransferBuffer = buffer;
    packet.TransferLength = length;
    packet.MetadataBuffer = metadata;
    packet.MetadataLength = metadata_length;
    packet.QueueType = queue;
    packet.NvmeCmd = &cmd;
    Sent out;
    packet.NvmeCompletion = &out.completion;
    const size_t traced = model()->trace().entries().size();
    const uint64_t maps = pci().map_calls();
    const uint64_t live = rig_->env.memory().counters().live_allocations;
    out.status = pass_thru_->PassThru(pass_thru_, 0, &packet, nullptr);
    out.transfer_length = packet.TransferLength;
    out.transfer_buffer = packet.TransferBuffer;
    const auto &entries = model()->trace().entries();
    out.commands.assign(entries.begin() + static_cast<std::ptrdiff_t>(traced), entries.end());
    out.map_calls = pci().map_calls() - maps;
    EXPECT_EQ(rig_->env.memory().counters().live_allocations, live) << "the call left pool behind";
    EXPECT_EQ(pci().live_mappings(), mappings_after_boot_) << "the call left a mapping behind";
    EXPECT_EQ(packet.TransferBuffer, buffer) << "TransferBuffer not given back";
    return out;
  }

  sim::nvme::Controller *model() const { return function_->nvme(); }
  sim::PciFunction &pci() const { return function_->function(); }
  spinetest::DriverRig &rig() const { return *rig_; }
  host::PciFunctionRecord *function() const { return function_; }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pass_thru() const { return pass_thru_; }
  NVME_CONTROLLER_INFO *record() const { return rig_->Record(function_->handle()); }
  host::BlockWritePolicyComponent &policy() const { return *policy_; }

 private:
  std::unique_ptr<spinetest::DriverRig> rig_;
  std::unique_ptr<host::BlockWritePolicyComponent> policy_;
  host::PciFunctionRecord *function_ = nullptr;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pass_thru_ = nullptr;
  size_t mappings_after_boot_ = 0;
};

// The fixture of tests run on both driver forms.
class PassThruOnBoth : public PassThruTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
  void Boot(const ControllerConfig &config = OneNamespaceController()) { PassThruTest::Boot(config, GetParam()); }

};

// The fixture of a table of cases run on both driver forms.
template <typename Case>
class PassThruCaseTest : public PassThruTest,
                         public ::testing::WithParamInterface<std::tuple<DriverKind, Case>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(kind()); }
  DriverKind kind() const { return std::get<0>(this->GetParam()); }
  const Case &param() const { return std::get<1>(this->GetParam()); }
  void Boot(const ControllerConfig &config, bool with_policy = false) {
    PassThruTest::Boot(config, kind(), with_policy);
  }
};

// Dword i of a traced submission entry.
inline uint64_t Prp1(const TraceEntry &e) { return uint64_t{e.dwords[6]} | (uint64_t{e.dwords[7]} << 32); }
inline uint64_t Prp2(const TraceEntry &e) { return uint64_t{e.dwords[8]} | (uint64_t{e.dwords[9]} << 32); }

inline constexpr uint8_t kAdmin = NVME_ADMIN_QUEUE;
inline constexpr uint8_t kIo = NVME_IO_QUEUE;

}  // namespace passthrutest
