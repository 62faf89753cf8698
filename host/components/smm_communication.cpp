#include "host/components/smm_communication.h"

#include <cstring>

#include "host/environment.h"

namespace host {

SmmCommunicationComponent::SmmCommunicationComponent()
    : PlatformComponent(EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &instance_.protocol) {
  instance_.protocol.Communicate = CommunicateThunk;
  instance_.self = this;
}

SmmCommunicationComponent::~SmmCommunicationComponent() { Retire(); }

EFI_STATUS EFIAPI SmmCommunicationComponent::CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                              VOID *buffer, UINTN *comm_size) noexcept {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SmmCommunicationComponent *self = reinterpret_cast<const Instance *>(This)->self;
  SmmMessage m;
  m.buffer = buffer;
  m.size_given = comm_size != nullptr;
  const auto finish = [&](EFI_STATUS status) {
    m.status = status;
    self->messages_.push_back(std::move(m));
    return status;
  };
  if (buffer == nullptr) return finish(EFI_INVALID_PARAMETER);

  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  const Memory *memory = env != nullptr ? &env->memory() : nullptr;
  // The header must be readable before its length can be used.
  if (memory != nullptr && memory->FindAllocation(buffer, EFI_SMM_COMMUNICATE_HEADER_SIZE) == nullptr)
    return finish(EFI_INVALID_PARAMETER);
  const auto *header = static_cast<const EFI_SMM_COMMUNICATE_HEADER *>(buffer);
  if (comm_size != nullptr) {
    m.comm_size = *comm_size;
  } else if (header->MessageLength <= UINTN{1} << 32) {
    m.comm_size = EFI_SMM_COMMUNICATE_HEADER_SIZE + header->MessageLength;
  } else {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (memory != nullptr) {
    const Allocation *a = memory->FindAllocation(buffer, m.comm_size);
    if (a == nullptr) return finish(EFI_INVALID_PARAMETER);
    m.memory_type = a->type;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  m.bytes.assign(bytes, bytes + m.comm_size);
  if (m.comm_size >= EFI_SMM_COMMUNICATE_HEADER_SIZE) {
    std::memcpy(&m.header_guid, bytes, sizeof(EFI_GUID));
    std::memcpy(&m.message_length, bytes + sizeof(EFI_GUID), sizeof(UINTN));
  }
  EFI_STATUS status = self->result_;
  if (self->handler_) {
    const EFI_STATUS handled = self->handler_(static_cast<uint8_t *>(buffer), m.comm_size);
    if (handled != EFI_SUCCESS) status = handled;
  }
  if (!self->reply_.empty() && m.comm_size > EFI_SMM_COMMUNICATE_HEADER_SIZE) {
    const size_t room = m.comm_size - EFI_SMM_COMMUNICATE_HEADER_SIZE;
    m.reply_bytes = self->reply_.size() < room ? self->reply_.size() : room;
    auto *out = static_cast<uint8_t *>(buffer);
    std::memcpy(out + EFI_SMM_COMMUNICATE_HEADER_SIZE, self->reply_.data(), m.reply_bytes);
    const UINTN length = m.reply_bytes;
    std::memcpy(out + sizeof(EFI_GUID), &length, sizeof(length));
    if (comm_size != nullptr) *comm_size = EFI_SMM_COMMUNICATE_HEADER_SIZE + m.reply_bytes;
  }
  return finish(status);
}

}  // namespace host
