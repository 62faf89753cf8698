// EFI_STATUS_CODE_RUNTIME_PROTOCOL: records every ReportStatusCode (type,
// value, instance, caller GUID and any extended data) and answers the
// status the test set (EFI_SUCCESS by default).
#pragma once

#include <cstdint>
#include <vector>

#include "efi/protocol/status_code.h"
#include "host/components/component.h"

namespace host {

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  UINT32 instance = 0;
  bool caller_given = false;
  EFI_GUID caller{};
  bool data_given = false;
  std::vector<uint8_t> data;  // header and payload (HeaderSize + Size bytes)
};

class StatusCodeComponent : public PlatformComponent {
 public:
  StatusCodeComponent();
  ~StatusCodeComponent() override;

  void SetResult(EFI_STATUS status) { result_ = status; }
  const std::vector<StatusCodeReport> &reports() const { return reports_; }

  static StatusCodeComponent *Active() { return active_; }

 protected:
  void OnInstalled() override { active_ = this; }
  void OnUninstalled() override;

 private:
  static EFI_STATUS EFIAPI ReportThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                       const EFI_GUID *caller, EFI_STATUS_CODE_DATA *data) noexcept;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<StatusCodeReport> reports_;
  static inline StatusCodeComponent *active_ = nullptr;
};

}  // namespace host
