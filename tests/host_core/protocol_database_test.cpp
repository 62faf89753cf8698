// Installing, uninstalling and finding protocol interfaces: handle
// lifetime, the all-or-nothing multiple services, device path uniqueness,
// protocol notifications and the searches.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host_core/test_driver.h"
#include "tests/support/case_name.h"

namespace host_core_test {
namespace {

// Checks how protocol interfaces enter and leave the handle database and how callers find them
// again. Tests install through the boot services and then compare handles, protocol lists and
// search results, partly through the services and partly by asking the environment directly.
// Several tests make the last element of a list fail, to prove that the earlier ones are undone.
// Listener and NotifyTest cover notifications, where a registration key hands out new handles one
// at a time. PciPath supplies small device paths for the uniqueness and lookup tests.
constexpr EFI_GUID kP1 = TestGuid(1);
constexpr EFI_GUID kP2 = TestGuid(2);
constexpr EFI_GUID kP3 = TestGuid(3);

// PciRoot(0)/Pci(dev,0), built in a byte buffer as a device path lies in memory.
struct PciPath {
#pragma pack(push, 1)
  // The nodes must follow each other without padding, because a walk finds the next node by adding
  // the length of the current one: 12, then 6, then 4 bytes.
  struct {
    ACPI_HID_DEVICE_PATH root;
    PCI_DEVICE_PATH pci;
    EFI_DEVICE_PATH_PROTOCOL end;
  } nodes;
#pragma pack(pop)
  // `device` is the part that varies: equal numbers give paths with equal bytes at different
  // addresses, which the uniqueness tests rely on.
  explicit PciPath(UINT8 device) {
    // Node lengths are two bytes with the low byte first, so {12, 0} means 12.
    nodes.root = {{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, EFI_PCI_ROOT_BRIDGE_HID, 0};
    nodes.pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, 0, device};
    nodes.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  }
  // Points into this object, so the object must live as long as the path is installed. The same
  // pointer is needed to uninstall it.
  EFI_DEVICE_PATH_PROTOCOL *path() { return &nodes.root.Header; }
};

TEST_F(EnvironmentTest, HandleLivesWhileItCarriesAProtocol) {
  int a = 0, b = 0;
  EFI_HANDLE h = NewHandle(kP1, &a);
  // A non-null handle means adding to that handle; a null one asks for a new handle.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kP2, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EXPECT_EQ(env.handles().Protocols(h), (std::vector<EFI_GUID>{kP1, kP2}));
  // Same protocol twice on one handle; the wrong interface; a bogus handle.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kP1, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  // An uninstall must name the interface as well as the protocol; `&b` belongs to kP2 here.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kP1, &b), EFI_NOT_FOUND);
  // A non-null value that is not a handle must be refused, not taken as a request for a new one.
  EFI_HANDLE bogus = &a;
  EXPECT_EQ(bs->InstallProtocolInterface(&bogus, &kP3, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(nullptr, &kP3, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, nullptr, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kP3, static_cast<EFI_INTERFACE_TYPE>(1), &b), EFI_INVALID_PARAMETER);

  ASSERT_EQ(bs->UninstallProtocolInterface(h, &kP1, &a), EFI_SUCCESS);
  // One protocol is left, so the handle lives on.
  EXPECT_TRUE(env.handles().IsHandle(h));
  ASSERT_EQ(bs->UninstallProtocolInterface(h, &kP2, &b), EFI_SUCCESS);
  // The last protocol is gone and the handle with it.
  EXPECT_FALSE(env.handles().IsHandle(h));
  // The stale handle is refused everywhere, and is never handed out again.
  void *iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, &kP1, &iface), EFI_INVALID_PARAMETER);
  // `h` still holds the old value, and a stale handle is not treated like a null one.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kP1, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
  // A reused value would let an old copy of the handle reach an unrelated one.
  EXPECT_NE(NewHandle(kP1, &a), h);
}

TEST_F(EnvironmentTest, NullInterfaceMarkersInstallAndUninstall) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kP1, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // Set to a non-null address so that the null below is known to come from the call.
  void *iface = &h;
  // A null interface is a legal value, so success has to be read from the status and not from the
  // pointer.
  EXPECT_EQ(bs->HandleProtocol(h, &kP1, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, nullptr);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kP1, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(env.handles().IsHandle(h));
}

// One row: what the handle and the list look like, and whether the whole install goes through.
struct MultipleCase {
  const char *name;
  bool existing_handle;  // install onto a handle that carries kP3 already
  bool p1_twice;         // the list names kP1 twice
  bool p3_in_list;       // the list names kP3, already on the handle
  EFI_STATUS expected;
};

class InstallMultiple : public EnvironmentTest, public ::testing::WithParamInterface<MultipleCase> {};

// The refused lists fail on their third pair, after kP1 and kP2 have been accepted, so a failure
// has something to undo.
TEST_P(InstallMultiple, AllOrNothing) {
  const MultipleCase &c = GetParam();
  int i1 = 0, i2 = 0, i3 = 0;
  EFI_HANDLE h = c.existing_handle ? NewHandle(kP3, &i3) : nullptr;
  // Null for a new handle, the existing handle otherwise. A failed install must leave `h` at this
  // value.
  const EFI_HANDLE before = h;
  const size_t handles_before = env.handles().Handles().size();
  // A listener for kP1 must not be handed a handle that was rolled back.
  EFI_EVENT event = nullptr;
  void *key = nullptr;
  // A plain event suffices: this test asks the registration through its key and needs no function
  // to run.
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kP1, event, &key), EFI_SUCCESS);

  EFI_STATUS status;
  // The argument list is pairs of protocol and interface, ended by a null pointer.
  if (c.p1_twice)
    status = bs->InstallMultipleProtocolInterfaces(&h, &kP1, &i1, &kP2, &i2, &kP1, &i3, nullptr);
  else if (c.p3_in_list)
    status = bs->InstallMultipleProtocolInterfaces(&h, &kP1, &i1, &kP2, &i2, &kP3, &i3, nullptr);
  else
    status = bs->InstallMultipleProtocolInterfaces(&h, &kP1, &i1, &kP2, &i2, nullptr);
  EXPECT_EQ(status, c.expected);

  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE got = nullptr;
  if (EFI_ERROR(c.expected)) {
    EXPECT_EQ(h, before);
    // Catches a new handle that was created for the list and not removed again.
    EXPECT_EQ(env.handles().Handles().size(), handles_before);
    if (before != nullptr) { EXPECT_EQ(env.handles().Protocols(before), std::vector<EFI_GUID>{kP3}); }
    // kP1 was on the list before the failure, yet the registration must have nothing to hand out.
    EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &got), EFI_NOT_FOUND);
  } else {
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(env.handles().HasProtocol(h, kP1) && env.handles().HasProtocol(h, kP2));
    // The counterpart: a list that succeeds does reach the listener.
    EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &got), EFI_SUCCESS);
    EXPECT_EQ(got, h);
  }
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Install, InstallMultiple,
                         ::testing::Values(MultipleCase{"NewHandle", false, false, false, EFI_SUCCESS},
                                           MultipleCase{"ExistingHandle", true, false, false, EFI_SUCCESS},
                                           MultipleCase{"SameProtocolTwiceInList", false, true, false,
                                                        EFI_INVALID_PARAMETER},
                                           MultipleCase{"ProtocolAlreadyOnHandle", true, false, true,
                                                        EFI_INVALID_PARAMETER}),
                         nvmetest::CaseName());

// The service returns the handle through this pointer, so null is refused before anything is
// installed.
TEST_F(EnvironmentTest, InstallMultipleNeedsAHandlePointer) {
  int i = 0;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kP1, &i, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(env.handles().Handles().empty());
}

// One row: where the first path already sits, and which path is then added to the target.
struct DevicePathCase {
  const char *name;
  bool install_first_on_other_handle;  // PciRoot(0)/Pci(1,0) already on another handle
  bool install_first_on_same_handle;   // ... or on the target handle
  UINT8 device;                        // the device number of the path installed now
  // Shorter than the 4-byte node header, so it cannot be a valid node length.
  bool malformed;                      // a node of length 2
  EFI_STATUS expected;
};

class DevicePathUniqueness : public EnvironmentTest, public ::testing::WithParamInterface<DevicePathCase> {};

// Installs a path next to kP1 on a handle that may already carry one, while another handle may
// hold the same or a different path.
TEST_P(DevicePathUniqueness, OneDeviceOnePath) {
  const DevicePathCase &c = GetParam();
  PciPath first(1), second(c.device);
  // Changes the low length byte; the high byte is already 0.
  if (c.malformed) second.nodes.pci.Header.Length[0] = 2;
  int i = 0, j = 0;
  EFI_HANDLE other = nullptr;
  // kP3 gives the target something to carry before a path is added.
  EFI_HANDLE target = NewHandle(kP3, &i);
  if (c.install_first_on_other_handle) {
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&other, &EFI_DEVICE_PATH_PROTOCOL_GUID, first.path(), nullptr),
              EFI_SUCCESS);
  }
  if (c.install_first_on_same_handle) {
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&target, &EFI_DEVICE_PATH_PROTOCOL_GUID, first.path(), nullptr),
              EFI_SUCCESS);
  }
  // kP1 stands before the path, so a refused path comes after an install that has to be undone.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&target, &kP1, &j, &EFI_DEVICE_PATH_PROTOCOL_GUID, second.path(),
                                                  nullptr),
            c.expected);
  // Nothing of a refused list stays.
  EXPECT_EQ(env.handles().HasProtocol(target, kP1), !EFI_ERROR(c.expected));
}

// Paths are compared by content. An equal path anywhere, even on the target itself, gives
// EFI_ALREADY_STARTED. A different path on a handle that already has one is a plain duplicate
// protocol and gives EFI_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Install, DevicePathUniqueness,
    ::testing::Values(DevicePathCase{"Fresh", false, false, 1, false, EFI_SUCCESS},
                      DevicePathCase{"OtherDeviceElsewhere", true, false, 2, false, EFI_SUCCESS},
                      DevicePathCase{"SamePathElsewhere", true, false, 1, false, EFI_ALREADY_STARTED},
                      DevicePathCase{"SamePathOnSameHandle", false, true, 1, false, EFI_ALREADY_STARTED},
                      DevicePathCase{"SecondPathOnSameHandle", false, true, 2, false, EFI_INVALID_PARAMETER},
                      DevicePathCase{"MalformedNode", false, false, 1, true, EFI_INVALID_PARAMETER}),
    nvmetest::CaseName());

TEST_F(EnvironmentTest, UninstallMultipleIsAllOrNothing) {
  int i1 = 0, i2 = 0, wrong = 0;
  EFI_HANDLE h = nullptr;
  // kP1 and kP3 share the interface `&i1`: one address may serve several protocols on a handle.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kP1, &i1, &kP2, &i2, &kP3, &i1, nullptr), EFI_SUCCESS);
  // The list form reports a wrong interface as EFI_INVALID_PARAMETER, where the single uninstall
  // says EFI_NOT_FOUND.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kP1, &i1, &kP2, &wrong, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(env.handles().Protocols(h), (std::vector<EFI_GUID>{kP1, kP2, kP3}));

  // The second uninstall is refused midway (an exclusive open stays):
  // the first comes back where it was.
  EFI_HANDLE app = NewHandle(TestGuid(20), &i1);
  void *iface = nullptr;
  // `app` carries no driver binding, so its exclusive open cannot be ended by disconnecting it and
  // kP2 stays in use.
  ASSERT_EQ(bs->OpenProtocol(h, &kP2, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kP1, &i1, &kP2, &i2, nullptr), EFI_INVALID_PARAMETER);
  // The comparison includes the order: kP1 must return to the front, not to the end.
  EXPECT_EQ(env.handles().Protocols(h), (std::vector<EFI_GUID>{kP1, kP2, kP3}));
  // With the open gone the same interfaces can be uninstalled.
  ASSERT_EQ(bs->CloseProtocol(h, &kP2, app, nullptr), EFI_SUCCESS);

  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kP1, &i1, &kP2, &i2, &kP3, &i1, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(env.handles().IsHandle(h));
  // The handle went away with its last protocol, so even a list that used to be right is refused.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kP1, &i1, nullptr), EFI_INVALID_PARAMETER);
}

// A notify function that drains its registration, as drivers do.
struct Listener {
  EFI_BOOT_SERVICES *bs;
  // Filled in by RegisterProtocolNotify after the event already exists.
  void *key = nullptr;
  // Counts calls of the function, not handles: one run may drain several.
  int runs = 0;
  // Handles in the order they were handed out; a reinstalled one appears again.
  std::vector<EFI_HANDLE> seen;

  // Fetches handles one at a time until the registration has none left. One notification can stand
  // for several installs, so taking a single handle per run would leave the rest behind.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<Listener *>(context);
    ++self->runs;
    for (;;) {
      EFI_HANDLE h = nullptr;
      // Reset on each pass, since LocateHandle also writes the size.
      UINTN size = sizeof h;
      if (self->bs->LocateHandle(ByRegisterNotify, nullptr, self->key, &size, &h) != EFI_SUCCESS) break;
      self->seen.push_back(h);
    }
  }
};

// Registers a Listener for kP1 before each test, so the handles a test creates with kP1 reach it.
class NotifyTest : public EnvironmentTest {
 protected:
  void SetUp() override {
    listener.bs = bs;
    // The event has to come first because the registration needs it. The key is still null at this
    // point, which does no harm as registering does not signal the event.
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listener::Notify, &listener, &event), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(&kP1, event, &listener.key), EFI_SUCCESS);
  }
  Listener listener;
  EFI_EVENT event = nullptr;
  int i1 = 0, i2 = 0;
};

TEST_F(NotifyTest, EachInstallAndReinstallIsHandedOutOnce) {
  EXPECT_EQ(listener.runs, 0);  // registering signals nothing
  // At application level the notification runs inside the install, so `runs` has changed by the
  // time NewHandle returns.
  EFI_HANDLE a = NewHandle(kP1, &i1);
  EXPECT_EQ(listener.runs, 1);
  EFI_HANDLE b = NewHandle(kP1, &i2);
  EXPECT_EQ(listener.seen, (std::vector<EFI_HANDLE>{a, b}));
  NewHandle(kP2, &i1);  // another protocol: no notification
  EXPECT_EQ(listener.runs, 2);
  int i3 = 0;
  // A reinstall counts as a new interface, which is why `a` turns up a second time.
  ASSERT_EQ(bs->ReinstallProtocolInterface(a, &kP1, &i1, &i3), EFI_SUCCESS);
  EXPECT_EQ(listener.runs, 3);
  EXPECT_EQ(listener.seen, (std::vector<EFI_HANDLE>{a, b, a}));
  ExpectNoFaults();
}

TEST_F(NotifyTest, InstallsWhileRaisedRunTheNotificationOnceAfterRestore) {
  // Holds back the listener, which runs at TPL_CALLBACK, while the installs pile up.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE a = NewHandle(kP1, &i1);
  EFI_HANDLE b = NewHandle(kP1, &i2);
  EFI_HANDLE gone = NewHandle(kP1, &i1);
  // Gone before the listener looks, so its pending entry must go too.
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kP1, &i1), EFI_SUCCESS);
  EXPECT_EQ(listener.runs, 0);
  bs->RestoreTPL(old);
  // Three installs signalled the same event while it was queued, which makes one run.
  EXPECT_EQ(listener.runs, 1);
  // The uninstalled one is skipped; the others come in installation order.
  EXPECT_EQ(listener.seen, (std::vector<EFI_HANDLE>{a, b}));
}

TEST_F(NotifyTest, TooSmallBufferKeepsTheHandleForTheNextCall) {
  // Drops the fixture's listener, so the registration made below is the one under test.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EFI_EVENT plain = nullptr;
  void *key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kP1, plain, &key), EFI_SUCCESS);
  EFI_HANDLE a = NewHandle(kP1, &i1);
  // The install signals the registered event, which a plain event shows through CheckEvent.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  UINTN size = 0;
  // A size of 0 with a null buffer is the usual way to ask for the size needed. It must not use up
  // the pending handle.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EFI_HANDLE got[2] = {};
  size = sizeof got;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, got), EFI_SUCCESS);
  // There is room for two, but a search by registration returns one handle per call.
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(got[0], a);
  // The successful call consumed the entry.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, got), EFI_NOT_FOUND);
  // LocateProtocol with the key hands out the next new interface.
  NewHandle(kP1, &i2);
  void *iface = nullptr;
  // With a key, LocateProtocol follows the registration, so it returns `&i2` and not the older
  // `&i1`.
  EXPECT_EQ(bs->LocateProtocol(&kP1, key, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &i2);
  EXPECT_EQ(bs->LocateProtocol(&kP1, key, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(plain), EFI_SUCCESS);
  // The key is no longer known, which is an invalid argument and differs from a registration with
  // nothing new.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, got), EFI_INVALID_PARAMETER);
}

TEST_F(NotifyTest, RegistrationParameterChecks) {
  void *key = nullptr;
  EXPECT_EQ(bs->RegisterProtocolNotify(nullptr, event, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->RegisterProtocolNotify(&kP1, nullptr, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->RegisterProtocolNotify(&kP1, event, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->RegisterProtocolNotify(&kP1, &key, &key), EFI_INVALID_PARAMETER);  // not an event
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE h = nullptr;
  // The address of the variable is passed, not its value: a pointer that no registration ever
  // returned.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, &key, &size, &h), EFI_INVALID_PARAMETER);
}

// Handles a, b and c carry kP1, kP2 and kP1, so a search by protocol must skip the middle one.
TEST_F(EnvironmentTest, LocateHandleSearches) {
  int i = 0;
  EFI_HANDLE a = NewHandle(kP1, &i);
  EFI_HANDLE b = NewHandle(kP2, &i);
  EFI_HANDLE c = NewHandle(kP1, &i);
  EFI_HANDLE buffer[4] = {};
  // In bytes, not entries. It says how much fits on the way in and how much was used or is needed
  // on the way out.
  UINTN size = sizeof buffer;
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kP1, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(buffer[0], a);
  EXPECT_EQ(buffer[1], c);
  // Set again because the previous call reduced it to two handles.
  size = sizeof buffer;
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + 3), (std::vector<EFI_HANDLE>{a, b, c}));
  // Room for one handle where three are found.
  size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  // The size needed is reported with the error, so a caller can allocate and try again.
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  size = sizeof buffer;
  // An empty result is an error status, not success with a size of 0.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kP3, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &kP1, nullptr, &size, buffer),
            EFI_INVALID_PARAMETER);
  size = sizeof buffer;
  // The size claims room but the buffer is null, unlike a size query that passes 0.
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);

  EFI_HANDLE *pool = nullptr;
  UINTN count = 0;
  // This variant allocates the array itself and returns a count of handles instead of a size in
  // bytes.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kP1, nullptr, &count, &pool), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(pool, pool + count), (std::vector<EFI_HANDLE>{a, c}));
  EXPECT_NE(env.memory().FindAllocation(pool, count * sizeof(EFI_HANDLE)), nullptr);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kP3, nullptr, &count, &pool), EFI_NOT_FOUND);
  // `pool` still held the address freed above, so the failing call must have cleared it.
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(count, 0u);
  // No buffer is left behind by any of these.
  EXPECT_TRUE(env.memory().Leaks().empty()) << env.memory().Leaks().ToString();
}

// Taking a handle from a registration and allocating the result are two steps; a failed allocation
// must not lose the handle.
TEST_F(EnvironmentTest, LocateHandleBufferOutOfMemoryKeepsTheNotification) {
  EFI_EVENT plain = nullptr;
  void *key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kP1, plain, &key), EFI_SUCCESS);
  int i = 0;
  EFI_HANDLE a = NewHandle(kP1, &i);
  // Makes the next allocation fail. The one after it works again, as the second call shows.
  env.memory().FailNthAllocation(1);
  EFI_HANDLE *pool = nullptr;
  UINTN count = 0;
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &pool), EFI_OUT_OF_RESOURCES);
  // The same handle is still pending, so the retry returns it.
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &pool), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(pool[0], a);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
}

TEST_F(EnvironmentTest, LocateProtocolGivesTheFirstInstalled) {
  int i = 0, j = 0;
  // Non-null, so the null checked after the failed search is known to be written.
  void *iface = &i;
  EXPECT_EQ(bs->LocateProtocol(&kP1, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
  NewHandle(kP1, &i);
  NewHandle(kP1, &j);
  ASSERT_EQ(bs->LocateProtocol(&kP1, nullptr, &iface), EFI_SUCCESS);
  // Two handles carry kP1; the search without a key picks the one installed first.
  EXPECT_EQ(iface, &i);
  EXPECT_EQ(bs->LocateProtocol(nullptr, nullptr, &iface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(&kP1, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EnvironmentTest, ProtocolsPerHandleInInstallationOrder) {
  int i = 0;
  EFI_HANDLE h = nullptr;
  // kP2 goes in before kP1, so the result cannot pass by being sorted on the GUID.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kP2, &i, &kP1, &i, nullptr), EFI_SUCCESS);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // The service returns an array of pointers to GUIDs, hence the extra dereference. Just the array
  // is freed here.
  EXPECT_EQ(*guids[0], kP2);
  EXPECT_EQ(*guids[1], kP1);
  EXPECT_EQ(bs->FreePool(guids), EFI_SUCCESS);
  EXPECT_EQ(bs->ProtocolsPerHandle(&i, &guids, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ProtocolsPerHandle(h, nullptr, &count), EFI_INVALID_PARAMETER);
}

// A path of root, PCI device and namespace is looked up while handles exist for the root alone and
// for root plus PCI device; the longer match must win.
TEST_F(EnvironmentTest, LocateDevicePathFindsTheLongestPrefix) {
#pragma pack(push, 1)
  struct {
    ACPI_HID_DEVICE_PATH root;
    PCI_DEVICE_PATH pci;
    NVME_NAMESPACE_DEVICE_PATH ns;
    EFI_DEVICE_PATH_PROTOCOL end;
  } full;
#pragma pack(pop)
  // Root and PCI node have the same bytes as PciPath(1), which is what makes the controller's path
  // a prefix of this one.
  full.root = {{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, EFI_PCI_ROOT_BRIDGE_HID, 0};
  full.pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, 0, 1};
  full.ns = {{MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, {16, 0}}, 1, 0};
  full.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  PciPath controller_path(1);
  // The root alone: the first node and an end.
  PciPath root_only(0);
  // Copies the 4-byte end node over the start of the PCI node. A walk stops there, so the bytes
  // behind it do not matter.
  std::memcpy(&root_only.nodes.pci, &root_only.nodes.end, sizeof root_only.nodes.end);
  int i = 0;
  EFI_HANDLE root = nullptr, controller = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&root, &EFI_DEVICE_PATH_PROTOCOL_GUID, root_only.path(), &kP1, &i,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&controller, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  controller_path.path(), &kP1, &i, nullptr),
            EFI_SUCCESS);
  // Passed by address: on success the service moves it past the part that matched.
  EFI_DEVICE_PATH_PROTOCOL *path = &full.root.Header;
  EFI_HANDLE found = nullptr;
  // The root handle matches 12 bytes and the controller 18, so the controller is chosen.
  ASSERT_EQ(bs->LocateDevicePath(&kP1, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, controller);
  EXPECT_EQ(path, &full.ns.Header);  // what is left: the namespace node
  // Rewound, because the successful lookup had advanced it.
  path = &full.root.Header;
  // kP2 is on no handle, so a matching path alone is not enough.
  EXPECT_EQ(bs->LocateDevicePath(&kP2, &path, &found), EFI_NOT_FOUND);
  // A failed lookup leaves the caller's pointer where it was.
  EXPECT_EQ(path, &full.root.Header);
  // The walk advances by the node length, so a length of 0 has to be rejected instead of followed.
  full.pci.Header.Length[0] = 0;  // a node that would never end the walk
  EXPECT_EQ(bs->LocateDevicePath(&kP1, &path, &found), EFI_INVALID_PARAMETER);
}

// The database finds device paths through an index of the installed
// ones; it must follow every way a path leaves or comes back: uninstall,
// reinstall with another path, and an uninstall of several that is undone.
TEST_F(EnvironmentTest, DevicePathLookupsFollowUninstallReinstallAndUndo) {
  // `a` and `a_again` have equal bytes at different addresses, which separates comparing content
  // from comparing pointers.
  PciPath a(1), a_again(1), b(2), c(3);
  int i = 0, j = 0;
  // Asks for a new handle each time and adds kP1, the protocol that `locate` searches for.
  // EFI_ALREADY_STARTED from it shows that the path is still taken.
  const auto install_path = [&](PciPath &path) {
    EFI_HANDLE h = nullptr;
    EFI_STATUS status =
        bs->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.path(), &kP1, &i, nullptr);
    return std::make_pair(status, h);
  };
  // Returns the handle or null. No handle here carries the root alone, so a path that has gone
  // cannot be answered by a shorter prefix.
  const auto locate = [&](PciPath &path) {
    EFI_DEVICE_PATH_PROTOCOL *remaining = path.path();
    EFI_HANDLE found = nullptr;
    return bs->LocateDevicePath(&kP1, &remaining, &found) == EFI_SUCCESS ? found : nullptr;
  };

  auto [status, first] = install_path(a);
  ASSERT_EQ(status, EFI_SUCCESS);
  // Another address but the same bytes, so the path counts as taken.
  EXPECT_EQ(install_path(a_again).first, EFI_ALREADY_STARTED);
  // Removes the path together with kP1, which leaves the handle empty and makes the path free
  // again.
  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(first, &EFI_DEVICE_PATH_PROTOCOL_GUID, a.path(), &kP1, &i, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(locate(a), nullptr);
  auto [again, second] = install_path(a_again);
  ASSERT_EQ(again, EFI_SUCCESS);
  // Found through `a` although `a_again` is what is installed: the lookup goes by content.
  EXPECT_EQ(locate(a), second);

  // Reinstalled with path b: a is free, b is taken.
  ASSERT_EQ(bs->ReinstallProtocolInterface(second, &EFI_DEVICE_PATH_PROTOCOL_GUID, a_again.path(), b.path()),
            EFI_SUCCESS);
  EXPECT_EQ(locate(b), second);
  // The old path must have left the index when the new one replaced it.
  EXPECT_EQ(locate(a), nullptr);
  PciPath b_again(2);
  EXPECT_EQ(install_path(b_again).first, EFI_ALREADY_STARTED);

  // An uninstall refused midway puts the path back.
  EFI_HANDLE third = nullptr;
  // Carries kP2 and not kP1, so `locate` cannot see this handle. Whether its path is back is
  // tested by trying to install an equal one.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&third, &EFI_DEVICE_PATH_PROTOCOL_GUID, c.path(), &kP2, &j, nullptr),
            EFI_SUCCESS);
  EFI_HANDLE app = NewHandle(TestGuid(20), &j);
  void *iface = nullptr;
  // Blocks the uninstall of kP2, the second entry of the list below.
  ASSERT_EQ(bs->OpenProtocol(third, &kP2, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  // The path is removed first and kP2 is then refused, so the path has to be restored to the
  // handle and to the index.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(third, &EFI_DEVICE_PATH_PROTOCOL_GUID, c.path(), &kP2, &j, nullptr),
            EFI_INVALID_PARAMETER);
  PciPath c_again(3);
  EXPECT_EQ(install_path(c_again).first, EFI_ALREADY_STARTED);
  // None of these steps, the refused ones included, may record a fault.
  EXPECT_EQ(env.faults().size(), 0u);
}

// Two handles with one path (the single install does not refuse it): the
// lookup reports the fault and answers with the handle that got the
// protocol first.
TEST_F(EnvironmentTest, LocateDevicePathReportsTwoHandlesWithOnePath) {
  PciPath a(1), a_again(1);
  int i = 0;
  EFI_HANDLE first = nullptr, second = nullptr;
  // `second` gets its path first but kP1 last, so the order of the paths and the order of the
  // protocol disagree.
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, a_again.path()),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, a.path()),
            EFI_SUCCESS);
  // Decides the answer: `first` receives kP1 before `second` does.
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kP1, EFI_NATIVE_INTERFACE, &i), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kP1, EFI_NATIVE_INTERFACE, &i), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *remaining = a.path();
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&kP1, &remaining, &found), EFI_SUCCESS);
  // Would be `second` if the order in which the paths were installed counted.
  EXPECT_EQ(found, first);
  // The duplicate is recorded once, by the lookup and not by the installs.
  ASSERT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(env.faults().list()[0].service, "LocateDevicePath");
}

}  // namespace
}  // namespace host_core_test
