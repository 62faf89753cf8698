// ConnectController and DisconnectController as the DXE core performs them.
//
// Connect gathers every EFI_DRIVER_BINDING_PROTOCOL instance, puts the ones
// named by the caller first (in the caller's order) and the rest after them
// by Version, highest first, installation order among equal versions; then
// it calls Supported and, on success, Start, starting over from the first
// binding after each Start, until no binding left supports the controller.
// RemainingDevicePath reaches both as an aligned copy. A recursive connect
// then connects every child (the controllers of BY_CHILD_CONTROLLER opens).
//
// Disconnect calls, for each driver holding a BY_DRIVER open on the
// controller (or the one named), Stop with its children (from its
// BY_CHILD_CONTROLLER opens) and then, once they are all stopped, Stop with
// none.
#pragma once

#include "efi/boot_services.h"
#include "efi/protocol/device_path.h"

namespace host {

class FirmwareEnvironment;

class DriverModel {
 public:
  // Deepest chain of recursive connects followed (children of children...).
  static constexpr int kMaxConnectDepth = 32;

  explicit DriverModel(FirmwareEnvironment &env) : env_(env) {}

  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                               EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver_image_handle, EFI_HANDLE child);

 private:
  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                     EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, bool recursive, int depth);
  EFI_STATUS ConnectSingle(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                           EFI_DEVICE_PATH_PROTOCOL *remaining_device_path);

  FirmwareEnvironment &env_;
};

}  // namespace host
