// Base of the platform components a test can put into the firmware
// environment: one protocol interface installed through the environment's
// own boot services, on a new handle or on a handle the test names. Each
// component records every call the driver makes and answers what the test
// configured.
//
// Members that receive no interface pointer (the hook slots, PCD, status
// code, the legacy disk service) reach their component through a
// per-class "active" pointer: the most recently installed instance of
// that class.
#pragma once

#include "efi/boot_services.h"
#include "efi/types.h"

namespace host {

class PlatformComponent {
 public:
  virtual ~PlatformComponent();
  PlatformComponent(const PlatformComponent &) = delete;
  PlatformComponent &operator=(const PlatformComponent &) = delete;

  // Installs the interface on a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bs);
  // Installs the interface on an existing handle (for example a PCI handle).
  EFI_STATUS InstallOn(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle);
  // Removes the interface again; the component can then be installed anew.
  // Works after ExitBootServices too (it goes to the handle database).
  EFI_STATUS Uninstall();

  // True while the interface is on its handle in the current environment.
  bool installed() const;
  EFI_HANDLE handle() const { return handle_; }
  const EFI_GUID &guid() const { return guid_; }
  void *interface() const { return interface_; }

 protected:
  PlatformComponent(const EFI_GUID &guid, void *interface) : guid_(guid), interface_(interface) {}
  // Called after a successful installation and before an uninstallation.
  virtual void OnInstalled() {}
  virtual void OnUninstalled() {}
  // Every derived destructor calls this first: it uninstalls the interface
  // while the derived part still exists, when the environment that holds
  // it is still alive; a component that outlives its environment has
  // nothing left to undo.
  void Retire();

 private:
  EFI_GUID guid_;
  void *interface_;
  void Forget();

  EFI_HANDLE handle_ = nullptr;
  bool installed_ = false;  // as far as this component knows
};

// Markers: a GUID installed with a null interface, tested by the driver
// with OpenProtocol(TEST_PROTOCOL). *handle null creates a new handle.
EFI_STATUS InstallMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle, const EFI_GUID &marker);
EFI_STATUS RemoveMarker(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle, const EFI_GUID &marker);

}  // namespace host
