// PCI_DEVICE_HOOK_PROTOCOL: installed on a PCI handle (InstallOn). Both
// members record the value they are called with and answer the configured
// status for that member.
#pragma once

#include <vector>

#include "host/components/component.h"
#include "nvmebus/platform_protocols.h"

namespace host {

struct PciDeviceHookCall {
  unsigned member = 0;
  UINTN value = 0;
};

class PciDeviceHookComponent : public PlatformComponent {
 public:
  PciDeviceHookComponent();
  ~PciDeviceHookComponent() override;

  void SetResult(unsigned member, EFI_STATUS status) {
    if (member < 2) results_[member] = status;
  }
  const std::vector<PciDeviceHookCall> &calls() const { return calls_; }

  PCI_DEVICE_HOOK_PROTOCOL *protocol() { return &instance_.protocol; }

 private:
  struct Instance {
    PCI_DEVICE_HOOK_PROTOCOL protocol;
    PciDeviceHookComponent *self;
  };
  template <unsigned kMember>
  static EFI_STATUS EFIAPI MemberThunk(PCI_DEVICE_HOOK_PROTOCOL *This, UINTN value) noexcept;

  Instance instance_{};
  EFI_STATUS results_[2] = {};
  std::vector<PciDeviceHookCall> calls_;
};

}  // namespace host
