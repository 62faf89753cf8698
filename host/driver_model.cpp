/*
 * Connects drivers to controllers and disconnects them, using the driver bindings and open records
 * in the environment's handle database. A connect builds an ordered list of bindings, offers the
 * controller to each, and may then repeat the work for the controller's children. A disconnect
 * finds the managing drivers and stops their children before the controller itself. Driver code
 * runs in the middle of both and can add or remove handles, so handles are checked again after
 * such calls.
 */
#include "host/driver_model.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/protocol/driver_binding.h"
#include "host/device_path_walk.h"
#include "host/environment.h"

namespace host {

namespace {

// Adds the binding on `handle` if it is not listed yet. A handle without a
// binding of its own is taken as an image handle: every binding whose
// ImageHandle it is joins the list.
void AddBindings(HandleDatabase &db, EFI_HANDLE handle, const std::vector<EFI_HANDLE> &binding_handles,
                 std::vector<EFI_DRIVER_BINDING_PROTOCOL *> *out) {
  auto add = [out](EFI_DRIVER_BINDING_PROTOCOL *b) {
    if (b != nullptr && std::find(out->begin(), out->end(), b) == out->end()) out->push_back(b);
  };
  if (!db.IsHandle(handle)) return;
  // A handle with its own binding adds just that one, even if it is also the image handle of
  // others.
  if (db.HasProtocol(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    add(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Interface(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID)));
    return;
  }
  for (EFI_HANDLE b : binding_handles) {
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Interface(b, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    if (binding != nullptr && binding->ImageHandle == handle) add(binding);
  }
}

}  // namespace

EFI_STATUS DriverModel::ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                                          EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, BOOLEAN recursive) {
  return Connect(controller, driver_image_handles, remaining_device_path, recursive != FALSE, 0);
}

EFI_STATUS DriverModel::Connect(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                                EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, bool recursive, int depth) {
  HandleDatabase &db = env_.handles();
  if (!db.IsHandle(controller)) return EFI_INVALID_PARAMETER;

  // The drivers see an aligned copy of the remaining path, as the core
  // hands them.
  std::vector<uint64_t> aligned;
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  if (remaining_device_path != nullptr) {
    std::optional<size_t> size = DevicePathTotalBytes(remaining_device_path);
    if (!size) return EFI_INVALID_PARAMETER;
    // Rounds up to whole 8-byte words, which give the alignment: a 30-byte path takes (30 + 7) / 8
    // = 4 words, or 32 bytes.
    aligned.resize((*size + 7) / 8);
    std::memcpy(aligned.data(), remaining_device_path, *size);
    remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(aligned.data());
  }

  EFI_STATUS result;
  do {
    // EFI_NOT_READY comes back before any driver has been called, so repeating the call starts
    // nothing twice.
    result = ConnectSingle(controller, driver_image_handles, remaining);
  } while (result == EFI_NOT_READY);

  if (recursive) {
    // The drivers just called may have removed the controller, and its children must not be looked
    // up then.
    if (!db.IsHandle(controller)) return result;
    if (depth >= kMaxConnectDepth) {
      env_.faults().Record("ConnectController", "children nested deeper than the recursion limit");
      return result;
    }
    // Children are connected even if the controller itself found no driver. They get neither the
    // named drivers nor the remaining path, and their results do not change the one returned.
    for (EFI_HANDLE child : db.Children(controller, nullptr)) Connect(child, nullptr, nullptr, true, depth + 1);
  }
  return result;
}

EFI_STATUS DriverModel::ConnectSingle(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                                      EFI_DEVICE_PATH_PROTOCOL *remaining_device_path) {
  HandleDatabase &db = env_.handles();
  const std::vector<EFI_HANDLE> binding_handles = db.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID);
  if (binding_handles.empty()) return EFI_NOT_FOUND;

  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> order;
  if (driver_image_handles != nullptr)
    for (size_t i = 0; driver_image_handles[i] != nullptr; ++i)
      AddBindings(db, driver_image_handles[i], binding_handles, &order);
  // Splits the list: with two named bindings out of five, positions 0 and 1 keep the caller's
  // order and only 2 to 4 are sorted. AddBindings skips duplicates, so a named binding does not
  // come up again in the second part.
  const size_t named = order.size();
  for (EFI_HANDLE h : binding_handles) AddBindings(db, h, binding_handles, &order);
  // Bindings that arrived while the list was made (a notification ran):
  // start over so that they are in it.
  if (db.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).size() > binding_handles.size()) return EFI_NOT_READY;
  // The rest by Version, highest first; installation order among equals.
  std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(named), order.end(),
                   [](const EFI_DRIVER_BINDING_PROTOCOL *a, const EFI_DRIVER_BINDING_PROTOCOL *b) {
                     return a->Version > b->Version;
                   });

  bool one_started = false;
  bool driver_found;
  do {
    driver_found = false;
    // Taken by reference, so that clearing an entry below changes the list itself.
    for (auto &binding : order) {
      if (binding == nullptr) continue;
      EFI_DRIVER_BINDING_PROTOCOL *b = binding;
      if (EFI_ERROR(b->Supported(b, controller, remaining_device_path))) continue;
      // Cleared before Start, so a binding whose Start fails is not tried again either. This also
      // bounds the outer loop, as each further round uses up one entry.
      binding = nullptr;  // each binding is started at most once per connect
      driver_found = true;
      if (!EFI_ERROR(b->Start(b, controller, remaining_device_path))) one_started = true;
      // Goes back to the head of the list, because a started driver can change what earlier ones
      // support. If A refuses and B starts, A is asked again.
      break;
    }
  } while (driver_found);

  if (one_started) return EFI_SUCCESS;
  // A remaining path that is only an end node asks for no child, so finding no driver is not an
  // error.
  if (remaining_device_path != nullptr && IsDevicePathEndNode(remaining_device_path)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

EFI_STATUS DriverModel::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver_image_handle,
                                             EFI_HANDLE child) {
  HandleDatabase &db = env_.handles();
  if (!db.IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (driver_image_handle != nullptr && !db.IsHandle(driver_image_handle)) return EFI_INVALID_PARAMETER;
  if (child != nullptr && !db.IsHandle(child)) return EFI_INVALID_PARAMETER;

  std::vector<EFI_HANDLE> drivers;
  if (driver_image_handle == nullptr) {
    drivers = db.ManagingAgents(controller);
    // Only a request for all drivers succeeds here; naming a driver that does not manage the
    // controller ends in EFI_NOT_FOUND.
    if (drivers.empty()) return EFI_SUCCESS;  // nothing manages it
  } else {
    drivers.push_back(driver_image_handle);
  }

  size_t stopped = 0;
  for (EFI_HANDLE driver : drivers) {
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Interface(driver, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    if (binding == nullptr) return EFI_INVALID_PARAMETER;
    if (!db.IsHandle(controller)) break;  // an earlier Stop took the controller away
    if (!db.AgentManages(controller, driver)) continue;
    std::vector<EFI_HANDLE> children = db.Children(controller, driver);
    const bool child_valid = child != nullptr && std::find(children.begin(), children.end(), child) != children.end();
    // The child belongs to another driver, so this one is left running.
    if (child != nullptr && !child_valid) continue;

    EFI_STATUS status = EFI_SUCCESS;
    // Number of children asked to stop, compared below with all of this driver's children. If one
    // of three is named, 1 differs from 3 and the controller stays managed; if the named child is
    // the only one, the controller is stopped as well.
    size_t to_stop = 0;
    if (!children.empty()) {
      if (child != nullptr) {
        to_stop = 1;
        EFI_HANDLE one[1] = {child};
        status = binding->Stop(binding, controller, 1, one);
      } else {
        to_stop = children.size();
        status = binding->Stop(binding, controller, to_stop, children.data());
      }
    }
    // The controller itself is stopped once every child was asked to stop.
    if (!EFI_ERROR(status) && (child == nullptr || children.size() == to_stop))
      status = binding->Stop(binding, controller, 0, nullptr);
    if (!EFI_ERROR(status)) ++stopped;
  }
  // One driver that stopped is enough for success, even if others failed.
  return stopped > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host
