/*
 * Answers each write check with the front of a result queue, or with the default once the queue is
 * empty, and records the call with the answer it got.
 */
#include "host/components/block_write_policy.h"

namespace host {

BlockWritePolicyComponent::BlockWritePolicyComponent()
    : PlatformComponent(BLOCK_WRITE_POLICY_PROTOCOL_GUID, &instance_.protocol) {
  instance_.protocol.CheckWrite = CheckThunk;
  instance_.self = this;
}

BlockWritePolicyComponent::~BlockWritePolicyComponent() { Retire(); }

EFI_STATUS EFIAPI BlockWritePolicyComponent::CheckThunk(BLOCK_WRITE_POLICY_PROTOCOL *This,
                                                        EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba,
                                                        UINTN buffer_size) noexcept {
  // Refused before the queue is touched: such a call uses up no result and is not recorded.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast holds only while protocol is the first member of Instance.
  BlockWritePolicyComponent *self = reinterpret_cast<Instance *>(This)->self;
  EFI_STATUS answer = self->default_result_;
  if (!self->queued_.empty()) {
    answer = self->queued_.front();
    self->queued_.pop_front();
  }
  self->calls_.push_back(WritePolicyCall{This, block_io, lba, buffer_size, answer});
  return answer;
}

}  // namespace host
