// LEGACY_DISK_SERVICE_PROTOCOL: member 0 registers one disk. Each call is
// recorded with copies of the 29-byte disk record, the 18-byte drive
// parameters and the 256-byte name it points to. A pointer that does not
// lie inside a live allocation of the environment's memory is not read;
// the call records that instead.
//
// The three records pass to the service, which owns them from then on:
// ReleaseRecords() frees them (the destructor does too while the
// environment lives), so a leak check after it sees only the driver's own
// memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/components/component.h"
#include "nvmebus/legacy_disk.h"
#include "nvmebus/platform_protocols.h"

namespace host {

struct LegacyDiskRegistration {
  LEGACY_DISK_RECORD *record = nullptr;
  bool record_valid = false;      // the record lay inside a live allocation
  LEGACY_DISK_RECORD disk{};      // its copy
  bool parameters_valid = false;
  LEGACY_DRIVE_PARAMETERS parameters{};
  bool name_valid = false;
  std::array<uint8_t, LEGACY_DISK_NAME_SIZE> name{};
  // The name up to its terminating zero (empty when none within 256 bytes).
  std::string NameString() const;
};

class LegacyDiskServiceComponent : public PlatformComponent {
 public:
  LegacyDiskServiceComponent();
  ~LegacyDiskServiceComponent() override;

  void SetResult(EFI_STATUS status) { result_ = status; }
  const std::vector<LegacyDiskRegistration> &registrations() const { return registrations_; }
  // Frees the records handed over so far (each once).
  void ReleaseRecords();

  static LegacyDiskServiceComponent *Active() { return active_; }

 protected:
  void OnInstalled() override { active_ = this; }
  void OnUninstalled() override;

 private:
  static EFI_STATUS EFIAPI RegisterThunk(LEGACY_DISK_RECORD *record) noexcept;

  LEGACY_DISK_SERVICE_PROTOCOL protocol_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<LegacyDiskRegistration> registrations_;
  std::vector<void *> owned_;  // records to free
  static inline LegacyDiskServiceComponent *active_ = nullptr;
};

}  // namespace host
