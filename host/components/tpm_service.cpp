#include "host/components/tpm_service.h"

#include <cstring>

namespace host {

TpmServiceComponent::TpmServiceComponent() : PlatformComponent(TPM_SERV_PROTOCOL_GUID, &instance_.protocol) {
  instance_.protocol.Request = RequestThunk;
  instance_.self = this;
}

TpmServiceComponent::~TpmServiceComponent() { Retire(); }

void TpmServiceComponent::WriteOnCall(void *address, std::vector<uint8_t> bytes) {
  writes_.push_back(Write{address, std::move(bytes)});
}

EFI_STATUS EFIAPI TpmServiceComponent::RequestThunk(TPM_SERV_PROTOCOL *This, UINT8 *request, UINTN a2, UINTN a3,
                                                    UINTN a4) noexcept {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TpmServiceComponent *self = reinterpret_cast<Instance *>(This)->self;
  // The request byte usually lives on the driver's stack, outside the
  // arena, so it is read whenever the pointer is not null.
  TpmServCall call{This, request, request != nullptr ? *request : UINT8{0}, a2, a3, a4};
  self->calls_.push_back(call);
  for (const Write &w : self->writes_) std::memcpy(w.address, w.bytes.data(), w.bytes.size());
  if (self->action_) return self->action_(call);
  return self->result_;
}

}  // namespace host
