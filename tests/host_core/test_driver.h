// A tiny UEFI driver model driver for the environment's tests, written with
// EFIAPI functions like a real one: Supported opens the protocol it consumes
// BY_DRIVER and closes it again, Start opens it BY_DRIVER and creates its
// children (each opening the parent's protocol BY_CHILD_CONTROLLER), Stop
// takes children down and then closes the controller's open. Every call is
// written to a shared call log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/protocol/driver_binding.h"
#include "host/environment.h"

namespace host_core_test {

// GUIDs used by the tests: TestGuid(1), TestGuid(2), ...
constexpr EFI_GUID TestGuid(uint32_t n) {
  return EFI_GUID{0x5E571000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
}

inline constexpr EFI_GUID kBusProtocol = TestGuid(100);
inline constexpr EFI_GUID kChildProtocol = TestGuid(101);

struct DriverCall {
  std::string driver;
  std::string member;  // "Supported", "Start", "Stop"
  EFI_HANDLE controller = nullptr;
  UINTN children = 0;  // Stop: the number of children passed
  bool has_remaining_path = false;

  bool operator==(const DriverCall &) const = default;
  friend void PrintTo(const DriverCall &c, std::ostream *os) {
    *os << c.driver << "." << c.member << "(" << c.controller << ", " << c.children << ")";
  }
};

struct DriverSpec {
  std::string name;
  UINT32 version = 0x10;
  EFI_GUID consumes = kBusProtocol;  // opened BY_DRIVER on the controller
  int children = 0;                   // child handles Start creates
  EFI_STATUS start_status = EFI_SUCCESS;
  EFI_STATUS stop_status = EFI_SUCCESS;  // Stop with no children
  bool keep_open_in_stop = false;        // Stop "succeeds" without closing
};

class TestDriver {
 public:
  TestDriver(DriverSpec spec, std::vector<DriverCall> *log);
  TestDriver(const TestDriver &) = delete;
  TestDriver &operator=(const TestDriver &) = delete;

  // Installs the binding on a new handle through the boot services.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bs, EFI_HANDLE image_handle = nullptr);
  EFI_HANDLE handle() const { return binding_.protocol.DriverBindingHandle; }
  const std::vector<EFI_HANDLE> &children() const { return children_; }
  DriverSpec &spec() { return spec_; }

 private:
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL protocol;  // first: `This` points here
    TestDriver *self;
  };
  static TestDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This);
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count,
                                EFI_HANDLE *children);

  DriverSpec spec_;
  std::vector<DriverCall> *log_;
  Binding binding_{};
  std::vector<EFI_HANDLE> children_;
  std::vector<std::unique_ptr<int>> child_interfaces_;  // parallel to children_
};

// Fixture: a fresh environment per test, the boot services table, and
// helpers that make handles.
class EnvironmentTest : public ::testing::Test {
 protected:
  host::FirmwareEnvironment env;
  EFI_BOOT_SERVICES *bs = env.BootServices();
  std::vector<DriverCall> log;

  // A new handle carrying `protocol` with `interface`.
  EFI_HANDLE NewHandle(const EFI_GUID &protocol, void *interface);
  // Fails the test when the environment recorded caller faults.
  void ExpectNoFaults() { EXPECT_TRUE(env.faults().empty()) << env.faults().ToString(); }
};

}  // namespace host_core_test
