/*
 * Keeps UEFI variables in a vector and serves them both to host code and through the
 * firmware-style calls. Set, Remove and Find act directly, while GetVariable, SetVariable and
 * GetNextVariableName check their arguments as firmware would and log every call, refused ones
 * included. Vector order is also the enumeration order. Once boot services have ended, variables
 * without runtime access are hidden from the firmware-style calls but stay in the store.
 */
#include "host/variables.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// Reads a zero-terminated UTF-16 name of at most `max_chars` characters.
bool ReadName(const CHAR16 *name, size_t max_chars, std::u16string *out) {
  // The bound is inclusive so that the terminator may follow a name of full length: with max_chars
  // 3, up to four elements are read. On failure `out` is left unchanged.
  for (size_t i = 0; i <= max_chars; ++i) {
    if (name[i] == 0) {
      out->assign(name, i);
      return true;
    }
  }
  return false;
}

}  // namespace

void VariableStore::Set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, const void *data,
                        size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  Set(name, guid, attributes, std::vector<uint8_t>(bytes, bytes + size));
}

void VariableStore::Set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  // An existing variable is replaced in place and keeps its place in the enumeration; a new one
  // goes to the end. Adding may move the vector, so earlier pointers from Find do not survive it.
  if (Variable *v = FindMutable(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  variables_.push_back(Variable{std::u16string(name), guid, attributes, std::move(data)});
}

bool VariableStore::Remove(std::u16string_view name, const EFI_GUID &guid) {
  auto it = std::find_if(variables_.begin(), variables_.end(),
                         [&](const Variable &v) { return v.name == name && v.guid == guid; });
  if (it == variables_.end()) return false;
  // Later variables move down one place, which keeps their order but invalidates pointers to them.
  variables_.erase(it);
  return true;
}

Variable *VariableStore::FindMutable(std::u16string_view name, const EFI_GUID &guid) {
  for (Variable &v : variables_)
    if (v.name == name && v.guid == guid) return &v;
  return nullptr;
}

const Variable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  return const_cast<VariableStore *>(this)->FindMutable(name, guid);
}

void VariableStore::FailGet(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status) {
  // GetVariable uses the first match, so a second failure for the same name and GUID has no
  // effect.
  failures_.push_back(Failure{std::u16string(name), guid, status});
}

bool VariableStore::Visible(const Variable &v) const {
  return !boot_services_ended_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

size_t VariableStore::CountGets(std::u16string_view name, const EFI_GUID &guid) const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const VariableCall &c) {
    // Failed reads count too. Requiring `guid_given` keeps calls with a null GUID from matching
    // through the record's default value.
    return c.service == VariableService::kGet && c.guid_given && c.name == name && c.guid == guid;
  }));
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                      VOID *data) {
  VariableCall call;
  call.service = VariableService::kGet;
  call.name_given = name != nullptr;
  call.guid_given = guid != nullptr;
  if (guid != nullptr) call.guid = *guid;
  call.attributes_given = attributes != nullptr;
  call.size_given = data_size != nullptr;
  if (data_size != nullptr) call.size_in = *data_size;
  call.data_given = data != nullptr;

  // Every exit goes through here. The size is read at this point to log what the caller gets back,
  // and the record is moved away, so it may run only once per call.
  const auto finish = [&](EFI_STATUS status) {
    call.status = status;
    call.size_out = data_size != nullptr ? *data_size : 0;
    calls_.push_back(std::move(call));
    return status;
  };

  if (name == nullptr || guid == nullptr || data_size == nullptr) return finish(EFI_INVALID_PARAMETER);
  if (!ReadName(name, kMaxNameChars, &call.name)) return finish(EFI_INVALID_PARAMETER);

  // Comes before the lookup, so an injected failure also applies to a variable that does not
  // exist.
  for (const Failure &f : failures_)
    if (f.name == call.name && f.guid == *guid) return finish(f.status);

  const Variable *v = Find(call.name, *guid);
  if (v == nullptr || !Visible(*v)) return finish(EFI_NOT_FOUND);
  // A caller offering 4 bytes for an 8-byte variable gets the size 8 back, with its data buffer
  // and attributes untouched, and can retry.
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  // The buffer is large enough, so there must be one (a zero-sized variable
  // needs none).
  if (data == nullptr && !v->data.empty()) return finish(EFI_INVALID_PARAMETER);
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  if (attributes != nullptr) *attributes = v->attributes;
  return finish(EFI_SUCCESS);
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data) {
  VariableCall call;
  call.service = VariableService::kSet;
  call.name_given = name != nullptr;
  call.guid_given = guid != nullptr;
  if (guid != nullptr) call.guid = *guid;
  call.attributes_in = attributes;
  call.size_given = true;
  call.size_in = call.size_out = data_size;
  call.data_given = data != nullptr;

  const auto finish = [&](EFI_STATUS status) {
    call.status = status;
    calls_.push_back(std::move(call));
    return status;
  };

  if (name == nullptr || guid == nullptr) return finish(EFI_INVALID_PARAMETER);
  if (!ReadName(name, kMaxNameChars, &call.name) || call.name.empty()) return finish(EFI_INVALID_PARAMETER);
  if (data_size != 0 && data == nullptr) return finish(EFI_INVALID_PARAMETER);
  if (data_size != 0) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Copied before the attribute checks so that the log shows the data of calls refused by them.
    call.data_in.assign(bytes, bytes + data_size);
  }
  // Runtime access without boot-services access is not a valid combination.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return finish(EFI_INVALID_PARAMETER);
  // Authenticated and hardware-error variables are not offered by this store.
  constexpr UINT32 kUnsupported = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                  EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
  if ((attributes & kUnsupported) != 0) return finish(EFI_UNSUPPORTED);

  Variable *v = FindMutable(call.name, *guid);
  // A hidden variable counts as absent, so deleting it reports EFI_NOT_FOUND.
  if (v != nullptr && !Visible(*v)) v = nullptr;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append is a way of writing and not a property of the variable. Attributes 0x47 are stored and
  // compared as 0x07.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // No remaining attributes means deletion even when data is given; an empty write deletes only if
  // it is not an append.
  if (stored == 0 || (data_size == 0 && !append)) {  // deletion
    if (v == nullptr) return finish(EFI_NOT_FOUND);
    Remove(call.name, *guid);
    return finish(EFI_SUCCESS);
  }
  if (boot_services_ended_ && (stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return finish(EFI_INVALID_PARAMETER);
  // Attributes cannot be changed by writing; the variable must be deleted first.
  if (v != nullptr && v->attributes != stored) return finish(EFI_INVALID_PARAMETER);
  if (v != nullptr && append) {
    v->data.insert(v->data.end(), call.data_in.begin(), call.data_in.end());
    return finish(EFI_SUCCESS);
  }
  // Appending nothing to an absent variable succeeds without creating it.
  if (append && data_size == 0) return finish(EFI_SUCCESS);
  // The data is passed as a copy because `finish` still has to log `call.data_in`.
  Set(call.name, *guid, stored, call.data_in);
  return finish(EFI_SUCCESS);
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  VariableCall call;
  call.service = VariableService::kGetNextName;
  call.name_given = name != nullptr;
  call.guid_given = guid != nullptr;
  if (guid != nullptr) call.guid = *guid;
  call.size_given = name_size != nullptr;
  if (name_size != nullptr) call.size_in = *name_size;

  const auto finish = [&](EFI_STATUS status) {
    call.status = status;
    call.size_out = name_size != nullptr ? *name_size : 0;
    calls_.push_back(std::move(call));
    return status;
  };

  if (name_size == nullptr || name == nullptr || guid == nullptr) return finish(EFI_INVALID_PARAMETER);
  // The current name must be terminated within the buffer the caller gave.
  const size_t max_chars = *name_size / sizeof(CHAR16);
  // ReadName looks at one element more than its limit, hence the minus one. A buffer of 8 bytes
  // holds 4 characters, so only indexes 0 to 3 are read.
  if (max_chars == 0 || !ReadName(name, max_chars - 1, &call.name)) return finish(EFI_INVALID_PARAMETER);

  size_t next = 0;
  // An empty name starts the enumeration. Otherwise the search resumes after the named variable,
  // which must still exist and be visible.
  if (!call.name.empty()) {
    size_t i = 0;
    while (i < variables_.size() && !(variables_[i].name == call.name && variables_[i].guid == *guid)) ++i;
    if (i == variables_.size() || !Visible(variables_[i])) return finish(EFI_INVALID_PARAMETER);
    next = i + 1;
  }
  while (next < variables_.size() && !Visible(variables_[next])) ++next;
  if (next == variables_.size()) return finish(EFI_NOT_FOUND);

  const Variable &v = variables_[next];
  // Counts the terminator and is in bytes: a name of 4 characters needs 10.
  const UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Name and GUID stay unchanged here, so the caller can repeat the call from the same position
  // with a larger buffer.
  if (*name_size < needed) {
    *name_size = needed;
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(name, v.name.data(), v.name.size() * sizeof(CHAR16));
  name[v.name.size()] = 0;
  *guid = v.guid;
  *name_size = needed;
  return finish(EFI_SUCCESS);
}

}  // namespace host
