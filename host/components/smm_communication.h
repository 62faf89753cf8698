// EFI_SMM_COMMUNICATION_PROTOCOL: stands in for the SMM side. Each
// Communicate call is recorded with a copy of the CommSize bytes of the
// buffer, the header's GUID and message length, and the memory type of the
// allocation the buffer lies in. A buffer that does not lie inside one live
// allocation of the environment's memory is refused (EFI_INVALID_PARAMETER)
// without being read. A test can add a handler that sees (and may change)
// the buffer during the call, as an SMM handler would, and can set a reply
// that each call writes back the way an MM handler returns data: the
// reply's bytes over the start of the message, MessageLength and *CommSize
// turned to the reply's size (cut to the buffer the call was given).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "efi/memory_types.h"
#include "efi/protocol/smm_communication.h"
#include "host/components/component.h"

namespace host {

struct SmmMessage {
  const void *buffer = nullptr;
  bool size_given = false;  // CommSize was not null
  UINTN comm_size = 0;      // CommSize on entry (or header + MessageLength when not given)
  std::vector<uint8_t> bytes;  // the comm_size bytes of the buffer at the call
  EFI_GUID header_guid{};
  UINTN message_length = 0;
  std::optional<EFI_MEMORY_TYPE> memory_type;  // of the allocation holding the buffer
  EFI_STATUS status = EFI_SUCCESS;
  size_t reply_bytes = 0;  // of the reply written back into the buffer
  // The message bytes after the 24-byte header.
  const uint8_t *message() const { return bytes.size() >= EFI_SMM_COMMUNICATE_HEADER_SIZE ? bytes.data() + 24 : nullptr; }
};

class SmmCommunicationComponent : public PlatformComponent {
 public:
  using Handler = std::function<EFI_STATUS(uint8_t *buffer, UINTN size)>;

  SmmCommunicationComponent();
  ~SmmCommunicationComponent() override;

  void SetResult(EFI_STATUS status) { result_ = status; }
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  // Written into the message of every later call (after the handler);
  // empty stops it.
  void SetReply(std::vector<uint8_t> reply) { reply_ = std::move(reply); }
  const std::vector<SmmMessage> &messages() const { return messages_; }

 private:
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunicationComponent *self;
  };
  static EFI_STATUS EFIAPI CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *buffer,
                                            UINTN *comm_size) noexcept;

  Instance instance_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  Handler handler_;
  std::vector<uint8_t> reply_;
  std::vector<SmmMessage> messages_;
};

}  // namespace host
