/*
 * Records which handles exist, which protocol interfaces each carries and which agents hold them
 * open, and answers the install, open and locate services from those records. A handle owns its
 * entries, and an entry points at the shared record of its GUID, which lists the carrying handles
 * in installation order; device path entries are also listed by a hash of their first instance.
 * Indexed and Unindexed must bracket every change to an entry's interface or serial, or these
 * lists go stale. Uninstalls and exclusive opens call out to drivers, which may change the
 * database in turn, so code remembers an entry's id across such calls and looks the entry up
 * again. Installs queue on matching registrations and signal their events under a raised TPL, and
 * the locate services hand them out one at a time.
 */
#include "host/handle_database.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "efi/protocol/driver_binding.h"
#include "host/device_path_walk.h"
#include "host/environment.h"

namespace host {

// One record per GUID, made by the first install or registration that names it. Entries and
// registrations point to it, so Notify can compare kinds by pointer, and ProtocolsPerHandle can
// hand out the address of `guid`.
struct HandleDatabase::ProtocolKind {
  EFI_GUID guid;
  // Handles carrying the protocol, by the installation serial of their
  // entry: installation order, which a reinstall moves to the end.
  std::map<uint64_t, Handle *> installs;
};

namespace {

// What makes two opens the same open: OpenProtocol with an agent,
// controller and attributes that are already recorded counts that record
// again (or is refused) instead of adding one, so each key is there once.
struct OpenKey {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  // Must compare the same fields that OpenKeyHash mixes, or equal keys could land in different
  // buckets.
  bool operator==(const OpenKey &) const = default;
};
// Multiplying only the agent makes the hash depend on which handle is agent and which is
// controller. A collision costs time but not correctness, since the map still compares whole keys.
struct OpenKeyHash {
  size_t operator()(const OpenKey &k) const {
    const auto a = reinterpret_cast<uintptr_t>(k.agent);
    const auto c = reinterpret_cast<uintptr_t>(k.controller);
    return std::hash<uintptr_t>()(a * 0x9E3779B97F4A7C15ull ^ (c + k.attributes));
  }
};

}  // namespace

// One protocol interface installed on one handle. The list of opens, its index and the two
// counters describe the same facts and must change together, which is why AddOpen and RemoveOpens
// make all the changes.
struct HandleDatabase::Entry {
  ProtocolKind *kind = nullptr;
  void *interface = nullptr;
  uint64_t id = 0;      // identifies this installation across calls out
  uint64_t serial = 0;  // installation order; a reinstall moves it to the end
  std::vector<OpenRecord> opens;  // in the order they were made
  // Where each open is in `opens`, and how many hold the interface
  // BY_DRIVER and EXCLUSIVE, so that an open need not walk all of them.
  std::unordered_map<OpenKey, size_t, OpenKeyHash> open_index;
  // An open made with BY_DRIVER and EXCLUSIVE together counts in both counters.
  size_t by_driver_opens = 0;
  size_t exclusive_opens = 0;

  // The key must not be in the index yet: a second record under it would take over the index slot
  // and leave the first unreachable through it. OpenProtocol looks the key up before it gets here.
  void AddOpen(const OpenRecord &o) {
    // The size before the push is the position the new record will have.
    open_index[OpenKey{o.agent, o.controller, o.attributes}] = opens.size();
    opens.push_back(o);
    if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) ++by_driver_opens;
    if ((o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) ++exclusive_opens;
  }
  // Removes the opens `drop` accepts, keeping the others in their order.
  // The index follows each record that moves, so nothing is rebuilt (or
  // allocated): a disconnect of many children closes as many opens.
  template <typename Drop>
  size_t RemoveOpens(Drop drop) {
    // Compacts in place, with `kept` as the next slot to fill. With opens A, B, C and A dropped, B
    // moves to slot 0 and C to slot 1, their index values follow, `kept` ends at 2 and the result
    // is 1.
    size_t kept = 0;
    for (size_t i = 0; i < opens.size(); ++i) {
      const OpenRecord o = opens[i];
      const OpenKey key{o.agent, o.controller, o.attributes};
      if (drop(o)) {
        open_index.erase(key);
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) --by_driver_opens;
        if ((o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) --exclusive_opens;
        continue;
      }
      // Until the first drop each record is already in its place, so nothing is written.
      if (kept != i) {
        opens[kept] = o;
        open_index[key] = kept;
      }
      ++kept;
    }
    const size_t removed = opens.size() - kept;
    opens.resize(kept);
    return removed;
  }
  // Stays false for other protocols, a null interface and a malformed path, and tells Unindexed
  // whether there is a listing to remove.
  bool path_indexed = false;  // a device path entry listed under path_hash
  // The hash as it was when listed. Unindexed uses this value rather than hashing again, because
  // the path's memory belongs to the installer and may hold other bytes by then.
  uint64_t path_hash = 0;
};

// The address of this object is the EFI_HANDLE that callers see, so it must not move or be reused
// while anyone may still hold the value.
struct HandleDatabase::Handle {
  uint64_t number = 0;  // creation order
  std::vector<std::unique_ptr<Entry>> entries;  // installation order
};

// The address of this object is the registration key that callers pass back to the locate
// services.
struct HandleDatabase::Registration {
  ProtocolKind *kind = nullptr;
  EFI_EVENT event = nullptr;
  // Names the installation by id instead of by pointer, so that one uninstalled in the meantime is
  // simply not found.
  struct Pending {
    EFI_HANDLE handle;
    uint64_t entry_id;
  };
  std::deque<Pending> pending;  // installs not yet handed out, oldest first
};

namespace {

// FNV-1a, continued from `hash` over `bytes`.
uint64_t HashBytes(uint64_t hash, const uint8_t *bytes, size_t count) {
  // Hashing in pieces gives the same result as hashing all the bytes at once, which lets
  // LocateDevicePath extend a prefix hash node by node.
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}
// Also the hash of zero bytes, and so of the empty prefix.
constexpr uint64_t kHashStart = 0xcbf29ce484222325ull;

// Opens that do not stand in the way of an uninstall: ReleaseUsers drops them. BY_DRIVER,
// BY_CHILD_CONTROLLER and EXCLUSIVE are left out because they do.
constexpr UINT32 kInformationalOpens =
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// Raises to TPL_NOTIFY (never lowers) for the span of a database change, as
// the core's protocol lock does; notifications signalled inside run when the
// previous level is restored.
class ProtocolLock {
 public:
  explicit ProtocolLock(EventService &events) : events_(events) {
    // A caller at TPL_CALLBACK goes up to TPL_NOTIFY, while one at TPL_HIGH_LEVEL stays there.
    old_ = events_.RaiseTpl(std::max(events_.current_tpl(), TPL_NOTIFY));
  }
  // Queued notify functions may run right here and call back into the database, so the change must
  // be complete before the lock goes out of scope. If the caller's own TPL is too high for them,
  // they stay queued.
  ~ProtocolLock() { events_.RestoreTpl(old_); }
  ProtocolLock(const ProtocolLock &) = delete;
  ProtocolLock &operator=(const ProtocolLock &) = delete;

 private:
  EventService &events_;
  EFI_TPL old_;
};

}  // namespace

HandleDatabase::HandleDatabase(FirmwareEnvironment &env) : env_(env) {}

// Defined here because destroying the owned handles, entries, kinds and registrations needs their
// complete types.
HandleDatabase::~HandleDatabase() = default;

// ---- Lookup --------------------------------------------------------------

HandleDatabase::Handle *HandleDatabase::Find(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  // The value is compared as a key and not dereferenced, so a stale or arbitrary pointer is just
  // not found.
  auto it = index_.find(handle);
  return it == index_.end() ? nullptr : it->second;
}

// Accepts a null handle, so that callers can pass the result of Find straight in. There is at most
// one match, since InstallOne refuses a protocol the handle already carries.
HandleDatabase::Entry *HandleDatabase::FindEntry(Handle *h, const EFI_GUID &protocol) const {
  if (h == nullptr) return nullptr;
  for (auto &e : h->entries)
    if (e->kind->guid == protocol) return e.get();
  return nullptr;
}

// The way back to an entry after calling out to drivers, when an Entry pointer may dangle. Ids are
// handed out from a counter, so the same protocol uninstalled and installed anew has a different
// id and is not mistaken for the old installation.
HandleDatabase::Entry *HandleDatabase::FindEntryById(EFI_HANDLE handle, uint64_t id) const {
  Handle *h = Find(handle);
  if (h == nullptr) return nullptr;
  for (auto &e : h->entries)
    if (e->id == id) return e.get();
  return nullptr;
}

HandleDatabase::ProtocolKind *HandleDatabase::FindKind(const EFI_GUID &protocol) const {
  for (auto &k : kinds_)
    if (k->guid == protocol) return k.get();
  return nullptr;
}

// Finds the record for the GUID or creates it. The records are held by unique_ptr, so the returned
// pointer stays good when the list grows.
HandleDatabase::ProtocolKind *HandleDatabase::Kind(const EFI_GUID &protocol) {
  if (ProtocolKind *k = FindKind(protocol)) return k;
  auto kind = std::make_unique<ProtocolKind>();
  kind->guid = protocol;
  kinds_.push_back(std::move(kind));
  return kinds_.back().get();
}

// Compares addresses without dereferencing the key. Registrations retired by EventClosed are not
// searched, so their keys stop working.
HandleDatabase::Registration *HandleDatabase::FindRegistration(const void *key) const {
  if (key == nullptr) return nullptr;
  for (auto &r : registrations_)
    if (r.get() == key) return r.get();
  return nullptr;
}

bool HandleDatabase::IsHandle(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

bool HandleDatabase::IsRegistration(const void *registration) const {
  return FindRegistration(registration) != nullptr;
}

// ---- Install and uninstall -----------------------------------------------

void HandleDatabase::Indexed(Handle *h, Entry *entry) {
  // The entry needs its final kind, interface and serial by now, since they decide where it is
  // listed.
  entry->kind->installs[entry->serial] = h;
  entry->path_indexed = false;
  if (!(entry->kind->guid == EFI_DEVICE_PATH_PROTOCOL_GUID) || entry->interface == nullptr) return;
  std::optional<size_t> bytes = DevicePathInstanceBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(entry->interface));
  if (!bytes) return;  // malformed: matches nothing, as a walk over it would
  // Covers the first instance only, because that is what LocateDevicePath matches on;
  // DevicePathInstalled compares the rest itself.
  entry->path_hash = HashBytes(kHashStart, static_cast<const uint8_t *>(entry->interface), *bytes);
  entry->path_indexed = true;
  // Several entries may share a hash, through a collision or because InstallProtocolInterface does
  // not check whether a path is already installed, so readers must compare the bytes.
  device_paths_.emplace(entry->path_hash, std::make_pair(h, entry));
}

// Call this before changing the serial or interface or freeing the entry: the serial is the key to
// erase, and the device path list holds a raw pointer to the entry.
void HandleDatabase::Unindexed(Entry *entry) {
  entry->kind->installs.erase(entry->serial);
  if (!entry->path_indexed) return;
  // The hash only narrows the search; the entry's own address picks its listing among those that
  // share it.
  auto [first, last] = device_paths_.equal_range(entry->path_hash);
  for (auto it = first; it != last; ++it) {
    if (it->second.second == entry) {
      device_paths_.erase(it);
      break;
    }
  }
  entry->path_indexed = false;
}

// Queues the installation on every registration for the same protocol and signals its event.
// Callers hold ProtocolLock, so notify functions at TPL_NOTIFY or below cannot run, and change
// registrations_, in the middle of this loop.
void HandleDatabase::Notify(EFI_HANDLE handle, Entry *entry) {
  for (auto &r : registrations_) {
    if (r->kind != entry->kind) continue;
    // Queued before the signal, so that the notify function finds the handle waiting when it runs.
    r->pending.push_back({handle, entry->id});
    env_.events().Signal(r->event);
  }
}

// Adds one interface to a handle, or to a new handle when `*handle` is null, and then writes that
// handle back. Every refusal comes before the first change, so a failed call leaves nothing to
// undo. A null interface is accepted. Callers must hold ProtocolLock for the sake of Notify.
EFI_STATUS HandleDatabase::InstallOne(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = Find(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (FindEntry(h, *protocol) != nullptr) return EFI_INVALID_PARAMETER;  // already on this handle
  }
  auto entry = std::make_unique<Entry>();
  entry->kind = Kind(*protocol);
  entry->interface = interface;
  entry->id = next_entry_id_++;
  entry->serial = next_install_serial_++;
  if (h == nullptr) {
    auto fresh = std::make_unique<Handle>();
    fresh->number = next_handle_number_++;
    h = fresh.get();
    handles_.emplace(h->number, std::move(fresh));
    index_[h] = h;
    *handle = h;
  }
  // Stays valid after the move below, since only ownership passes to the handle's list.
  Entry *raw = entry.get();
  h->entries.push_back(std::move(entry));
  // Listed before anyone is notified, so that a notify function that searches by protocol finds
  // the new interface.
  Indexed(h, raw);
  Notify(*handle, raw);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Held until after `*handle` has been written, so notify functions released by the unlock see
  // the finished installation.
  ProtocolLock lock(env_.events());
  return InstallOne(handle, protocol, interface);
}

// Does nothing for an unknown handle or one that still carries an interface, so callers may use it
// after any removal.
void HandleDatabase::RemoveHandleIfEmpty(EFI_HANDLE handle) {
  Handle *h = Find(handle);
  if (h == nullptr || !h->entries.empty()) return;
  index_.erase(h);
  auto it = handles_.find(h->number);
  // Kept instead of freed, so that a later handle cannot get the same address and make an old
  // EFI_HANDLE value valid again.
  retired_.push_back(std::move(it->second));
  handles_.erase(it);
  // Nothing may keep referring to the handle: opens naming it as agent or
  // controller on other handles stay (the core leaves them too), but no
  // pending notification hands it out any more.
  for (auto &r : registrations_)
    r->pending.erase(std::remove_if(r->pending.begin(), r->pending.end(),
                                    [handle](const Registration::Pending &p) { return p.handle == handle; }),
                     r->pending.end());
}

// Clears the way for removing or replacing an interface. Each pass disconnects one agent that
// holds it BY_DRIVER; then the informational opens are dropped, and whatever remains blocks the
// caller. With A BY_DRIVER, B GET_PROTOCOL and C EXCLUSIVE, A is disconnected, B is dropped and C
// remains, so drivers are reconnected and the result is EFI_ACCESS_DENIED. EFI_NOT_FOUND means
// that the installation vanished on the way.
EFI_STATUS HandleDatabase::ReleaseUsers(EFI_HANDLE handle, uint64_t entry_id) {
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    Entry *e = FindEntryById(handle, entry_id);
    if (e == nullptr) return EFI_NOT_FOUND;  // a Stop took the interface away itself
    auto by_driver = std::find_if(e->opens.begin(), e->opens.end(), [](const OpenRecord &o) {
      return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    });
    if (by_driver == e->opens.end()) break;
    // Copied out because the disconnect may change the list of opens and invalidate the iterator.
    const EFI_HANDLE agent = by_driver->agent;
    status = env_.driver_model().DisconnectController(handle, agent, nullptr);
    if (EFI_ERROR(status)) break;
    e = FindEntryById(handle, entry_id);
    if (e == nullptr) return EFI_NOT_FOUND;
    const bool still_open = std::any_of(e->opens.begin(), e->opens.end(), [agent](const OpenRecord &o) {
      return o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    });
    if (still_open) {
      // The core would ask again forever; a driver whose Stop succeeds but
      // keeps its open is refused instead.
      env_.faults().Record("UninstallProtocolInterface",
                           "a driver's Stop returned success but kept its BY_DRIVER open");
      status = EFI_ACCESS_DENIED;
      break;
    }
  }
  // Looked up again because the loop may have ended on a failed disconnect, which can still have
  // run driver code.
  Entry *e = FindEntryById(handle, entry_id);
  if (e == nullptr) return EFI_NOT_FOUND;
  // When a driver refused to let go, the interface stays and its informational opens stay recorded
  // too.
  if (!EFI_ERROR(status)) {
    e->RemoveOpens([](const OpenRecord &o) { return (o.attributes & kInformationalOpens) != 0; });
  }
  // Some drivers may already have been disconnected before the refusal, so they get a chance to
  // bind again. The outcome of that does not change the answer.
  if (EFI_ERROR(status) || !e->opens.empty()) {
    env_.driver_model().ConnectController(handle, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Removes one interface after its users have let go. With `taken` null the entry is freed and a
// handle left empty goes with it. Otherwise the entry and its position pass to the caller, who
// must also give `taken_index`, and the handle is kept even when empty so that the entry can be
// put back.
EFI_STATUS HandleDatabase::UninstallOne(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface,
                                        std::unique_ptr<Entry> *taken, size_t *taken_index) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Entry *e = FindEntry(h, *protocol);
  // The interface pointer must match as well as the GUID.
  if (e == nullptr || e->interface != interface) return EFI_NOT_FOUND;
  const uint64_t id = e->id;
  EFI_STATUS status = ReleaseUsers(handle, id);
  if (EFI_ERROR(status)) return status;
  // Drivers may have run inside ReleaseUsers, so both the handle and the entry's position are
  // looked up afresh.
  h = Find(handle);
  if (h == nullptr) return EFI_NOT_FOUND;
  auto it = std::find_if(h->entries.begin(), h->entries.end(), [id](const auto &p) { return p->id == id; });
  if (it == h->entries.end()) return EFI_NOT_FOUND;
  // Must come first, while the entry still exists and has the serial and hash it was listed under.
  Unindexed(it->get());
  // The position is taken before the erase, which would invalidate the iterator.
  if (taken != nullptr) {
    *taken = std::move(*it);
    *taken_index = static_cast<size_t>(it - h->entries.begin());
    h->entries.erase(it);
  } else {
    h->entries.erase(it);
    RemoveHandleIfEmpty(handle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                      void *interface) {
  return UninstallOne(handle, protocol, interface, nullptr, nullptr);
}

// Swaps the interface in place once the users of the old one have let go, under the same
// conditions as an uninstall. The entry keeps its id and its position on the handle but gets a new
// serial, so searches by protocol now list it last.
EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                      void *old_interface, void *new_interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Entry *e = FindEntry(h, *protocol);
  if (e == nullptr || e->interface != old_interface) return EFI_NOT_FOUND;
  const uint64_t id = e->id;
  EFI_STATUS status = ReleaseUsers(handle, id);
  if (EFI_ERROR(status)) return status;
  e = FindEntryById(handle, id);
  if (e == nullptr) return EFI_NOT_FOUND;
  {
    // The inner scope ends the lock before drivers are connected, so at a low enough caller TPL
    // the notify functions run ahead of the reconnect.
    ProtocolLock lock(env_.events());
    // Taken off the lists under the old serial and path hash, then listed again under the new
    // ones. Changing the entry first would leave the old listing behind.
    Unindexed(e);
    e->interface = new_interface;
    e->serial = next_install_serial_++;
    Indexed(Find(handle), e);
    Notify(handle, e);
  }
  // Drivers that were disconnected from the old interface get the new one.
  env_.driver_model().ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Tells whether some handle already carries exactly this path, all instances included. A path that
// cannot be measured returns false with `*malformed` set, so callers must look at both.
bool HandleDatabase::DevicePathInstalled(const EFI_DEVICE_PATH_PROTOCOL *path, bool *malformed) const {
  *malformed = false;
  std::optional<size_t> size = DevicePathTotalBytes(path);
  if (!size) {
    *malformed = true;
    return false;
  }
  // Equal paths have equal first instances, so only the paths listed under
  // the hash of this one's first instance can be equal to it.
  std::optional<size_t> instance = DevicePathInstanceBytes(path);
  if (!instance) return false;
  const uint64_t hash = HashBytes(kHashStart, reinterpret_cast<const uint8_t *>(path), *instance);
  auto [first, last] = device_paths_.equal_range(hash);
  // Neither the hash nor an equal first instance proves that the paths are equal, so total size
  // and bytes decide. A listed path that can no longer be measured gives an empty size, which does
  // not equal `size`.
  for (auto it = first; it != last; ++it) {
    const auto *other = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(it->second.second->interface);
    std::optional<size_t> other_size = DevicePathTotalBytes(other);
    if (other_size == size && std::memcmp(other, path, *size) == 0) return true;
  }
  return false;
}

// Installs all pairs or none. The lock spans the whole list, so notify functions up to TPL_NOTIFY
// do not see a handle with only some of its protocols. An empty list succeeds and changes nothing.
EFI_STATUS HandleDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE *handle,
                                                             std::span<const ProtocolPair> pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolLock lock(env_.events());
  const EFI_HANDLE old_handle = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (const ProtocolPair &pair : pairs) {
    if (pair.protocol != nullptr && *pair.protocol == EFI_DEVICE_PATH_PROTOCOL_GUID && pair.interface != nullptr) {
      // A device path names one device: one per handle, and never the same
      // path on two handles.
      bool malformed = false;
      if (DevicePathInstalled(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pair.interface), &malformed)) {
        status = EFI_ALREADY_STARTED;
        break;
      }
      // Stricter than InstallProtocolInterface, which accepts a malformed path and merely leaves
      // it out of the path index.
      if (malformed) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
    }
    status = InstallOne(handle, pair.protocol, pair.interface);
    if (EFI_ERROR(status)) break;
    // Counts successes only, so that on failure it marks exactly the pairs to take off again.
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undone last to first: if the third pair fails, `installed` is 2 and pairs 1 and 0 are
    // removed. A handle created by this call disappears with its last interface, together with its
    // pending notifications.
    for (size_t i = installed; i-- > 0;) UninstallOne(*handle, pairs[i].protocol, pairs[i].interface, nullptr, nullptr);
    *handle = old_handle;
  }
  return status;
}

// Removes all pairs or puts back those already removed. Drivers can refuse even after the check
// below has passed, so the restore is needed; any such refusal is reported as
// EFI_INVALID_PARAMETER.
EFI_STATUS HandleDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                               std::span<const ProtocolPair> pairs) {
  if (Find(handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Every pair must be on the handle before anything is removed.
  for (const ProtocolPair &pair : pairs) {
    if (pair.protocol == nullptr) return EFI_INVALID_PARAMETER;
    Entry *e = FindEntry(Find(handle), *pair.protocol);
    if (e == nullptr || e->interface != pair.interface) return EFI_INVALID_PARAMETER;
  }
  // The handle stays while pairs are taken off, so that a failure can put
  // them back where they were, with their identity (pending notifications
  // stay valid).
  std::vector<std::pair<std::unique_ptr<Entry>, size_t>> taken;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolPair &pair : pairs) {
    std::unique_ptr<Entry> entry;
    size_t index = 0;
    // Passing `entry` keeps ownership here and stops the handle from being removed when its last
    // interface comes off.
    status = UninstallOne(handle, pair.protocol, pair.interface, &entry, &index);
    if (EFI_ERROR(status)) break;
    taken.emplace_back(std::move(entry), index);
  }
  if (EFI_ERROR(status)) {
    if (Handle *h = Find(handle)) {
      // Put back in reverse, since each position was recorded after the earlier removals. From A,
      // B, C, taking A and then B records 0 and 0; inserting B at 0 gives B, C, and A at 0
      // restores A, B, C.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        // Clamped because drivers may have removed other interfaces from the handle meanwhile,
        // leaving the list shorter than the recorded position.
        const size_t at = std::min(it->second, h->entries.size());
        // The serial is unchanged, so the entry also regains its old place in searches by
        // protocol. Nothing is notified, as this is not a new installation.
        Indexed(h, it->first.get());
        h->entries.insert(h->entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(it->first));
      }
    }
    RemoveHandleIfEmpty(handle);
    return EFI_INVALID_PARAMETER;
  }
  // Each removal left the handle alone, so an empty one has to be dropped here.
  RemoveHandleIfEmpty(handle);
  return EFI_SUCCESS;
}

// An interface fetched this way does not show up in OpenProtocolInformation and cannot hold up an
// uninstall.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  // No agent: nothing is recorded.
  return OpenProtocol(handle, protocol, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// ---- Opens ----------------------------------------------------------------

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test neither needs nor touches `interface`. Any other open clears it first, so that most
  // refusals below leave the caller with null.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  if (Find(handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Compares the whole value, so flags cannot be combined freely: BY_DRIVER with EXCLUSIVE is the
  // one accepted pair.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A controller cannot be recorded as its own child.
      if (!IsHandle(agent) || !IsHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // The controller is not checked here and may be null.
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  Entry *e = FindEntry(Find(handle), *protocol);
  if (e == nullptr) return EFI_UNSUPPORTED;
  // Kept to find this same installation again after drivers have been disconnected below.
  const uint64_t id = e->id;

  // The same open again: a BY_DRIVER one is already started, any other
  // that is not EXCLUSIVE is counted once more.
  auto same = e->open_index.find(OpenKey{agent, controller, attributes});
  if (same != e->open_index.end()) {
    OpenRecord &o = e->opens[same->second];
    if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      // The caller gets the interface along with the error, as it already has this open.
      if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = e->interface;
      return EFI_ALREADY_STARTED;
    }
    // A repeated EXCLUSIVE open is not counted; it goes on to the conflict check, which refuses it
    // because its own earlier record holds the interface.
    if ((o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) == 0) {
      // Two equal GET_PROTOCOL opens by one agent make a single record with a count of 2.
      ++o.open_count;
      if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = e->interface;
      return EFI_SUCCESS;
    }
  }
  bool by_driver = e->by_driver_opens != 0;
  const bool exclusive = e->exclusive_opens != 0;

  // Only BY_DRIVER and EXCLUSIVE opens conflict with existing ones. The other kinds take the
  // default case, even while the interface is held exclusively.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      if (exclusive || by_driver) return EFI_ACCESS_DENIED;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (exclusive) return EFI_ACCESS_DENIED;
      // Take the interface away from every driver that holds it BY_DRIVER.
      while (by_driver) {
        auto it = std::find_if(e->opens.begin(), e->opens.end(), [](const OpenRecord &o) {
          return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        });
        if (it == e->opens.end()) break;
        // Copied because the disconnect may remove the record that the iterator points to.
        const EFI_HANDLE holder = it->agent;
        EFI_STATUS status = env_.driver_model().DisconnectController(handle, holder, nullptr);
        if (EFI_ERROR(status)) return EFI_ACCESS_DENIED;
        // The old pointer must not be used after the disconnect, which may have freed the entry.
        e = FindEntryById(handle, id);
        if (e == nullptr) return EFI_UNSUPPORTED;  // a Stop uninstalled the interface
        // A driver that reports success but keeps its open would be found again on every pass, so
        // it ends the loop with a refusal.
        const bool kept = std::any_of(e->opens.begin(), e->opens.end(), [holder](const OpenRecord &o) {
          return o.agent == holder && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        });
        if (kept) {
          env_.faults().Record("OpenProtocol", "a driver's Stop returned success but kept its BY_DRIVER open");
          return EFI_ACCESS_DENIED;
        }
        by_driver = e->by_driver_opens != 0;
      }
      break;
    default:
      break;
  }

  if (agent != nullptr) e->AddOpen(OpenRecord{agent, controller, attributes, 1});
  // Read from the entry as it is now, since `e` may have been looked up again above.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = e->interface;
  return EFI_SUCCESS;
}

// Closes everything the agent opened for this controller, whatever the attributes and however high
// the open count, so one close undoes repeated opens. A null controller matches only opens
// recorded with a null controller.
EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
  if (Find(handle) == nullptr) return EFI_INVALID_PARAMETER;
  if (Find(agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && Find(controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Entry *e = FindEntry(Find(handle), *protocol);
  if (e == nullptr) return EFI_NOT_FOUND;
  const size_t removed =
      e->RemoveOpens([&](const OpenRecord &o) { return o.agent == agent && o.controller == controller; });
  return removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Returns a copy in pool memory that the caller frees; later opens and closes do not show in it.
EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count,
                                                   const void *caller) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *entries = nullptr;
  *count = 0;
  if (Find(handle) == nullptr) return EFI_INVALID_PARAMETER;
  Entry *e = FindEntry(Find(handle), *protocol);
  if (e == nullptr) return EFI_NOT_FOUND;
  // At least one entry's worth, so that an empty answer is still a buffer
  // the caller frees.
  const size_t n = e->opens.size();
  void *buffer = nullptr;
  EFI_STATUS status = env_.memory().AllocatePool(
      EfiBootServicesData, std::max<size_t>(n, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer, caller);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  for (size_t i = 0; i < n; ++i) {
    out[i].AgentHandle = e->opens[i].agent;
    out[i].ControllerHandle = e->opens[i].controller;
    out[i].Attributes = e->opens[i].attributes;
    out[i].OpenCount = e->opens[i].open_count;
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

// The caller frees the array but not the GUIDs, which live in the database's own kind records.
EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count,
                                              const void *caller) {
  Handle *h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (protocols == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *protocols = nullptr;
  *count = 0;
  // A handle can be empty for a while when UninstallMultipleProtocolInterfaces has taken its
  // interfaces off but not yet finished.
  if (h->entries.empty()) return EFI_INVALID_PARAMETER;
  void *buffer = nullptr;
  EFI_STATUS status =
      env_.memory().AllocatePool(EfiBootServicesData, h->entries.size() * sizeof(EFI_GUID *), &buffer, caller);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto **out = static_cast<EFI_GUID **>(buffer);
  for (size_t i = 0; i < h->entries.size(); ++i) out[i] = &h->entries[i]->kind->guid;
  *protocols = out;
  *count = h->entries.size();
  return EFI_SUCCESS;
}

// ---- Notifications and searches -------------------------------------------

EFI_STATUS HandleDatabase::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (!env_.events().IsEvent(event)) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>();
  // Creates the record if needed, so a protocol can be watched before anything installs it.
  // Interfaces that are already installed are not queued; the registration starts empty.
  r->kind = Kind(*protocol);
  r->event = event;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

// Stops Notify from signalling a closed event. One event may serve several registrations, so the
// whole list is searched.
void HandleDatabase::EventClosed(EFI_EVENT event) {
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if ((*it)->event == event) {
      (*it)->pending.clear();
      // Kept instead of freed, so that a new registration cannot get the same address and answer
      // to the old key.
      retired_registrations_.push_back(std::move(*it));
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
}

// The search shared by the locate services. It leaves the notification it reports in the queue and
// sets `*registration`, so that the caller can pass that to Consume once the handle has really
// been delivered. No match gives EFI_NOT_FOUND.
EFI_STATUS HandleDatabase::Collect(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *search_key,
                                   std::vector<EFI_HANDLE> *out, Registration **registration) {
  *registration = nullptr;
  switch (type) {
    case AllHandles:
      for (const auto &[number, h] : handles_) out->push_back(h.get());
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      *out = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      Registration *r = FindRegistration(search_key);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      // Skip installs that are gone again (uninstalled, or the interface
      // was replaced by a later reinstall that is queued itself).
      while (!r->pending.empty()) {
        const auto &p = r->pending.front();
        Entry *e = FindEntryById(p.handle, p.entry_id);
        if (e != nullptr) break;
        r->pending.pop_front();
      }
      // At most one handle per call, the oldest still installed; callers repeat the search to
      // drain the queue.
      if (!r->pending.empty()) out->push_back(r->pending.front().handle);
      *registration = r;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Removes the notification that Collect just reported, so nothing may alter the queue between the
// two calls. The other search types leave the registration null, which makes this a no-op.
void HandleDatabase::Consume(Registration *registration) {
  if (registration != nullptr && !registration->pending.empty()) registration->pending.pop_front();
}

// Callers can ask for the size first with `*buffer_size` 0 and a null buffer. With three handles
// of 8 bytes, a size of 16 gets EFI_BUFFER_TOO_SMALL and 24 back, and a second call with 24
// succeeds.
EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *search_key,
                                        UINTN *buffer_size, EFI_HANDLE *buffer) {
  if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  if (*buffer_size > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  EFI_STATUS status = Collect(type, protocol, search_key, &found, &registration);
  if (status == EFI_INVALID_PARAMETER) return status;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Nothing found is reported with a size of 0, whereas invalid parameters leave the caller's size
  // as it was.
  if (EFI_ERROR(status)) {
    *buffer_size = 0;
    return status;
  }
  if (*buffer_size < needed) {
    // Nothing is handed out, so a registration keeps its next handle.
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(found.begin(), found.end(), buffer);
  *buffer_size = needed;
  Consume(registration);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                              void *search_key, UINTN *count, EFI_HANDLE **buffer,
                                              const void *caller) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  EFI_STATUS status = Collect(type, protocol, search_key, &found, &registration);
  if (EFI_ERROR(status)) return status == EFI_INVALID_PARAMETER ? status : EFI_NOT_FOUND;
  void *pool = nullptr;
  status = env_.memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool, caller);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_HANDLE *>(pool);
  std::copy(found.begin(), found.end(), out);
  *buffer = out;
  *count = found.size();
  // Only after the allocation has succeeded, so that running out of memory does not lose a
  // notification.
  Consume(registration);
  return EFI_SUCCESS;
}

// Without a registration this returns the interface from the handle that got the protocol
// earliest. With one, it takes the next pending installation off the queue.
EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration == nullptr) {
    std::vector<EFI_HANDLE> with = HandlesWith(*protocol);
    if (with.empty()) return EFI_NOT_FOUND;
    *interface = FindEntry(Find(with.front()), *protocol)->interface;
    return EFI_SUCCESS;
  }
  Registration *r = FindRegistration(registration);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  // A key registered for another protocol finds nothing, and its queue is left alone.
  if (!(r->kind->guid == *protocol)) return EFI_NOT_FOUND;
  std::vector<EFI_HANDLE> next;
  Registration *used = nullptr;
  // On success Collect has dropped dead notifications from the front, so the front one is sure to
  // resolve to an entry in the next statement.
  if (EFI_ERROR(Collect(ByRegisterNotify, protocol, r, &next, &used))) return EFI_NOT_FOUND;
  *interface = FindEntryById(r->pending.front().handle, r->pending.front().entry_id)->interface;
  Consume(used);
  return EFI_SUCCESS;
}

// Finds the handle whose path matches the longest leading part of `*device_path` and that also
// carries `protocol`. On success `*device_path` moves past the matched nodes, to the part the
// caller still has to interpret; on failure neither output is written.
EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                            EFI_HANDLE *device) {
  if (protocol == nullptr || device_path == nullptr || *device_path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *source = *device_path;
  std::optional<size_t> source_size = DevicePathInstanceBytes(source);
  if (!source_size) return EFI_INVALID_PARAMETER;
  // A handle matches when its path's first instance is a whole-node prefix
  // of the source's first instance (the empty prefix included). Each prefix
  // is looked up by its hash, from the longest down; the first length with
  // a match among the handles carrying the protocol wins, and of those the
  // one that got the protocol first.
  const auto *bytes = reinterpret_cast<const uint8_t *>(source);
  std::vector<std::pair<size_t, uint64_t>> prefixes;  // (length, hash)
  uint64_t hash = kHashStart;
  size_t offset = 0;
  // The empty prefix goes in first and is therefore tried last. Nodes of 12 and 6 bytes give the
  // lengths 0, 12 and 18, which are tried as 18, 12, 0.
  prefixes.emplace_back(0, hash);
  while (offset < *source_size) {
    const size_t length = DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset));
    // Continues the running hash, so each longer prefix costs only its new node.
    hash = HashBytes(hash, bytes + offset, length);
    offset += length;
    prefixes.emplace_back(offset, hash);
  }
  for (auto prefix = prefixes.rbegin(); prefix != prefixes.rend(); ++prefix) {
    EFI_HANDLE best = nullptr;
    uint64_t best_serial = 0;
    size_t matches = 0;
    auto [first, last] = device_paths_.equal_range(prefix->second);
    for (auto it = first; it != last; ++it) {
      Handle *h = it->second.first;
      const void *path = it->second.second->interface;
      std::optional<size_t> size = DevicePathInstanceBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path));
      // An equal hash is only a hint; length and bytes must agree as well.
      if (!size || *size != prefix->first || std::memcmp(source, path, *size) != 0) continue;
      Entry *e = FindEntry(h, *protocol);
      // A path match without the protocol does not end the search, so a shorter prefix can still
      // win.
      if (e == nullptr) continue;
      ++matches;
      // The serial compared is that of the requested protocol, not of the device path.
      if (best == nullptr || e->serial < best_serial) {
        best = h;
        best_serial = e->serial;
      }
    }
    if (matches == 0) continue;
    // Ambiguity is noted in the fault record, but the call still succeeds with the earliest
    // handle.
    if (matches > 1) env_.faults().Record("LocateDevicePath", "two handles carry the same device path");
    *device = best;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<uint8_t *>(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(source)) + prefix->first);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- Inspection ----------------------------------------------------------------

std::vector<EFI_HANDLE> HandleDatabase::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &[number, h] : handles_) out.push_back(h.get());
  return out;
}

std::vector<EFI_GUID> HandleDatabase::Protocols(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (Handle *h = Find(handle))
    for (const auto &e : h->entries) out.push_back(e->kind->guid);
  return out;
}

bool HandleDatabase::HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  return FindEntry(Find(handle), protocol) != nullptr;
}

// Null can mean either that the protocol is absent or that it was installed with a null interface;
// HasProtocol tells the two apart.
void *HandleDatabase::Interface(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Entry *e = FindEntry(Find(handle), protocol);
  return e == nullptr ? nullptr : e->interface;
}

// Returns a copy, so the caller may go on to open and close protocols while walking it.
std::vector<OpenRecord> HandleDatabase::Opens(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Entry *e = FindEntry(Find(handle), protocol);
  return e == nullptr ? std::vector<OpenRecord>{} : e->opens;
}

// Ordered by installation serial, so a reinstalled interface comes last. Asking for a protocol
// nobody has named yet gives an empty list and does not create a record for it.
std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> out;
  if (ProtocolKind *kind = FindKind(protocol)) {
    out.reserve(kind->installs.size());
    for (const auto &[serial, h] : kind->installs) out.push_back(h);
  }
  return out;
}

// Each agent appears once, in the order first met, even if it holds several protocols of the
// controller BY_DRIVER. Opens that are also EXCLUSIVE count too.
std::vector<EFI_HANDLE> HandleDatabase::ManagingAgents(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> out;
  if (Handle *h = Find(controller))
    for (const auto &e : h->entries)
      for (const OpenRecord &o : e->opens)
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && std::find(out.begin(), out.end(), o.agent) == out.end())
          out.push_back(o.agent);
  return out;
}

bool HandleDatabase::AgentManages(EFI_HANDLE controller, EFI_HANDLE agent) const {
  if (Handle *h = Find(controller))
    for (const auto &e : h->entries)
      for (const OpenRecord &o : e->opens)
        if (o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return true;
  return false;
}

// A null agent selects the children of all agents. `seen` drops repeats while `out` keeps the
// order: a child that opened two of the controller's protocols is listed once, where it first
// appears. The insert is the last condition, so opens filtered out before it do not mark a child
// as seen.
std::vector<EFI_HANDLE> HandleDatabase::Children(EFI_HANDLE controller, EFI_HANDLE agent) const {
  std::vector<EFI_HANDLE> out;
  std::unordered_set<EFI_HANDLE> seen;
  if (Handle *h = Find(controller))
    for (const auto &e : h->entries)
      for (const OpenRecord &o : e->opens)
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && (agent == nullptr || o.agent == agent) &&
            seen.insert(o.controller).second)
          out.push_back(o.controller);
  return out;
}

}  // namespace host
