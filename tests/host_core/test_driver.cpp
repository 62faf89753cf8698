/*
 * Implements a test driver whose binding functions are static, because firmware calls them through
 * plain function pointers. Install publishes the binding, and each callback then recovers its
 * object through From and appends to the caller's log before doing anything else. Start and Stop
 * share two parallel vectors, one of child handles and one of the interfaces installed on them. A
 * controller with children is taken down in two steps: a Stop naming the children, then a Stop
 * with a count of zero.
 */
#include "tests/host_core/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace host_core_test {

// The log pointer is borrowed, so the vector must outlive the driver. The binding stores this,
// which ties it to the object's address.
TestDriver::TestDriver(DriverSpec spec, std::vector<DriverCall> *log) : spec_(std::move(spec)), log_(log) {
  binding_.protocol.Supported = Supported;
  binding_.protocol.Start = Start;
  binding_.protocol.Stop = Stop;
  binding_.protocol.Version = spec_.version;
  binding_.self = this;
}

EFI_STATUS TestDriver::Install(EFI_BOOT_SERVICES *bs, EFI_HANDLE image_handle) {
  binding_.protocol.ImageHandle = image_handle;
  // A null handle asks the boot services to create a new one and write it back here, where
  // handle() reads it.
  binding_.protocol.DriverBindingHandle = nullptr;
  return bs->InstallMultipleProtocolInterfaces(&binding_.protocol.DriverBindingHandle,
                                               &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.protocol, nullptr);
}

TestDriver *TestDriver::From(EFI_DRIVER_BINDING_PROTOCOL *This) {
  // The cast in From holds only while protocol sits at offset zero; moving it breaks the build
  // instead of the callbacks.
  static_assert(offsetof(Binding, protocol) == 0);
  return reinterpret_cast<Binding *>(This)->self;
}

EFI_STATUS EFIAPI TestDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                        EFI_DEVICE_PATH_PROTOCOL *remaining) {
  TestDriver *d = From(This);
  d->log_->push_back({d->spec_.name, "Supported", controller, 0, remaining != nullptr});
  EFI_BOOT_SERVICES *bs = host::FirmwareEnvironment::Current()->BootServices();
  void *interface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &d->spec_.consumes, &interface, This->DriverBindingHandle,
                                       controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  return bs->CloseProtocol(controller, &d->spec_.consumes, This->DriverBindingHandle, controller);
}

EFI_STATUS EFIAPI TestDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                    EFI_DEVICE_PATH_PROTOCOL *remaining) {
  TestDriver *d = From(This);
  d->log_->push_back({d->spec_.name, "Start", controller, 0, remaining != nullptr});
  // The configured failure is returned before anything is opened, so there is nothing to undo.
  if (EFI_ERROR(d->spec_.start_status)) return d->spec_.start_status;
  EFI_BOOT_SERVICES *bs = host::FirmwareEnvironment::Current()->BootServices();
  void *interface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &d->spec_.consumes, &interface, This->DriverBindingHandle,
                                       controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  for (int i = 0; i < d->spec_.children; ++i) {
    EFI_HANDLE child = nullptr;
    // Each child gets its own heap int, whose address stays the same when the vector holding the
    // pointers grows.
    auto child_interface = std::make_unique<int>(i);
    status = bs->InstallProtocolInterface(&child, &kChildProtocol, EFI_NATIVE_INTERFACE, child_interface.get());
    if (EFI_ERROR(status)) return status;
    d->child_interfaces_.push_back(std::move(child_interface));
    d->children_.push_back(child);
    status = bs->OpenProtocol(controller, &d->spec_.consumes, &interface, This->DriverBindingHandle, child,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count,
                                   EFI_HANDLE *children) {
  TestDriver *d = From(This);
  d->log_->push_back({d->spec_.name, "Stop", controller, count, false});
  EFI_BOOT_SERVICES *bs = host::FirmwareEnvironment::Current()->BootServices();
  if (count > 0) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_HANDLE child = children[i];
      auto it = std::find(d->children_.begin(), d->children_.end(), child);
      if (it == d->children_.end()) return EFI_DEVICE_ERROR;
      // The index is taken before erase invalidates the iterator. With children A, B, C, stopping
      // B gives index 1, and removing slot 1 from both vectors keeps C paired with its own
      // interface.
      const size_t index = static_cast<size_t>(it - d->children_.begin());
      EFI_STATUS status = bs->CloseProtocol(controller, &d->spec_.consumes, This->DriverBindingHandle, child);
      if (EFI_ERROR(status)) return status;
      status = bs->UninstallProtocolInterface(child, &kChildProtocol, d->child_interfaces_[index].get());
      if (EFI_ERROR(status)) return status;
      d->children_.erase(it);
      d->child_interfaces_.erase(d->child_interfaces_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return EFI_SUCCESS;
  }
  // The controller's own open can be released only after earlier Stop calls have removed the
  // children.
  if (!d->children_.empty()) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(d->spec_.stop_status)) return d->spec_.stop_status;
  if (d->spec_.keep_open_in_stop) return EFI_SUCCESS;
  return bs->CloseProtocol(controller, &d->spec_.consumes, This->DriverBindingHandle, controller);
}

EFI_HANDLE EnvironmentTest::NewHandle(const EFI_GUID &protocol, void *interface) {
  EFI_HANDLE handle = nullptr;
  // EXPECT_EQ is used because ASSERT_EQ returns without a value and would not compile in a
  // function returning a handle.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
  return handle;
}

}  // namespace host_core_test
