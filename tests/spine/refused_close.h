// The firmware refusing the driver's close of one protocol on a controller
// handle (the handle both the one closed and the controller named), a
// number of times, for the life of the object. Both driver forms call
// CloseProtocol through the same boot services table.
#pragma once

#include "efi/efi.h"
#include "tests/spine/service_patch.h"

namespace spinetest {

struct RefusedCloseState {
  EFI_CLOSE_PROTOCOL original = nullptr;
  EFI_HANDLE controller = nullptr;
  const EFI_GUID *protocol = nullptr;
  int refusals = 0;
};

class RefusedControllerClose {
 public:
  RefusedControllerClose(EFI_BOOT_SERVICES *services, EFI_HANDLE controller, const EFI_GUID *protocol, int refusals)
      : patch_(&services->CloseProtocol, Close) {
    active_ = RefusedCloseState{patch_.original(), controller, protocol, refusals};
  }
  ~RefusedControllerClose() { active_ = RefusedCloseState{}; }
  RefusedControllerClose(const RefusedControllerClose &) = delete;
  RefusedControllerClose &operator=(const RefusedControllerClose &) = delete;

  // Refusals not yet made: 0 once the driver asked for every refused close.
  int refusals_left() const { return active_.refusals; }

 private:
  static EFI_STATUS EFIAPI Close(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                 EFI_HANDLE controller) noexcept {
    if (active_.refusals > 0 && handle == active_.controller && controller == active_.controller &&
        *protocol == *active_.protocol) {
      --active_.refusals;
      return EFI_DEVICE_ERROR;
    }
    return active_.original(handle, protocol, agent, controller);
  }

  static inline RefusedCloseState active_;
  MemberPatch<EFI_CLOSE_PROTOCOL> patch_;
};

// The two opens a controller's release and a failed probe or Start close:
// a table for the tests of a refused close.
struct RefusedCloseCase {
  const char *name;
  const EFI_GUID *protocol;
};

inline const RefusedCloseCase kRefusedCloseCases[] = {
    {"PciIoCloseRefused", &EFI_PCI_IO_PROTOCOL_GUID},
    {"DevicePathCloseRefused", &EFI_DEVICE_PATH_PROTOCOL_GUID},
};

}  // namespace spinetest
