// PCD_PROTOCOL: the platform's settings by token number. GetBool answers
// the value the test set for the token (FALSE when unset); every other
// member answers zero, null or EFI_UNSUPPORTED. Every call is recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "efi/protocol/pcd.h"
#include "host/components/component.h"

namespace host {

struct PcdCall {
  std::string member;  // "GetBool", "Get32", ...
  UINTN token = 0;
};

class PcdComponent : public PlatformComponent {
 public:
  PcdComponent();
  ~PcdComponent() override;

  void SetBool(UINTN token, bool value) { bools_[token] = value; }
  const std::vector<PcdCall> &calls() const { return calls_; }
  size_t CountGetBool(UINTN token) const;

  PCD_PROTOCOL *protocol() { return &protocol_; }
  static PcdComponent *Active() { return active_; }

 protected:
  void OnInstalled() override { active_ = this; }
  void OnUninstalled() override;

 private:
  friend struct PcdThunks;
  PCD_PROTOCOL protocol_{};
  std::map<UINTN, bool> bools_;
  std::vector<PcdCall> calls_;
  static inline PcdComponent *active_ = nullptr;
};

}  // namespace host
