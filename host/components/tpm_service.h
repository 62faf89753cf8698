// TPM_SERV_PROTOCOL: member 0 records its arguments (the request pointer,
// the request byte it points to, the three further arguments) and answers
// the configured status. A test can make the call write bytes to an
// address, as the platform's TPM support would update its flags structure,
// or run an action of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/components/component.h"
#include "nvmebus/platform_protocols.h"

namespace host {

struct TpmServCall {
  TPM_SERV_PROTOCOL *self = nullptr;
  UINT8 *request = nullptr;
  UINT8 request_value = 0;  // *request, when request is not null
  UINTN argument2 = 0;
  UINTN argument3 = 0;
  UINTN argument4 = 0;
};

class TpmServiceComponent : public PlatformComponent {
 public:
  using Action = std::function<EFI_STATUS(const TpmServCall &)>;

  TpmServiceComponent();
  ~TpmServiceComponent() override;

  void SetResult(EFI_STATUS status) { result_ = status; }
  // On each call, copies `bytes` to `address` (before any action runs).
  void WriteOnCall(void *address, std::vector<uint8_t> bytes);
  void SetAction(Action action) { action_ = std::move(action); }
  const std::vector<TpmServCall> &calls() const { return calls_; }

  TPM_SERV_PROTOCOL *protocol() { return &instance_.protocol; }

 private:
  struct Instance {
    TPM_SERV_PROTOCOL protocol;
    TpmServiceComponent *self;
  };
  struct Write {
    void *address;
    std::vector<uint8_t> bytes;
  };
  static EFI_STATUS EFIAPI RequestThunk(TPM_SERV_PROTOCOL *This, UINT8 *request, UINTN a2, UINTN a3,
                                        UINTN a4) noexcept;

  Instance instance_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<Write> writes_;
  Action action_;
  std::vector<TpmServCall> calls_;
};

}  // namespace host
