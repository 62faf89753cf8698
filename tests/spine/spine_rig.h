// The driver as the firmware sees it: loaded into a firmware environment
// either as the statically linked driver or as NvmeBusDxe.efi through the
// host loader, with the PCI bus of that environment for its controllers.
// Tests drive it only through firmware interfaces (ConnectController,
// DisconnectController, the protocols it installs), so every test runs the
// same way against both forms.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"
#include "sim/qemu/qemu_backend.h"
#include "sim/qemu/qemu_process.h"
#include "tests/support/case_name.h"

namespace spinetest {

enum class DriverKind { kLinked, kImage };

// "Linked" or "Image": a driver form's part of a case name, for
// nvmetest::CaseName (tests/support/case_name.h).
std::string CaseNameOf(DriverKind kind);
// The name of a case of BothDrivers(); the same as nvmetest::CaseName().
std::string DriverKindName(const ::testing::TestParamInfo<DriverKind> &info);
// Both forms, for INSTANTIATE_TEST_SUITE_P.
::testing::internal::ParamGenerator<DriverKind> BothDrivers();
// Every case of a table (an array or a container) on both forms, for the
// suites of SpineCaseTest.
template <typename Cases>
auto BothDriversWith(const Cases &cases) {
  return ::testing::Combine(BothDrivers(), ::testing::ValuesIn(cases));
}

// True when this build has the image; *why says why not otherwise.
bool ImageAvailable(std::string *why);
// True when this build has the driver of this form (the linked driver
// always; the image when built); *why says why not otherwise.
bool DriverAvailable(DriverKind kind, std::string *why);

// Skips the running test, with the reason, when its driver form is not in
// this build. For a fixture's SetUp (or the first line of a test), so that
// ctest reports the test as skipped.
#define NVME_SKIP_WITHOUT_DRIVER(kind)                                                                \
  do {                                                                                                \
    std::string nvme_skip_reason_;                                                                    \
    if (!::spinetest::DriverAvailable((kind), &nvme_skip_reason_)) GTEST_SKIP() << nvme_skip_reason_; \
  } while (0)

// A controller model with a few namespaces of `blocks` 512-byte blocks.
sim::nvme::ControllerConfig ModelWithNamespaces(std::vector<uint32_t> nsids, uint64_t blocks = 256);

// A namespace of the model in one of the standard formats (index into the
// standard table: 0-3 are 512 bytes with 0/8/16/64 metadata bytes, 4-7 the
// same for 4096 bytes).
sim::nvme::NamespaceConfig FormattedNamespace(uint32_t nsid, uint8_t format_index, bool extended = false,
                                              uint8_t pi_type = 0, uint64_t blocks = 2048, uint64_t eui64 = 0);

// A one-node RemainingDevicePath followed by the end node. The node has the
// layout of an NVMe namespace node; type, subtype and length are the test's.
#pragma pack(push, 1)
struct OneNodePath {
  NVME_NAMESPACE_DEVICE_PATH node;
  EFI_DEVICE_PATH_PROTOCOL end;
  EFI_DEVICE_PATH_PROTOCOL *path() { return &node.Header; }
};
#pragma pack(pop)
OneNodePath MakeNodePath(uint8_t type, uint8_t subtype, uint16_t length, uint32_t nsid);
OneNodePath NamespaceNodePath(uint32_t nsid);

class DriverRig {
 public:
  explicit DriverRig(DriverKind kind, const host::EnvironmentOptions &options = {});
  ~DriverRig();
  DriverRig(const DriverRig &) = delete;
  DriverRig &operator=(const DriverRig &) = delete;

  // Runs the driver's entry point; returns its status.
  EFI_STATUS Load();

  host::PciFunctionRecord *AddController(const sim::nvme::ControllerConfig &config = {});
  // QEMU's one NVMe controller as a function of the bus; `link`, when given,
  // is set to its QEMU backend. Null, with the test failed, when QEMU does
  // not show exactly one controller or it cannot be set up.
  host::PciFunctionRecord *AddQemuController(sim::qemu::QemuProcess &qemu, sim::qemu::QemuPciBackend **link = nullptr);

  EFI_STATUS Connect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr);
  EFI_STATUS Disconnect(EFI_HANDLE controller);

  // The binding the entry point installed (null before Load, or when none).
  EFI_HANDLE image() const { return image_; }
  EFI_HANDLE binding_handle();
  EFI_DRIVER_BINDING_PROTOCOL *binding();
  EFI_COMPONENT_NAME2_PROTOCOL *names();

  // The record published on a controller handle, or null.
  NVME_CONTROLLER_INFO *Record(EFI_HANDLE controller);
  // Namespace records in the controller's list.
  std::vector<NVME_NAMESPACE_INFO *> Namespaces(EFI_HANDLE controller);

  // No protocol violation or DMA fault on the bus, no memory fault and no
  // refused service call.
  ::testing::AssertionResult Clean();

  DriverKind kind() const { return kind_; }

  host::FirmwareEnvironment env;
  host::PciPlatform bus{env};

 private:
  DriverKind kind_;
  EFI_HANDLE image_ = nullptr;
};

// The parameterised fixture: one rig per test, skipped with the reason when
// the image is asked for but not built.
class SpineTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override;
  DriverRig &rig() { return *rig_; }
  std::unique_ptr<DriverRig> rig_;
};

// The fixture of a table of cases run on both forms
// (INSTANTIATE_TEST_SUITE_P(Drivers, Suite, BothDriversWith(kCases),
// nvmetest::CaseName())): skipped with the reason when the image is asked
// for but not built; kind() and param() are the form and the case. rig() is
// made at its first use, so a test that must build something first (a
// component that has to outlive the driver) or that makes a rig per round
// makes its own DriverRig of kind() instead and never calls rig().
template <typename Case>
class SpineCaseTest : public ::testing::TestWithParam<std::tuple<DriverKind, Case>> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(kind()); }
  DriverKind kind() const { return std::get<0>(this->GetParam()); }
  const Case &param() const { return std::get<1>(this->GetParam()); }
  DriverRig &rig() {
    if (rig_ == nullptr) rig_ = std::make_unique<DriverRig>(kind());
    return *rig_;
  }

 private:
  std::unique_ptr<DriverRig> rig_;
};

}  // namespace spinetest
