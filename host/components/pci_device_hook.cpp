/*
 * Both protocol slots share one function template, whose number picks the logged member and the
 * status to answer.
 */
#include "host/components/pci_device_hook.h"

namespace host {

template <unsigned kMember>
EFI_STATUS EFIAPI PciDeviceHookComponent::MemberThunk(PCI_DEVICE_HOOK_PROTOCOL *This, UINTN value) noexcept {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast relies on protocol being the first member of Instance, so both have the same address.
  PciDeviceHookComponent *self = reinterpret_cast<Instance *>(This)->self;
  self->calls_.push_back(PciDeviceHookCall{kMember, value});
  return self->results_[kMember];
}

PciDeviceHookComponent::PciDeviceHookComponent()
    : PlatformComponent(PCI_DEVICE_HOOK_PROTOCOL_GUID, &instance_.protocol) {
  instance_.protocol.Slot0 = &MemberThunk<0>;
  instance_.protocol.Slot1 = &MemberThunk<1>;
  instance_.self = this;
}

PciDeviceHookComponent::~PciDeviceHookComponent() { Retire(); }

}  // namespace host
