// ConnectController and DisconnectController with small drivers: binding
// order, Supported/Start sequence, children, Stop order, statuses, and the
// disconnects that uninstall and exclusive opens force.
#include <gtest/gtest.h>

#include <memory>

#include "tests/host_core/test_driver.h"
#include "tests/support/case_name.h"

namespace host_core_test {
namespace {

// Drives ConnectController, DisconnectController and the protocol services through the boot
// services table, with scripted drivers that append each call they get to one shared log. A
// typical test makes a controller handle, installs drivers with AddDriver, connects, clears the
// log so that only the calls of the next step remain, and compares the log and the handle database
// with what is expected. Installation order matters, since tests reach drivers by index and equal
// versions are asked in that order. BusTest starts from a bus handle and two installed drivers but
// leaves connecting to the test.
class DriverModelTest : public EnvironmentTest {
 protected:
  int bus_interface = 0;

  // The driver keeps a pointer to the fixture's log, so the calls of several drivers interleave
  // there in real order. The returned reference survives later AddDriver calls, because growing
  // the vector moves the unique_ptrs and not the drivers. A failed Install is recorded as a test
  // failure but does not end the test.
  TestDriver &AddDriver(DriverSpec spec) {
    drivers.push_back(std::make_unique<TestDriver>(std::move(spec), &log));
    EXPECT_EQ(drivers.back()->Install(bs), EFI_SUCCESS);
    return *drivers.back();
  }
  // Reduces the log to driver names in call order, keeping repeats and dropping controller and
  // child count. For a log of high Supported, high Start, low Start, asking for "Start" gives
  // {"high", "low"}.
  std::vector<std::string> CallsOf(const std::string &member) const {
    std::vector<std::string> out;
    for (const DriverCall &c : log)
      if (c.member == member) out.push_back(c.driver);
    return out;
  }

  // In installation order, so drivers[0] is the first one added whatever its version. As a member
  // of the derived class it is destroyed before the log and the environment of the base class,
  // which the drivers use.
  std::vector<std::unique_ptr<TestDriver>> drivers;
};

struct OrderCase {
  const char *name;
  std::vector<std::pair<std::string, UINT32>> drivers;  // installation order, with Version
  // When this is empty the test passes a null list instead of a list holding only its terminator.
  std::vector<std::string> named;                      // DriverImageHandle list, by name
  // Has to name each installed driver once, as the whole list of Supported calls is compared.
  std::vector<std::string> expected_supported_order;
};

class BindingOrder : public DriverModelTest, public ::testing::WithParamInterface<OrderCase> {};

// No driver supports the controller (none consumes what it carries), so
// each binding's Supported is asked exactly once, in connect order.
TEST_P(BindingOrder, SupportedIsAskedInConnectOrder) {
  const OrderCase &c = GetParam();
  EFI_HANDLE controller = NewHandle(TestGuid(7), &bus_interface);
  for (const auto &[name, version] : c.drivers) AddDriver({.name = name, .version = version});
  std::vector<EFI_HANDLE> named;
  // The outer loop runs over the names, so the handles come out in the order of the case and not
  // in installation order. A name that matches no driver adds nothing.
  for (const std::string &n : c.named)
    for (auto &d : drivers)
      if (d->spec().name == n) named.push_back(d->handle());
  // The driver list carries no length; a null handle ends it.
  named.push_back(nullptr);
  EXPECT_EQ(bs->ConnectController(controller, c.named.empty() ? nullptr : named.data(), nullptr, FALSE),
            EFI_NOT_FOUND);
  EXPECT_EQ(CallsOf("Supported"), c.expected_supported_order);
  EXPECT_TRUE(CallsOf("Start").empty());
}

// In the second case b and d share version 5 and go first in installation order, then a, c and e
// with version 2. In the third, v2 and v1 lead because they are named, although v1 is the lowest
// version; the rest follow by version, v4 before v3, and the named ones are not asked again.
INSTANTIATE_TEST_SUITE_P(
    Connect, BindingOrder,
    ::testing::Values(
        OrderCase{"HighestVersionFirst", {{"v1", 1}, {"v3", 3}, {"v2", 2}}, {}, {"v3", "v2", "v1"}},
        OrderCase{"InstallationOrderAmongEquals",
                  {{"a", 2}, {"b", 5}, {"c", 2}, {"d", 5}, {"e", 2}},
                  {},
                  {"b", "d", "a", "c", "e"}},
        OrderCase{"NamedDriversFirstInTheirOrder",
                  {{"v1", 1}, {"v3", 3}, {"v2", 2}, {"v4", 4}},
                  {"v2", "v1"},
                  {"v2", "v1", "v4", "v3"}}),
    nvmetest::CaseName());

TEST_F(DriverModelTest, NoBindingAtAllIsNotFound) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // The address of a local is a non-null pointer that was never installed as a handle, so it must
  // be told apart from a real handle that merely finds no driver.
  int bogus = 0;
  EXPECT_EQ(bs->ConnectController(&bogus, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, EachSupportingDriverStartsOnceAndTheListIsWalkedAgain) {
  static constexpr EFI_GUID kOther = TestGuid(8);
  EFI_HANDLE controller = nullptr;
  int other = 0;
  // Two protocols on one handle let two drivers manage it at once, each holding a different one.
  ASSERT_EQ(
      bs->InstallMultipleProtocolInterfaces(&controller, &kBusProtocol, &bus_interface, &kOther, &other, nullptr),
      EFI_SUCCESS);
  AddDriver({.name = "low", .version = 1, .consumes = kOther});
  AddDriver({.name = "high", .version = 9});
  // Wants the bus protocol BY_DRIVER as well: refused once "high" holds it.
  AddDriver({.name = "rival", .version = 5});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  // "high" (9) starts and the walk begins again: "rival" (5) refuses, "low" (1) starts. The third
  // walk asks only "rival", since drivers already started in this connect are skipped, and ends
  // because nobody starts.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"high", "Supported"}, {"high", "Start"},    {"rival", "Supported"},
      {"low", "Supported"},  {"low", "Start"},     {"rival", "Supported"},
  };
  // The loop below indexes the log by the expected size, so a shorter log has to stop the test
  // here.
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log[i].driver, expected[i].first) << i;
    EXPECT_EQ(log[i].member, expected[i].second) << i;
    EXPECT_EQ(log[i].controller, controller);
  }
  // drivers[1] is "high": the agents are expected in the order they started, not in the order they
  // were installed.
  EXPECT_EQ(env.handles().ManagingAgents(controller),
            (std::vector<EFI_HANDLE>{drivers[1]->handle(), drivers[0]->handle()}));

  // Connecting again starts nobody (both answer EFI_ALREADY_STARTED).
  log.clear();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_TRUE(CallsOf("Start").empty());
  ExpectNoFaults();
}

TEST_F(DriverModelTest, FailedStartIsNotFoundAndRemainingPathReachesBothMembers) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  // Supported accepts the controller and only Start fails, so the connect goes through both
  // members and still ends with nothing started.
  AddDriver({.name = "broken", .start_status = EFI_DEVICE_ERROR});
#pragma pack(push, 1)
  // A device path is walked by node length, so the end node has to follow the PCI node without a
  // gap. The length bytes {6, 0} are 6 in little-endian order: a 4-byte header, function 0 and
  // device 3. The end node is the bare 4-byte header.
  struct {
    PCI_DEVICE_PATH pci;
    EFI_DEVICE_PATH_PROTOCOL end;
  } path = {{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, 0, 3},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
#pragma pack(pop)
  EXPECT_EQ(bs->ConnectController(controller, nullptr, &path.pci.Header, FALSE), EFI_NOT_FOUND);
  // Just one Supported and one Start: a driver whose Start failed is not tried again within the
  // same connect. The driver's own error does not reach the caller, who sees EFI_NOT_FOUND.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].has_remaining_path && log[1].has_remaining_path);

  // A remaining path that is only its end node: nothing started is success.
  log.clear();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, &path.end, FALSE), EFI_SUCCESS);
  // Success here does not mean that drivers are left out: Start was still asked once, and failed.
  EXPECT_EQ(CallsOf("Start"), std::vector<std::string>{"broken"});
}

// A bus driver making two children, and a driver for the children.
class BusTest : public DriverModelTest {
 protected:
  // The accessors below rely on this order: the bus driver is drivers[0], the leaf driver
  // drivers[1]. Neither sets a version, so they tie and the bus driver is asked first on each
  // handle. Nothing is connected yet, so that each test can choose a recursive connect or not.
  void SetUp() override {
    bus = NewHandle(kBusProtocol, &bus_interface);
    AddDriver({.name = "bus", .children = 2});
    AddDriver({.name = "leaf", .consumes = kChildProtocol});
  }
  TestDriver &bus_driver() { return *drivers[0]; }
  TestDriver &leaf_driver() { return *drivers[1]; }
  EFI_HANDLE bus = nullptr;
};

TEST_F(BusTest, RecursiveConnectReachesTheChildren) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(bus_driver().children().size(), 2u);
  const EFI_HANDLE c1 = bus_driver().children()[0], c2 = bus_driver().children()[1];
  // After the bus driver starts, the second walk asks only the leaf driver, which finds no child
  // protocol on the bus handle. Then each child gets a connect of its own: the bus driver refuses,
  // the leaf driver starts, and the last walk asks the bus driver once more. The first child is
  // finished before the second begins.
  const std::vector<DriverCall> expected = {
      {"bus", "Supported", bus},  {"bus", "Start", bus},       {"leaf", "Supported", bus},
      {"bus", "Supported", c1},
      {"leaf", "Supported", c1},  {"leaf", "Start", c1},       {"bus", "Supported", c1},
      {"bus", "Supported", c2},   {"leaf", "Supported", c2},   {"leaf", "Start", c2},
      {"bus", "Supported", c2},
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(env.handles().Children(bus, bus_driver().handle()), (std::vector<EFI_HANDLE>{c1, c2}));
  ExpectNoFaults();
}

TEST_F(BusTest, NonRecursiveConnectLeavesChildrenAlone) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The two children exist by now, but the leaf driver was not started on them.
  EXPECT_EQ(CallsOf("Start"), std::vector<std::string>{"bus"});
}

TEST_F(BusTest, DisconnectStopsChildrenFirstThenTheController) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Copied before the disconnect, which empties the driver's own list of children.
  const EFI_HANDLE c1 = bus_driver().children()[0], c2 = bus_driver().children()[1];
  log.clear();
  ASSERT_EQ(bs->DisconnectController(bus, nullptr, nullptr), EFI_SUCCESS);
  // The children's own driver is stopped as each child goes away: the
  // uninstall of the child's protocol disconnects it first.
  const std::vector<DriverCall> expected = {
      {"bus", "Stop", bus, 2}, {"leaf", "Stop", c1, 0}, {"leaf", "Stop", c2, 0}, {"bus", "Stop", bus, 0}};
  // The last field is the number of children passed to Stop. Both children go in one call with 2,
  // and the leaf driver's stops are logged after it because they happen inside it. Only then comes
  // the call with 0, which releases the controller itself.
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(bus_driver().children().empty());
  // The child's handle disappears with its last protocol, so c1 must not be used as a handle from
  // here on.
  EXPECT_FALSE(env.handles().IsHandle(c1));
  EXPECT_TRUE(env.handles().Opens(bus, kBusProtocol).empty());
  // Nothing manages it any more: a second disconnect succeeds doing nothing.
  log.clear();
  EXPECT_EQ(bs->DisconnectController(bus, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(log.empty());
  ExpectNoFaults();
}

TEST_F(BusTest, DisconnectOfOneChildKeepsTheController) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, FALSE), EFI_SUCCESS);
  const EFI_HANDLE c1 = bus_driver().children()[0], c2 = bus_driver().children()[1];
  log.clear();
  ASSERT_EQ(bs->DisconnectController(bus, bus_driver().handle(), c2), EFI_SUCCESS);
  // One Stop with a child count of 1 and no following Stop with 0: as c1 is still there, the bus
  // driver has to keep the controller.
  EXPECT_EQ(log, (std::vector<DriverCall>{{"bus", "Stop", bus, 1}}));
  EXPECT_EQ(bus_driver().children(), std::vector<EFI_HANDLE>{c1});
  EXPECT_TRUE(env.handles().AgentManages(bus, bus_driver().handle()));
}

TEST_F(BusTest, DisconnectStatuses) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, FALSE), EFI_SUCCESS);
  int bogus = 0;
  // A valid handle that is neither a child of the bus nor a driver, so it gets past the handle
  // checks and exercises the later ones.
  EFI_HANDLE stranger = NewHandle(TestGuid(9), &bogus);
  // The same bogus pointer in each of the three positions: controller, driver, child.
  EXPECT_EQ(bs->DisconnectController(&bogus, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->DisconnectController(bus, &bogus, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->DisconnectController(bus, nullptr, &bogus), EFI_INVALID_PARAMETER);
  // A driver that does not manage the controller, and a child that is not its.
  EXPECT_EQ(bs->DisconnectController(bus, leaf_driver().handle(), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->DisconnectController(bus, bus_driver().handle(), stranger), EFI_NOT_FOUND);
  // A handle without a binding named as the driver.
  EXPECT_EQ(bs->DisconnectController(bus, stranger, nullptr), EFI_INVALID_PARAMETER);
  // None of the refused calls above may have stopped anything on the way.
  EXPECT_EQ(bus_driver().children().size(), 2u);
}

TEST_F(BusTest, StopWithoutChildrenIsRefusedWhileAChildStays) {
  ASSERT_EQ(bs->ConnectController(bus, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The child's own open keeps its uninstall from happening: Stop of the
  // children fails, so the controller's Stop is never asked.
  EFI_HANDLE c1 = bus_driver().children()[0];
  EFI_HANDLE holder = NewHandle(TestGuid(10), &bus_interface);
  void *iface = nullptr;
  // The leaf driver was never connected to the child, so this open is the only thing in the way of
  // the uninstall. The holder has no driver binding through which it could be disconnected.
  ASSERT_EQ(bs->OpenProtocol(c1, &kChildProtocol, &iface, holder, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->DisconnectController(bus, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(CallsOf("Stop"), std::vector<std::string>{"bus"});
  EXPECT_TRUE(env.handles().AgentManages(bus, bus_driver().handle()));
}

TEST_F(DriverModelTest, UninstallDisconnectsTheDriverHoldingTheInterface) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  AddDriver({.name = "d"});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBusProtocol, &bus_interface), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<DriverCall>{{"d", "Stop", controller, 0}}));
  // The bus protocol was all the handle carried, so removing it removes the handle too.
  EXPECT_FALSE(env.handles().IsHandle(controller));
  ExpectNoFaults();
}

TEST_F(DriverModelTest, UninstallRefusedWhenStopFailsAndTheDriverStays) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  AddDriver({.name = "d", .stop_status = EFI_DEVICE_ERROR});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The failed Stop leaves the driver's open in place, and the uninstall has to give up without
  // changing anything: protocol and driver both stay.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBusProtocol, &bus_interface), EFI_ACCESS_DENIED);
  EXPECT_TRUE(env.handles().HasProtocol(controller, kBusProtocol));
  EXPECT_TRUE(env.handles().AgentManages(controller, drivers[0]->handle()));
}

TEST_F(DriverModelTest, UninstallRefusedWhenStopKeepsItsOpen) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  AddDriver({.name = "d", .keep_open_in_stop = true});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBusProtocol, &bus_interface), EFI_ACCESS_DENIED);
  EXPECT_TRUE(env.handles().HasProtocol(controller, kBusProtocol));
  // Unlike a Stop that reports an error, a Stop that leaves its open behind is also recorded as a
  // fault, under the name of the service that ran into it.
  ASSERT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(env.faults().list()[0].service, "UninstallProtocolInterface");
}

TEST_F(DriverModelTest, UninstallRefusedWhileAChildOpenRemainsThenReconnects) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  EFI_HANDLE agent = NewHandle(TestGuid(11), &bus_interface);
  EFI_HANDLE child = NewHandle(TestGuid(12), &bus_interface);
  AddDriver({.name = "d"});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  void *iface = nullptr;
  // This open belongs to a plain handle and not to a driver, so stopping "d" does not close it and
  // the uninstall is still blocked afterwards.
  ASSERT_EQ(bs->OpenProtocol(controller, &kBusProtocol, &iface, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBusProtocol, &bus_interface), EFI_ACCESS_DENIED);
  // The driver was stopped, then connected again.
  EXPECT_EQ(CallsOf("Stop"), std::vector<std::string>{"d"});
  // The log was cleared after the first connect, so this Start can only be the reconnect.
  EXPECT_EQ(CallsOf("Start"), std::vector<std::string>{"d"});
  EXPECT_TRUE(env.handles().AgentManages(controller, drivers[0]->handle()));
}

TEST_F(DriverModelTest, ReinstallDisconnectsAndReconnectsWithTheNewInterface) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  AddDriver({.name = "d"});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  int replacement = 0;
  ASSERT_EQ(bs->ReinstallProtocolInterface(controller, &kBusProtocol, &bus_interface, &replacement), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("Stop"), std::vector<std::string>{"d"});
  EXPECT_EQ(CallsOf("Start"), std::vector<std::string>{"d"});
  EXPECT_EQ(env.handles().Interface(controller, kBusProtocol), &replacement);
  // The handle now carries the replacement, so the old pointer no longer matches an installed
  // interface, although the protocol is still there.
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, &kBusProtocol, &bus_interface, &replacement), EFI_NOT_FOUND);
}

TEST_F(DriverModelTest, ExclusiveOpenDisconnectsTheDriver) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  EFI_HANDLE app = NewHandle(TestGuid(13), &bus_interface);
  AddDriver({.name = "d"});
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(controller, &kBusProtocol, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<DriverCall>{{"d", "Stop", controller, 0}}));
  std::vector<host::OpenRecord> opens = env.handles().Opens(controller, kBusProtocol);
  // A count of one shows that the stopped driver's own open is gone; what remains is the
  // application's.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].agent, app);
  // While the exclusive open stands the driver cannot come back.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Closed with the same agent and null controller as it was opened with, since these identify the
  // open. Only then can the driver take the protocol again.
  ASSERT_EQ(bs->CloseProtocol(controller, &kBusProtocol, app, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ServicesAboveTheirTplAreRefused) {
  EFI_HANDLE controller = NewHandle(kBusProtocol, &bus_interface);
  AddDriver({.name = "d"});
  // TPL_NOTIFY is 16, above TPL_CALLBACK at 8. The previous level is kept so that the checks below
  // run at the level the test began with.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  // The call is refused before a driver is asked, and it is recorded as a fault besides returning
  // a status.
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(env.faults().list()[0].service, "ConnectController");
}

}  // namespace
}  // namespace host_core_test
