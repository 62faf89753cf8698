// The variable store behind the runtime services' GetVariable, SetVariable
// and GetNextVariableName. Tests fill it with variables (UTF-16 name, vendor
// GUID, attributes, data); every call the driver makes is recorded with its
// arguments and its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "efi/runtime_services.h"
#include "efi/types.h"

namespace host {

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

enum class VariableService : uint8_t { kGet, kSet, kGetNextName };

struct VariableCall {
  VariableService service = VariableService::kGet;
  bool name_given = false;  // the name pointer was not null
  std::u16string name;      // the name passed in (empty when none or unreadable)
  bool guid_given = false;
  EFI_GUID guid{};
  bool attributes_given = false;  // GetVariable: the Attributes out pointer was not null
  uint32_t attributes_in = 0;     // SetVariable: the attributes passed
  bool size_given = false;        // the size pointer was not null (always true for SetVariable)
  UINTN size_in = 0;              // the size on entry
  UINTN size_out = 0;             // the size on return (what the caller is told)
  bool data_given = false;
  std::vector<uint8_t> data_in;   // SetVariable: the bytes written
  EFI_STATUS status = EFI_SUCCESS;
};

class VariableStore {
 public:
  // Names are limited to this many characters; a longer or unterminated
  // name is refused with EFI_INVALID_PARAMETER.
  static constexpr size_t kMaxNameChars = 1024;

  // Test side: create or replace a variable; remove it; look it up.
  void Set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, const void *data, size_t size);
  void Set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
  bool Remove(std::u16string_view name, const EFI_GUID &guid);
  const Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  const std::vector<Variable> &variables() const { return variables_; }
  void Clear() { variables_.clear(); }

  // Makes GetVariable of this name and GUID answer `status` (for example
  // EFI_DEVICE_ERROR) whatever the store holds, after the argument checks.
  void FailGet(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status);
  void ClearFailures() { failures_.clear(); }

  // After ExitBootServices only variables with EFI_VARIABLE_RUNTIME_ACCESS
  // can be seen.
  void SetBootServicesEnded(bool ended) { boot_services_ended_ = ended; }

  // The runtime services, with their published semantics.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size, VOID *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                         const VOID *data);
  EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);

  const std::vector<VariableCall> &calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // GetVariable calls for this name and GUID.
  size_t CountGets(std::u16string_view name, const EFI_GUID &guid) const;

 private:
  struct Failure {
    std::u16string name;
    EFI_GUID guid;
    EFI_STATUS status;
  };
  Variable *FindMutable(std::u16string_view name, const EFI_GUID &guid);
  bool Visible(const Variable &v) const;

  std::vector<Variable> variables_;  // in creation order (GetNextVariableName walks it)
  std::vector<Failure> failures_;
  std::vector<VariableCall> calls_;
  bool boot_services_ended_ = false;
};

}  // namespace host
