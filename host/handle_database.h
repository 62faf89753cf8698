// The handle database: handles, the protocol interfaces on them, the open
// records of every interface and the protocol notifications. Its methods
// carry the semantics of the DXE core's protocol services (the boot-service
// thunks call them one to one); they take no locks because everything runs
// on the single boot-services thread, and they never keep a pointer into
// the database across a call out to driver code (Stop, Start, a notify
// function), since that code may change the database.
//
// Handles are opaque: the value is the address of a record that stays
// allocated for the environment's life even after the handle is gone, so a
// stale or invented handle is recognised (EFI_INVALID_PARAMETER) and no
// handle value is ever handed out twice.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "efi/boot_services.h"
#include "efi/protocol/device_path.h"

namespace host {

class FirmwareEnvironment;

// One open of a protocol interface, as OpenProtocolInformation reports it.
struct OpenRecord {
  EFI_HANDLE agent = nullptr;
  EFI_HANDLE controller = nullptr;
  UINT32 attributes = 0;
  UINT32 open_count = 0;
};

// A (protocol, interface) pair of the multiple install and uninstall services.
struct ProtocolPair {
  const EFI_GUID *protocol = nullptr;
  void *interface = nullptr;
};

class HandleDatabase {
 public:
  explicit HandleDatabase(FirmwareEnvironment &env);
  ~HandleDatabase();
  HandleDatabase(const HandleDatabase &) = delete;
  HandleDatabase &operator=(const HandleDatabase &) = delete;

  // ---- Protocol interface services ---------------------------------------
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface,
                                        void *new_interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  // All or nothing; the pairs exclude the terminating null.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, std::span<const ProtocolPair> pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, std::span<const ProtocolPair> pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);

  // ---- Opens ---------------------------------------------------------------
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  // The entry buffer is pool memory that the caller frees. `caller` labels
  // the allocation in the memory records.
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count,
                                     const void *caller = nullptr);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count,
                                const void *caller = nullptr);

  // ---- Searches and notifications -----------------------------------------
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *search_key,
                          UINTN *buffer_size, EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *search_key,
                                UINTN *count, EFI_HANDLE **buffer, const void *caller = nullptr);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                              EFI_HANDLE *device);

  // Drops the protocol notifications that signal `event` (CloseEvent).
  void EventClosed(EFI_EVENT event);

  // ---- Inspection (tests, the tool, the driver model) ---------------------
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;  // creation order
  std::vector<EFI_GUID> Protocols(EFI_HANDLE handle) const;  // installation order
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // The interface, or null when the protocol is absent (or installed with a
  // null interface).
  void *Interface(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<OpenRecord> Opens(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Handles carrying the protocol, in the order the interfaces were installed.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  // Agents holding a BY_DRIVER open of any protocol on the controller, in
  // order of first appearance.
  std::vector<EFI_HANDLE> ManagingAgents(EFI_HANDLE controller) const;
  bool AgentManages(EFI_HANDLE controller, EFI_HANDLE agent) const;
  // Children of the controller: the controller handles of BY_CHILD_CONTROLLER
  // opens of its protocols (by `agent` only, unless agent is null), each once.
  std::vector<EFI_HANDLE> Children(EFI_HANDLE controller, EFI_HANDLE agent) const;
  bool IsRegistration(const void *registration) const;
  size_t live_registrations() const { return registrations_.size(); }

 private:
  struct ProtocolKind;
  struct Entry;
  struct Handle;
  struct Registration;

  Handle *Find(EFI_HANDLE handle) const;
  Entry *FindEntry(Handle *h, const EFI_GUID &protocol) const;
  Entry *FindEntryById(EFI_HANDLE handle, uint64_t id) const;
  ProtocolKind *Kind(const EFI_GUID &protocol);
  ProtocolKind *FindKind(const EFI_GUID &protocol) const;
  Registration *FindRegistration(const void *key) const;

  EFI_STATUS InstallOne(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface);
  // With `taken` null the entry is destroyed and an empty handle removed;
  // otherwise the entry is handed over with its index and the handle stays.
  EFI_STATUS UninstallOne(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface,
                          std::unique_ptr<Entry> *taken, size_t *taken_index);
  // Disconnects the drivers holding the interface BY_DRIVER and drops its
  // informational opens; on failure reconnects and returns EFI_ACCESS_DENIED.
  EFI_STATUS ReleaseUsers(EFI_HANDLE handle, uint64_t entry_id);
  void Notify(EFI_HANDLE handle, Entry *entry);
  // Keep the per-protocol install index and the device-path index in step
  // with an entry that joins or leaves a handle.
  void Indexed(Handle *h, Entry *entry);
  void Unindexed(Entry *entry);
  void RemoveHandleIfEmpty(EFI_HANDLE handle);
  bool DevicePathInstalled(const EFI_DEVICE_PATH_PROTOCOL *path, bool *malformed) const;
  // Handles carrying the protocol, or the next handle of a registration
  // (not consumed).
  EFI_STATUS Collect(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *search_key,
                     std::vector<EFI_HANDLE> *out, Registration **registration);
  void Consume(Registration *registration);

  FirmwareEnvironment &env_;
  std::vector<std::unique_ptr<ProtocolKind>> kinds_;  // never shrinks: ProtocolsPerHandle points into it
  std::map<uint64_t, std::unique_ptr<Handle>> handles_;  // live, by creation number
  uint64_t next_handle_number_ = 1;
  std::vector<std::unique_ptr<Handle>> retired_;      // gone; kept so that no handle value is reused
  std::unordered_map<const void *, Handle *> index_;
  // Installed device paths by a hash of their first instance's bytes as
  // installed; a lookup compares the bytes as they are now.
  std::unordered_multimap<uint64_t, std::pair<Handle *, Entry *>> device_paths_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<std::unique_ptr<Registration>> retired_registrations_;
  uint64_t next_entry_id_ = 1;
  uint64_t next_install_serial_ = 1;
};

}  // namespace host
