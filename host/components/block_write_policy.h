// BLOCK_WRITE_POLICY_PROTOCOL: asked before every block write. Each check is
// recorded; the answer is the next queued result, else the default result
// (EFI_SUCCESS unless set), so a test can refuse one chosen write.
#pragma once

#include <deque>
#include <vector>

#include "host/components/component.h"
#include "nvmebus/platform_protocols.h"

namespace host {

struct WritePolicyCall {
  BLOCK_WRITE_POLICY_PROTOCOL *self = nullptr;  // the interface pointer passed
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  EFI_LBA lba = 0;
  UINTN buffer_size = 0;
  EFI_STATUS answer = EFI_SUCCESS;
};

class BlockWritePolicyComponent : public PlatformComponent {
 public:
  BlockWritePolicyComponent();
  ~BlockWritePolicyComponent() override;

  void SetDefaultResult(EFI_STATUS status) { default_result_ = status; }
  // Answers for the next checks, one per call, before the default applies.
  void QueueResult(EFI_STATUS status) { queued_.push_back(status); }
  const std::vector<WritePolicyCall> &calls() const { return calls_; }

  BLOCK_WRITE_POLICY_PROTOCOL *protocol() { return &instance_.protocol; }

 private:
  struct Instance {
    BLOCK_WRITE_POLICY_PROTOCOL protocol;
    BlockWritePolicyComponent *self;
  };
  static EFI_STATUS EFIAPI CheckThunk(BLOCK_WRITE_POLICY_PROTOCOL *This, EFI_BLOCK_IO_PROTOCOL *block_io,
                                      EFI_LBA lba, UINTN buffer_size) noexcept;

  Instance instance_{};
  EFI_STATUS default_result_ = EFI_SUCCESS;
  std::deque<EFI_STATUS> queued_;
  std::vector<WritePolicyCall> calls_;
};

}  // namespace host
