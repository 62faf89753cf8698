// Shared frame of every service thunk: find the environment, apply the
// firmware's refusals, and keep C++ exceptions inside the host.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "host/environment.h"

namespace host::thunk {

// The environment the tables belong to. A table outliving its environment
// is a test bug that must not pass silently.
inline FirmwareEnvironment &Env() {
  FirmwareEnvironment *env = FirmwareEnvironment::Current();
  if (env == nullptr) {
    std::fputs("firmware service called while no FirmwareEnvironment is alive\n", stderr);
    std::abort();
  }
  return *env;
}

inline void RecordFault(FirmwareEnvironment &env, const char *service, const std::string &what) noexcept {
  try {
    env.faults().Record(service, what);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", service, what.c_str());
  }
}

// Refuses the call (returns false) after ExitBootServices when
// `boot_service`, or above `max_tpl`.
inline bool Admit(FirmwareEnvironment &env, const char *service, EFI_TPL max_tpl, bool boot_service) noexcept {
  if (boot_service && env.boot_services_exited()) {
    RecordFault(env, service, "called after ExitBootServices");
    return false;
  }
  const EFI_TPL tpl = env.events().current_tpl();
  if (tpl > max_tpl) {
    RecordFault(env, service, "called at TPL " + std::to_string(tpl) + ", above " + std::to_string(max_tpl));
    return false;
  }
  return true;
}

template <typename Body>
EFI_STATUS Serve(const char *service, EFI_TPL max_tpl, Body &&body, bool boot_service = true) noexcept {
  FirmwareEnvironment &env = Env();
  if (!Admit(env, service, max_tpl, boot_service)) return EFI_UNSUPPORTED;
  try {
    return body(env);
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (const std::exception &e) {
    RecordFault(env, service, std::string("host exception: ") + e.what());
    return EFI_DEVICE_ERROR;
  } catch (...) {
    RecordFault(env, service, "host exception");
    return EFI_DEVICE_ERROR;
  }
}

// The services that allocate or free memory (and so move the memory map
// key the loader handed in): an ExitBootServices notification may not call
// them, directly or through another service. Refused and recorded there.
template <typename Body>
EFI_STATUS ServeMapChanging(const char *service, EFI_TPL max_tpl, Body &&body) noexcept {
  FirmwareEnvironment &env = Env();
  if (env.RefuseInExitBootServicesNotification(service)) return EFI_UNSUPPORTED;
  return Serve(service, max_tpl, static_cast<Body &&>(body));
}

// For the services without a status.
template <typename Body>
void ServeVoid(const char *service, EFI_TPL max_tpl, Body &&body, bool boot_service = true) noexcept {
  Serve(
      service, max_tpl,
      [&](FirmwareEnvironment &env) {
        body(env);
        return EFI_SUCCESS;
      },
      boot_service);
}

}  // namespace host::thunk
