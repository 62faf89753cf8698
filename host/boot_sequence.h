// Walking the boot after the drivers have connected, in the order a
// platform does it: End of DXE, installation of the handoff trigger, ready
// to boot, then either ExitBootServices or a legacy boot, and finally a
// reset. Tests and the nvmebus tool drive the driver's boot-time duties
// through it.
//
// Constructing a BootSequence also gives the environment's ResetSystem the
// platform's reset behaviour (InstallPlatformReset).
#pragma once

#include <memory>
#include <vector>

#include "efi/runtime_services.h"
#include "efi/types.h"
#include "host/components/presence.h"

namespace host {

class FirmwareEnvironment;

enum class BootStage { kEndOfDxe, kHandoff, kReadyToBoot, kExitBootServices, kLegacyBoot, kReset };

const char *BootStageName(BootStage stage);

// Makes ResetSystem behave as this platform's: call the functions
// registered with the reset notification component (when one is
// installed), in registration order, then signal the reset event group
// (RESET_EVENT_GROUP_GUID), then return to the caller instead of resetting.
// After ExitBootServices neither runs: the reset only returns.
void InstallPlatformReset(FirmwareEnvironment &env);

class BootSequence {
 public:
  explicit BootSequence(FirmwareEnvironment &env);
  ~BootSequence();
  BootSequence(const BootSequence &) = delete;
  BootSequence &operator=(const BootSequence &) = delete;

  // One stage each; every call runs it again.
  void EndOfDxe();
  // Installs the handoff trigger on a new handle (once; later calls answer
  // EFI_ALREADY_STARTED).
  EFI_STATUS InstallHandoffTrigger();
  void ReadyToBoot();
  // ExitBootServices with the current map key, for `image` or, when null,
  // the first image the environment loaded. Variables without runtime
  // access disappear afterwards.
  EFI_STATUS ExitBootServices(EFI_HANDLE image = nullptr);
  void LegacyBoot();
  // Calls the ResetSystem runtime service, which returns.
  void Reset(EFI_RESET_TYPE type = EfiResetCold);

  // Runs, in order, every stage of the walk up to and including `last`
  // that has not run yet. The walk is End of DXE, handoff, ready to boot,
  // then ExitBootServices and reset, or, when `last` is kLegacyBoot, the
  // legacy boot instead. Answers the first error of a stage that has one.
  EFI_STATUS WalkTo(BootStage last);

  const std::vector<BootStage> &stages_run() const { return stages_run_; }
  bool HasRun(BootStage stage) const;
  HandoffTriggerComponent &handoff_trigger() { return *handoff_trigger_; }

 private:
  FirmwareEnvironment &env_;
  std::unique_ptr<HandoffTriggerComponent> handoff_trigger_;
  std::vector<BootStage> stages_run_;
};

}  // namespace host
