// The runtime services table: variables go to the environment's variable
// store, ResetSystem to its reset behaviour, time to the virtual clock.
// Virtual address mapping and capsules do not exist here.
#include "host/service_tables.h"
#include "host/service_thunk.h"

namespace host {

namespace {

using thunk::Serve;

// Runtime services stay callable after ExitBootServices; none is allowed
// above TPL_NOTIFY.
template <typename Body>
EFI_STATUS ServeRuntime(const char *service, Body &&body) noexcept {
  // The final false turns off the check for ExitBootServices. The TPL check stays: a call above
  // TPL_NOTIFY is recorded as a fault and returns EFI_UNSUPPORTED without running the body.
  return Serve(service, TPL_NOTIFY, std::forward<Body>(body), false);
}

// The variable services are not reentrant on a real firmware, which admits
// them up to TPL_CALLBACK only.
template <typename Body>
EFI_STATUS ServeVariable(const char *service, Body &&body) noexcept {
  return Serve(service, TPL_CALLBACK, std::forward<Body>(body), false);
}

// The time comes from the virtual clock alone, so it moves only as that clock does and does not
// depend on the host's time.
EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) noexcept {
  return ServeRuntime("GetTime", [&](FirmwareEnvironment &env) {
    if (time == nullptr) return EFI_INVALID_PARAMETER;
    // Midnight, 1 January 2024, plus the virtual time elapsed (within a day
    // is all any test covers; the date does not roll over).
    const uint64_t ns = env.clock().NowNs();
    // Keeps the time of day only. After 3725.5 virtual seconds the result is 01:02:05 with
    // 500,000,000 ns; after 90,000 seconds it is 01:00:00 on the same date.
    const uint64_t seconds = (ns / 1'000'000'000ull) % 86400;
    *time = EFI_TIME{};
    time->Year = 2024;
    time->Month = 1;
    time->Day = 1;
    time->Hour = static_cast<UINT8>(seconds / 3600);
    time->Minute = static_cast<UINT8>(seconds / 60 % 60);
    time->Second = static_cast<UINT8>(seconds % 60);
    time->Nanosecond = static_cast<UINT32>(ns % 1'000'000'000ull);
    time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    // Capabilities are optional for the caller, unlike the time itself.
    if (capabilities != nullptr) {
      capabilities->Resolution = 1;
      capabilities->Accuracy = 0;
      capabilities->SetsToZero = FALSE;
    }
    return EFI_SUCCESS;
  });
}

// Services that do not exist here still go through ServeRuntime, so a call at too high a TPL
// leaves a fault. The status alone cannot tell the two cases apart, as both return
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SetTime(EFI_TIME *) noexcept {
  return ServeRuntime("SetTime", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) noexcept {
  return ServeRuntime("GetWakeupTime", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) noexcept {
  return ServeRuntime("SetWakeupTime", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) noexcept {
  return ServeRuntime("SetVirtualAddressMap", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) noexcept {
  return ServeRuntime("ConvertPointer", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data) noexcept {
  return ServeVariable("GetVariable", [&](FirmwareEnvironment &env) {
    return env.variables().GetVariable(name, guid, attributes, data_size, data);
  });
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) noexcept {
  return ServeVariable("GetNextVariableName", [&](FirmwareEnvironment &env) {
    return env.variables().GetNextVariableName(name_size, name, guid);
  });
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                              VOID *data) noexcept {
  return ServeVariable("SetVariable", [&](FirmwareEnvironment &env) {
    return env.variables().SetVariable(name, guid, attributes, data_size, data);
  });
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *count) noexcept {
  return ServeRuntime("GetNextHighMonotonicCount", [&](FirmwareEnvironment &env) {
    // Checked before the environment is asked for a count, so a call with a null pointer does not
    // reach NextHighMonotonicCount.
    if (count == nullptr) return EFI_INVALID_PARAMETER;
    *count = env.NextHighMonotonicCount();
    return EFI_SUCCESS;
  });
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, VOID *data) noexcept {
  bool ends_application = false;
  ServeRuntime("ResetSystem", [&](FirmwareEnvironment &env) {
    ends_application = env.ResetSystem(type, status, data_size, data);
    return EFI_SUCCESS;
  });
  // A reset never returns to an application: its run ends here.
  if (ends_application) thunk::Env().LeaveImage();
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) noexcept {
  return ServeRuntime("UpdateCapsule", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) noexcept {
  return ServeRuntime("QueryCapsuleCapabilities", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) noexcept {
  return ServeVariable("QueryVariableInfo", [&](FirmwareEnvironment &) { return EFI_UNSUPPORTED; });
}

}  // namespace

// Clears the whole table before filling it, so fields not set here are zero and earlier contents
// are lost. A test that replaces a slot with its own function has to do so after this call.
void FillRuntimeServices(EFI_RUNTIME_SERVICES *t) {
  *t = EFI_RUNTIME_SERVICES{};
  t->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  t->Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  // Covers the full table, the header included, as the UEFI table header defines it.
  t->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  t->GetTime = GetTime;
  t->SetTime = SetTime;
  t->GetWakeupTime = GetWakeupTime;
  t->SetWakeupTime = SetWakeupTime;
  t->SetVirtualAddressMap = SetVirtualAddressMap;
  t->ConvertPointer = ConvertPointer;
  t->GetVariable = GetVariable;
  t->GetNextVariableName = GetNextVariableName;
  t->SetVariable = SetVariable;
  t->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  t->ResetSystem = ResetSystem;
  t->UpdateCapsule = UpdateCapsule;
  t->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  t->QueryVariableInfo = QueryVariableInfo;
}

}  // namespace host
