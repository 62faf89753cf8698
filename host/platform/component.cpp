/*
 * Publishes a host object as a protocol interface on a firmware handle and takes it back. Install
 * and InstallOn set the component's state before they publish and roll it back on failure, while
 * Uninstall clears it only after the firmware agrees. Retire, which the destructor calls, ends
 * with the component not installed either way.
 */
#include "host/platform/component.h"

#include "host/environment.h"

namespace host {

PlatformComponent::~PlatformComponent() { Retire(); }

void PlatformComponent::Retire() {
  if (!installed_) return;
  // A component that outlives its environment has nothing left to undo.
  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  // A different boot services table means the original environment is gone, so `bs_` must not be
  // called. That case and a refused uninstall both fall through to clearing the local state.
  if (env != nullptr && env->BootServices() == bs_ && !EFI_ERROR(Uninstall())) return;
  OnUninstalled();
  installed_ = false;
  handle_ = nullptr;
}

EFI_STATUS PlatformComponent::Install(EFI_BOOT_SERVICES *bs) { return InstallOn(bs, nullptr); }

EFI_STATUS PlatformComponent::InstallOn(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle) {
  if (bs == nullptr) return EFI_INVALID_PARAMETER;
  if (installed_) return EFI_ALREADY_STARTED;
  EFI_HANDLE h = handle;
  // The interface must answer calls as soon as it becomes visible: an
  // installation notification may run driver code before this returns.
  bs_ = bs;
  handle_ = h;
  installed_ = true;
  OnInstalled();
  // With a null handle the firmware creates one and returns it in `h`; `handle_` holds the
  // caller's value until the call succeeds.
  const EFI_STATUS status = bs->InstallProtocolInterface(&h, &guid_, EFI_NATIVE_INTERFACE, interface_);
  if (EFI_ERROR(status)) {
    OnUninstalled();
    installed_ = false;
    handle_ = nullptr;
    return status;
  }
  handle_ = h;
  return EFI_SUCCESS;
}

EFI_STATUS PlatformComponent::Uninstall() {
  if (!installed_) return EFI_NOT_STARTED;
  const EFI_STATUS status = bs_->UninstallProtocolInterface(handle_, &guid_, interface_);
  if (EFI_ERROR(status)) return status;
  OnUninstalled();
  installed_ = false;
  handle_ = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS InstallMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle, const EFI_GUID &marker) {
  if (bs == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // A marker has no interface, so its presence on the handle is the whole message.
  return bs->InstallProtocolInterface(handle, &marker, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS RemoveMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle, const EFI_GUID &marker) {
  if (bs == nullptr) return EFI_INVALID_PARAMETER;
  return bs->UninstallProtocolInterface(handle, &marker, nullptr);
}

}  // namespace host
