// The controller start hook and the password and TCG security hooks. Their
// slots receive the controller record and a mode value (always 2 from the
// driver), and no interface pointer, so each hook class reaches its
// component through its active pointer. Every slot call is recorded; each
// slot answers the status the test set for it (EFI_SUCCESS by default), or
// what a test action returns (an action can, for example, put a marker on
// the controller handle as a real hook would).
#pragma once

#include <functional>
#include <vector>

#include "host/components/component.h"
#include "nvmebus/platform_protocols.h"

namespace host {

struct HookCall {
  unsigned slot = 0;
  NVME_CONTROLLER_INFO *controller = nullptr;
  UINTN mode = 0;
};

template <typename Protocol, unsigned kSlots, const EFI_GUID &kGuid>
class HookComponent : public PlatformComponent {
 public:
  using Action = std::function<EFI_STATUS(unsigned slot, NVME_CONTROLLER_INFO *controller, UINTN mode)>;

  HookComponent() : PlatformComponent(kGuid, &protocol_) {
    protocol_.Slot0 = &Slot<0>;
    protocol_.Slot1 = &Slot<1>;
    if constexpr (kSlots > 2) protocol_.Slot2 = &Slot<2>;
  }
  ~HookComponent() override {
    this->Retire();
    if (active_ == this) active_ = nullptr;
  }

  void SetResult(unsigned slot, EFI_STATUS status) {
    if (slot < kSlots) results_[slot] = status;
  }
  void SetAction(Action action) { action_ = std::move(action); }
  const std::vector<HookCall> &calls() const { return calls_; }
  size_t CountCalls(unsigned slot) const {
    size_t n = 0;
    for (const HookCall &c : calls_) n += c.slot == slot;
    return n;
  }
  // The slots in the order they were called, for example {2, 0}.
  std::vector<unsigned> SlotOrder() const {
    std::vector<unsigned> order;
    for (const HookCall &c : calls_) order.push_back(c.slot);
    return order;
  }

  Protocol *protocol() { return &protocol_; }
  static HookComponent *Active() { return active_; }

 protected:
  void OnInstalled() override { active_ = this; }
  void OnUninstalled() override {
    if (active_ == this) active_ = nullptr;
  }
  Protocol protocol_{};

 private:
  template <unsigned kSlot>
  static EFI_STATUS EFIAPI Slot(NVME_CONTROLLER_INFO *controller, UINTN mode) noexcept {
    HookComponent *self = active_;
    if (self == nullptr) return EFI_NOT_READY;
    self->calls_.push_back(HookCall{kSlot, controller, mode});
    if (self->action_) return self->action_(kSlot, controller, mode);
    return self->results_[kSlot];
  }

  EFI_STATUS results_[kSlots] = {};
  Action action_;
  std::vector<HookCall> calls_;
  static inline HookComponent *active_ = nullptr;
};

// Three slots and the byte flag after them (0 by default: only slot 2 is
// called at Start).
class ControllerStartHookComponent
    : public HookComponent<CONTROLLER_START_HOOK_PROTOCOL, 3, CONTROLLER_START_HOOK_PROTOCOL_GUID> {
 public:
  void SetFlag(UINT8 flag) { protocol_.Flag = flag; }
  UINT8 flag() const { return protocol_.Flag; }
};

using PasswordSecurityHookComponent =
    HookComponent<PASSWORD_SECURITY_HOOK_PROTOCOL, 2, PASSWORD_SECURITY_HOOK_PROTOCOL_GUID>;
using TcgSecurityHookComponent = HookComponent<TCG_SECURITY_HOOK_PROTOCOL, 2, TCG_SECURITY_HOOK_PROTOCOL_GUID>;

}  // namespace host
