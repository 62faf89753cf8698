// Finding protocols: a platform component located once and kept in a
// global, and a protocol looked for on one handle. Every part of the driver
// uses these, so they live here, on top of the boot services alone.
#pragma once

#include "efi/boot_services.h"
#include "nvmebus/globals.h"

// The interface of the first installed Protocol, from LocateProtocol; null
// when none is installed or no boot services are there to ask (whatever the
// firmware left in its output on a failure is not trusted).
inline VOID *NvmeLocateInterface(const EFI_GUID *Protocol) {
  if (gBS == nullptr || gBS->LocateProtocol == nullptr) return nullptr;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(Protocol, nullptr, &Interface))) return nullptr;
  return Interface;
}

// A platform protocol kept in a global cache: *Cache when an earlier call
// found it, otherwise what LocateProtocol finds now, stored in *Cache. Null
// means not found yet; the cache then stays null and the next call looks
// again. Teardown reads the cache itself and never calls this.
template <typename Protocol>
Protocol *NvmeLocateCached(const EFI_GUID *Guid, Protocol **Cache) {
  if (*Cache == nullptr) *Cache = static_cast<Protocol *>(NvmeLocateInterface(Guid));
  return *Cache;
}

// TRUE when Protocol is installed on Handle: OpenProtocol with
// EFI_OPEN_PROTOCOL_TEST_PROTOCOL, which opens nothing. AgentHandle and
// ControllerHandle are those of the open (both may be null). FALSE for a
// null Handle and for any error of the open.
inline BOOLEAN NvmeProtocolOnHandle(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle) {
  if (Handle == nullptr) return FALSE;
  return EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, nullptr, AgentHandle, ControllerHandle,
                                     EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
             ? FALSE
             : TRUE;
}

// The interface of Protocol on Handle, from OpenProtocol with
// EFI_OPEN_PROTOCOL_GET_PROTOCOL for AgentHandle and ControllerHandle; null
// when the protocol is not there (or the open fails for any other reason).
inline VOID *NvmeProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, &Interface, AgentHandle, ControllerHandle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return Interface;
}
