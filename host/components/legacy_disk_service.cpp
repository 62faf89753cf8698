/*
 * Takes disk records from the driver, copies what is readable and keeps the original buffers until
 * ReleaseRecords frees them. RegisterThunk finds its component through active_ and checks the
 * record first, then the two buffers it points to, each on its own.
 */
#include "host/components/legacy_disk_service.h"

#include <algorithm>
#include <cstring>

#include "host/environment.h"

namespace host {
namespace {

// True when [p, p + n) may be read: inside one live allocation of the
// current environment's memory (any readable pointer when there is none).
bool Readable(const void *p, size_t n) {
  if (p == nullptr) return false;
  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  return env == nullptr || env->memory().FindAllocation(p, n) != nullptr;
}

}  // namespace

std::string LegacyDiskRegistration::NameString() const {
  const auto end = std::find(name.begin(), name.end(), uint8_t{0});
  // The bytes 'A', 'B', 0 give "AB"; a name with no zero byte gives an empty string.
  return end == name.end() ? std::string() : std::string(name.begin(), end);
}

LegacyDiskServiceComponent::LegacyDiskServiceComponent()
    : PlatformComponent(LEGACY_DISK_SERVICE_PROTOCOL_GUID, &protocol_) {
  protocol_.RegisterDisk = RegisterThunk;
}

LegacyDiskServiceComponent::~LegacyDiskServiceComponent() {
  Retire();
  if (active_ == this) active_ = nullptr;
  ReleaseRecords();
}

void LegacyDiskServiceComponent::OnUninstalled() {
  if (active_ == this) active_ = nullptr;
}

void LegacyDiskServiceComponent::ReleaseRecords() {
  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  // With no current environment there is no pool to return the buffers to, so the pointers are
  // only dropped.
  if (env != nullptr)
    for (void *p : owned_) env->memory().FreePool(p);
  owned_.clear();
}

EFI_STATUS EFIAPI LegacyDiskServiceComponent::RegisterThunk(LEGACY_DISK_RECORD *record) noexcept {
  LegacyDiskServiceComponent *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  LegacyDiskRegistration r;
  r.record = record;
  r.record_valid = Readable(record, sizeof(LEGACY_DISK_RECORD));
  if (r.record_valid) {
    std::memcpy(&r.disk, record, sizeof r.disk);
    self->owned_.push_back(record);
    // An unreadable parameter block or name only leaves its valid flag false; the registration
    // itself still counts.
    if (Readable(r.disk.DriveParameters, sizeof(LEGACY_DRIVE_PARAMETERS))) {
      r.parameters_valid = true;
      std::memcpy(&r.parameters, r.disk.DriveParameters, sizeof r.parameters);
      self->owned_.push_back(r.disk.DriveParameters);
    }
    if (Readable(r.disk.Name, LEGACY_DISK_NAME_SIZE)) {
      r.name_valid = true;
      std::memcpy(r.name.data(), r.disk.Name, LEGACY_DISK_NAME_SIZE);
      self->owned_.push_back(r.disk.Name);
    }
  }
  // Unreadable records are listed too, so a test can see the refused call. The configured result_
  // applies only to readable ones.
  self->registrations_.push_back(r);
  return r.record_valid ? self->result_ : EFI_INVALID_PARAMETER;
}

}  // namespace host
