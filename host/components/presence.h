// Components whose interface nobody calls: only their presence (TCG2, found
// with LocateProtocol as a presence test) or their installation (the
// handoff trigger, whose installation notification starts the SMM handoff)
// matters. The interface is a small block of zeros, so a lookup yields a
// non-null pointer.
#pragma once

#include "efi/protocol/tcg2.h"
#include "host/components/component.h"
#include "nvmebus/platform_protocols.h"

namespace host {

class PresenceComponent : public PlatformComponent {
 public:
  explicit PresenceComponent(const EFI_GUID &guid) : PlatformComponent(guid, opaque_) {}
  ~PresenceComponent() override { Retire(); }

 private:
  alignas(8) uint8_t opaque_[64] = {};
};

class Tcg2Component : public PresenceComponent {
 public:
  Tcg2Component() : PresenceComponent(EFI_TCG2_PROTOCOL_GUID) {}
};

class HandoffTriggerComponent : public PresenceComponent {
 public:
  HandoffTriggerComponent() : PresenceComponent(HANDOFF_TRIGGER_PROTOCOL_GUID) {}
};

}  // namespace host
