// EFI_RESET_NOTIFICATION_PROTOCOL: keeps the registered reset functions in
// registration order and records every (un)registration. Reset() plays the
// part of ResetSystem for the notifications: it calls each registered
// function in order with the reset's arguments.
#pragma once

#include <vector>

#include "efi/protocol/reset_notification.h"
#include "host/components/component.h"

namespace host {

struct ResetNotifyCall {
  bool registration = true;  // RegisterResetNotify, else UnregisterResetNotify
  EFI_RESET_SYSTEM function = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
};

class ResetNotificationComponent : public PlatformComponent {
 public:
  ResetNotificationComponent();
  ~ResetNotificationComponent() override;

  // Calls every registered function, in registration order.
  void Reset(EFI_RESET_TYPE type, EFI_STATUS status = EFI_SUCCESS, UINTN data_size = 0, VOID *data = nullptr);

  const std::vector<EFI_RESET_SYSTEM> &registered() const { return registered_; }
  const std::vector<ResetNotifyCall> &calls() const { return calls_; }
  // Reset() calls so far.
  size_t resets() const { return resets_; }

  EFI_RESET_NOTIFICATION_PROTOCOL *protocol() { return &instance_.protocol; }
  // The most recently installed instance (the one ResetSystem notifies).
  static ResetNotificationComponent *Active() { return active_; }

 protected:
  void OnInstalled() override { active_ = this; }
  void OnUninstalled() override;

 private:
  struct Instance {
    EFI_RESET_NOTIFICATION_PROTOCOL protocol;
    ResetNotificationComponent *self;
  };
  static ResetNotificationComponent *From(EFI_RESET_NOTIFICATION_PROTOCOL *This);
  static EFI_STATUS EFIAPI RegisterThunk(EFI_RESET_NOTIFICATION_PROTOCOL *This,
                                         EFI_RESET_SYSTEM function) noexcept;
  static EFI_STATUS EFIAPI UnregisterThunk(EFI_RESET_NOTIFICATION_PROTOCOL *This,
                                           EFI_RESET_SYSTEM function) noexcept;

  Instance instance_{};
  std::vector<EFI_RESET_SYSTEM> registered_;
  std::vector<ResetNotifyCall> calls_;
  size_t resets_ = 0;
  static inline ResetNotificationComponent *active_ = nullptr;
};

}  // namespace host
