// One firmware environment with NVMe controller models on its PCI bus and
// the driver loaded (the statically linked driver unless a test asks for
// the image), on the driver rig of the spine tests. Tests connect and
// disconnect through the boot services and look at the child handles, their
// protocols and the driver's records. Every test ends by checking that the
// models saw no protocol violation and no DMA fault and that the environment
// recorded no service or memory fault.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi.h"
#include "efi/protocol/driver_binding.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "nvme/identify.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/entry.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/namespace.h"

#include "device_path_bytes.h"
#include "spine_rig.h"

namespace nstest {

using Bytes = std::vector<uint8_t>;
using nvmetest::PathBytes;
using sim::nvme::ControllerConfig;
using sim::nvme::NamespaceConfig;
using spinetest::DriverKind;
using spinetest::FormattedNamespace;

inline ControllerConfig WithNamespaces(std::vector<NamespaceConfig> namespaces) {
  ControllerConfig config;
  config.namespaces = std::move(namespaces);
  return config;
}

// A namespace node: Type 3, SubType 23, Length 16, NSID, the eight
// namespace identifier bytes.
inline Bytes NamespaceNode(uint32_t nsid, const Bytes &eui64_bytes) {
  Bytes node = {0x03, 0x17, 0x10, 0x00};
  for (int i = 0; i < 4; ++i) node.push_back(static_cast<uint8_t>(nsid >> (8 * i)));
  node.insert(node.end(), eui64_bytes.begin(), eui64_bytes.end());
  return node;
}
inline const Bytes kEndNode = {0x7F, 0xFF, 0x04, 0x00};

// The controller's path with the node put before its end node.
inline Bytes Appended(const Bytes &parent, const Bytes &node) {
  Bytes out(parent.begin(), parent.end() - 4);
  out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), kEndNode.begin(), kEndNode.end());
  return out;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rig_ != nullptr) { EXPECT_TRUE(rig_->Clean()); }
    rig_.reset();
  }

  // The platform with one controller per configuration, and the driver
  // loaded (not yet connected): the statically linked driver, or
  // NvmeBusDxe.efi through the host loader. A test of the image skips it
  // in SetUp when the build has none.
  void Boot(const std::vector<ControllerConfig> &configs, DriverKind kind = DriverKind::kLinked) {
    rig_ = std::make_unique<spinetest::DriverRig>(kind);
    for (const ControllerConfig &config : configs) {
      host::PciFunctionRecord *f = rig_->AddController(config);
      ASSERT_NE(f, nullptr);
      functions_.push_back(f);
    }
    ASSERT_EQ(rig_->Load(), EFI_SUCCESS);
    const std::vector<EFI_HANDLE> bindings = handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID);
    ASSERT_EQ(bindings.size(), 1u);
    binding_ = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(handles().Interface(bindings[0], EFI_DRIVER_BINDING_PROTOCOL_GUID));
    driver_handle_ = binding_->DriverBindingHandle;
    ASSERT_NE(driver_handle_, nullptr);
  }
  void Boot(const ControllerConfig &config, DriverKind kind = DriverKind::kLinked) {
    Boot(std::vector<ControllerConfig>{config}, kind);
  }

  EFI_BOOT_SERVICES *bs() const { return rig_->env.BootServices(); }
  host::HandleDatabase &handles() const { return rig_->env.handles(); }
  host::FirmwareEnvironment &env() const { return rig_->env; }
  host::PciFunctionRecord &function(size_t i = 0) const { return *functions_.at(i); }
  EFI_HANDLE controller_handle(size_t i = 0) const { return functions_.at(i)->handle(); }
  sim::nvme::Controller *model(size_t i = 0) const { return functions_.at(i)->nvme(); }

  EFI_STATUS Connect(size_t i = 0, const Bytes *remaining = nullptr) {
    auto *path = remaining == nullptr ? nullptr
                                      : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(
                                            remaining->data()));
    return bs()->ConnectController(controller_handle(i), nullptr, path, FALSE);
  }
  EFI_STATUS Disconnect(size_t i = 0, EFI_HANDLE child = nullptr) {
    return bs()->DisconnectController(controller_handle(i), nullptr, child);
  }

  // The controller record on the controller handle, or null.
  NVME_CONTROLLER_INFO *Record(size_t i = 0) const { return rig_->Record(controller_handle(i)); }
  // Namespace records of the controller in list order.
  std::vector<NVME_NAMESPACE_INFO *> Namespaces(size_t i = 0) const { return rig_->Namespaces(controller_handle(i)); }
  NVME_NAMESPACE_INFO *Namespace(uint32_t nsid, size_t i = 0) const {
    for (NVME_NAMESPACE_INFO *ns : Namespaces(i)) {
      if (ns->NamespaceId == nsid) return ns;
    }
    return nullptr;
  }
  // The controller's children as the protocol database sees them (by-child
  // opens of its PCI I/O by this driver).
  std::vector<EFI_HANDLE> Children(size_t i = 0) const { return handles().Children(controller_handle(i), driver_handle_); }
  bool OpenedByChild(EFI_HANDLE child, size_t i = 0) const {
    for (const host::OpenRecord &o : handles().Opens(controller_handle(i), EFI_PCI_IO_PROTOCOL_GUID)) {
      if (o.agent == driver_handle_ && o.controller == child &&
          (o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
        return true;
      }
    }
    return false;
  }
  // By-child opens of the controller's PCI I/O for child: the records and
  // their open count.
  std::pair<size_t, uint32_t> ByChildOpens(EFI_HANDLE child, size_t i = 0) const {
    size_t records = 0;
    uint32_t count = 0;
    for (const host::OpenRecord &o : handles().Opens(controller_handle(i), EFI_PCI_IO_PROTOCOL_GUID)) {
      if (o.controller == child && (o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
        ++records;
        count += o.open_count;
      }
    }
    return {records, count};
  }
  Bytes ControllerPath(size_t i = 0) const { return PathBytes(function(i).device_path()); }
  // The Identify Namespace data the model reports for an NSID.
  Bytes ModelIdentify(uint32_t nsid, size_t i = 0) const {
    Bytes id(4096, 0);
    model(i)->FindNamespace(nsid)->FillIdentify(id.data());
    return id;
  }

  host::Memory &env_memory() const { return rig_->env.memory(); }
  host::ServiceFaults &service_faults() const { return rig_->env.faults(); }
  uint64_t Allocations() const { return rig_->env.memory().counters().allocations; }

  // Pool and page allocations alive now, by type.
  // (count, bytes) per memory type.
  std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> LiveByType() const {
    std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> out;
    for (const auto &[type, sum] : rig_->env.memory().Leaks().by_type) out[type] = {sum.count, sum.bytes};
    return out;
  }

  EFI_HANDLE driver_handle_ = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *binding_ = nullptr;

 private:
  std::unique_ptr<spinetest::DriverRig> rig_;
  std::vector<host::PciFunctionRecord *> functions_;
};

}  // namespace nstest
