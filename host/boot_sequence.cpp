/*
 * Drives a simulated firmware environment through its boot stages, each a method that records its
 * stage and then signals an event group, installs a component or calls a firmware service. WalkTo
 * chains these methods in boot order and uses the record to skip what already ran. The constructor
 * also installs the reset handler on the environment, which is held by reference and has to
 * outlive this object.
 */
#include "host/boot_sequence.h"

#include <algorithm>

#include "efi/event_groups.h"
#include "host/environment.h"
#include "host/components/reset_notification.h"
#include "nvmebus/platform_protocols.h"

namespace host {

const char *BootStageName(BootStage stage) {
  switch (stage) {
    case BootStage::kEndOfDxe: return "end of DXE";
    case BootStage::kHandoff: return "handoff trigger";
    case BootStage::kReadyToBoot: return "ready to boot";
    case BootStage::kExitBootServices: return "exit boot services";
    case BootStage::kLegacyBoot: return "legacy boot";
    case BootStage::kReset: return "reset";
  }
  return "unknown";
}

// The handler keeps a raw pointer to env, so it must not be called once env is gone.
void InstallPlatformReset(FirmwareEnvironment &env) {
  FirmwareEnvironment *e = &env;
  env.SetResetHandler([e](EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const void *data) {
    // Reset notifications and the reset group belong to boot services:
    // after ExitBootServices the operating system owns the controllers and
    // a reset goes straight to the hardware.
    if (e->boot_services_exited()) return;
    // Without an active component only the event group is signalled; with one, its notifications
    // come first.
    if (ResetNotificationComponent *notify = ResetNotificationComponent::Active())
      notify->Reset(type, status, size, const_cast<void *>(data));
    e->SignalEventGroup(RESET_EVENT_GROUP_GUID);
  });
}

BootSequence::BootSequence(FirmwareEnvironment &env)
    : env_(env), handoff_trigger_(std::make_unique<HandoffTriggerComponent>()) {
  InstallPlatformReset(env);
}

BootSequence::~BootSequence() = default;

// True once a stage was started, even if it failed, because stages are recorded before their work
// is done.
bool BootSequence::HasRun(BootStage stage) const {
  return std::find(stages_run_.begin(), stages_run_.end(), stage) != stages_run_.end();
}

void BootSequence::EndOfDxe() {
  stages_run_.push_back(BootStage::kEndOfDxe);
  env_.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
}

EFI_STATUS BootSequence::InstallHandoffTrigger() {
  stages_run_.push_back(BootStage::kHandoff);
  return handoff_trigger_->Install(env_.BootServices());
}

void BootSequence::ReadyToBoot() {
  stages_run_.push_back(BootStage::kReadyToBoot);
  env_.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
}

// A null image becomes the first loaded one, or stays null when none is loaded. Variables switch
// to their runtime state only on success, so a failed exit leaves them as they were.
EFI_STATUS BootSequence::ExitBootServices(EFI_HANDLE image) {
  stages_run_.push_back(BootStage::kExitBootServices);
  if (image == nullptr) {
    const std::vector<EFI_HANDLE> images = env_.ImageHandles();
    if (!images.empty()) image = images.front();
  }
  const EFI_STATUS status = env_.ExitBootServicesNow(image);
  if (!EFI_ERROR(status)) env_.variables().SetBootServicesEnded(true);
  return status;
}

void BootSequence::LegacyBoot() {
  stages_run_.push_back(BootStage::kLegacyBoot);
  env_.SignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
}

void BootSequence::Reset(EFI_RESET_TYPE type) {
  stages_run_.push_back(BootStage::kReset);
  env_.RuntimeServices()->ResetSystem(type, EFI_SUCCESS, 0, nullptr);
}

// Runs the missing stages up to and including last. After EndOfDxe(), WalkTo(kReadyToBoot) runs
// just the handoff and ready to boot. Legacy boot replaces exit and reset, so the two endings
// never share a walk.
EFI_STATUS BootSequence::WalkTo(BootStage last) {
  std::vector<BootStage> walk = {BootStage::kEndOfDxe, BootStage::kHandoff, BootStage::kReadyToBoot};
  if (last == BootStage::kLegacyBoot) {
    walk.push_back(BootStage::kLegacyBoot);
  } else {
    walk.push_back(BootStage::kExitBootServices);
    walk.push_back(BootStage::kReset);
  }
  EFI_STATUS first_error = EFI_SUCCESS;
  for (BootStage stage : walk) {
    if (!HasRun(stage)) {
      EFI_STATUS status = EFI_SUCCESS;
      switch (stage) {
        case BootStage::kEndOfDxe: EndOfDxe(); break;
        case BootStage::kHandoff: status = InstallHandoffTrigger(); break;
        case BootStage::kReadyToBoot: ReadyToBoot(); break;
        case BootStage::kExitBootServices: status = ExitBootServices(); break;
        case BootStage::kLegacyBoot: LegacyBoot(); break;
        case BootStage::kReset: Reset(); break;
      }
      // A failure doesn't stop the walk; later stages still run and the earliest error is
      // returned.
      if (EFI_ERROR(status) && !EFI_ERROR(first_error)) first_error = status;
    }
    // Tested outside the HasRun check, so the walk also ends at a last stage that was skipped.
    if (stage == last) break;
  }
  return first_error;
}

}  // namespace host
