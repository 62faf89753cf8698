/*
 * Turns each reported status code into a self-contained record, copying what the pointers refer to
 * because the caller's data may be gone after the call.
 */
#include "host/components/status_code.h"

#include <algorithm>

namespace host {

StatusCodeComponent::StatusCodeComponent() : PlatformComponent(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &protocol_) {
  protocol_.ReportStatusCode = ReportThunk;
}

StatusCodeComponent::~StatusCodeComponent() {
  Retire();
  if (active_ == this) active_ = nullptr;
}

void StatusCodeComponent::OnUninstalled() {
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI StatusCodeComponent::ReportThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                   UINT32 instance, const EFI_GUID *caller,
                                                   EFI_STATUS_CODE_DATA *data) noexcept {
  // The protocol function has no object argument, so the active component takes the report.
  StatusCodeComponent *self = active_;
  if (self == nullptr) return EFI_DEVICE_ERROR;
  StatusCodeReport r;
  r.type = type;
  r.value = value;
  r.instance = instance;
  r.caller_given = caller != nullptr;
  if (caller != nullptr) r.caller = *caller;
  r.data_given = data != nullptr;
  if (data != nullptr) {
    const size_t n = size_t{data->HeaderSize} + data->Size;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    // Copies at least the whole fixed header, even if the sizes claim less: with a 20-byte header,
    // sizes 20 + 8 give 28 bytes and 0 + 0 still give 20.
    r.data.assign(bytes, bytes + std::max(n, sizeof(EFI_STATUS_CODE_DATA)));
  }
  self->reports_.push_back(std::move(r));
  return self->result_;
}

}  // namespace host
