/*
 * Puts one protocol interface on a handle and takes it off again. The local installed flag is not
 * trusted alone: installed() also asks the current environment's handle database. Installation
 * goes through the boot services table, removal straight to the database, and Forget resets the
 * local state.
 */
#include "host/components/component.h"

#include "host/environment.h"

namespace host {

PlatformComponent::~PlatformComponent() { Retire(); }

void PlatformComponent::Retire() {
  if (installed_) Uninstall();
}

void PlatformComponent::Forget() {
  if (installed_) OnUninstalled();
  installed_ = false;
  handle_ = nullptr;
}

bool PlatformComponent::installed() const {
  if (!installed_) return false;
  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  if (env == nullptr) return false;
  // Our interface on our handle: a later environment never holds it.
  void *iface = nullptr;
  return !EFI_ERROR(env->handles().HandleProtocol(handle_, &guid_, &iface)) && iface == interface_;
}

EFI_STATUS PlatformComponent::Install(EFI_BOOT_SERVICES *bs) { return InstallOn(bs, nullptr); }

EFI_STATUS PlatformComponent::InstallOn(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle) {
  if (bs == nullptr) return EFI_INVALID_PARAMETER;
  if (installed()) return EFI_ALREADY_STARTED;
  // The flag can still be set from an environment that is gone. Clearing it here runs
  // OnUninstalled before OnInstalled is called again.
  Forget();
  // The component must answer calls as soon as it becomes visible: an
  // installation notification may run driver code before this returns.
  installed_ = true;
  handle_ = handle;
  OnInstalled();
  EFI_HANDLE h = handle;
  const EFI_STATUS status = bs->InstallProtocolInterface(&h, &guid_, EFI_NATIVE_INTERFACE, interface_);
  if (EFI_ERROR(status)) {
    // Takes back the early OnInstalled, so a failed installation leaves nothing active.
    Forget();
    return status;
  }
  // Until now handle_ held the requested handle, null for a new one; h is the real one.
  handle_ = h;
  return EFI_SUCCESS;
}

EFI_STATUS PlatformComponent::Uninstall() {
  if (!installed()) {
    Forget();
    return EFI_NOT_STARTED;
  }
  const EFI_STATUS status =
      FirmwareEnvironment::Current()->handles().UninstallProtocolInterface(handle_, &guid_, interface_);
  // The state is kept on failure, so Uninstall can be tried again.
  if (EFI_ERROR(status)) return status;
  Forget();
  return EFI_SUCCESS;
}

EFI_STATUS InstallMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle, const EFI_GUID &marker) {
  if (bs == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  return bs->InstallProtocolInterface(handle, &marker, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS RemoveMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle, const EFI_GUID &marker) {
  if (bs == nullptr) return EFI_INVALID_PARAMETER;
  return bs->UninstallProtocolInterface(handle, &marker, nullptr);
}

}  // namespace host
