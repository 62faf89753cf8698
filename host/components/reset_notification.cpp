/*
 * Keeps a list of reset functions that drivers edit through the protocol and that Reset() runs.
 * Both protocol functions find their component from the protocol pointer, not from the active one,
 * so several instances keep separate lists. Refused calls are logged with their status too, except
 * when the protocol pointer itself is null.
 */
#include "host/components/reset_notification.h"

#include <algorithm>

namespace host {

ResetNotificationComponent::ResetNotificationComponent()
    : PlatformComponent(EFI_RESET_NOTIFICATION_PROTOCOL_GUID, &instance_.protocol) {
  instance_.protocol.RegisterResetNotify = RegisterThunk;
  instance_.protocol.UnregisterResetNotify = UnregisterThunk;
  instance_.self = this;
}

ResetNotificationComponent::~ResetNotificationComponent() {
  Retire();
  if (active_ == this) active_ = nullptr;
}

void ResetNotificationComponent::OnUninstalled() {
  if (active_ == this) active_ = nullptr;
}

// Works only while protocol stays the first member of Instance.
ResetNotificationComponent *ResetNotificationComponent::From(EFI_RESET_NOTIFICATION_PROTOCOL *This) {
  return This != nullptr ? reinterpret_cast<Instance *>(This)->self : nullptr;
}

EFI_STATUS EFIAPI ResetNotificationComponent::RegisterThunk(EFI_RESET_NOTIFICATION_PROTOCOL *This,
                                                            EFI_RESET_SYSTEM function) noexcept {
  ResetNotificationComponent *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  if (function == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (std::find(self->registered_.begin(), self->registered_.end(), function) != self->registered_.end()) {
    status = EFI_ALREADY_STARTED;
  } else {
    self->registered_.push_back(function);
  }
  self->calls_.push_back(ResetNotifyCall{true, function, status});
  return status;
}

EFI_STATUS EFIAPI ResetNotificationComponent::UnregisterThunk(EFI_RESET_NOTIFICATION_PROTOCOL *This,
                                                              EFI_RESET_SYSTEM function) noexcept {
  ResetNotificationComponent *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  auto it = std::find(self->registered_.begin(), self->registered_.end(), function);
  // Unregistering a function twice fails the second time, since the first call removed its only
  // entry.
  if (function == nullptr || it == self->registered_.end()) {
    status = EFI_INVALID_PARAMETER;
  } else {
    self->registered_.erase(it);
  }
  self->calls_.push_back(ResetNotifyCall{false, function, status});
  return status;
}

void ResetNotificationComponent::Reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, VOID *data) {
  ++resets_;
  // A callback may unregister itself or others; walk a snapshot.
  const std::vector<EFI_RESET_SYSTEM> functions = registered_;
  // A function that an earlier one unregisters is still called in this round, and one registered
  // meanwhile waits for the next Reset().
  for (EFI_RESET_SYSTEM f : functions) f(type, status, data_size, data);
}

}  // namespace host
