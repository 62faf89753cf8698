// OpenProtocol and CloseProtocol: the attribute rules, the parameter checks
// and the open records they leave.
#include <gtest/gtest.h>

#include "tests/host_core/test_driver.h"
#include "tests/support/case_name.h"

namespace host_core_test {
namespace {

// Checks who may open a protocol interface, with which attributes, and what open records result.
// The parameterised test makes some preparatory opens on one target handle, performs the open
// under test, then compares status, returned interface and the handle's record list with a table
// row. Rows name the participants symbolically, because the real handles are created per test in
// SetUp. The remaining tests cover null arguments, CloseProtocol, and OpenProtocolInformation with
// the pool buffer it returns.
constexpr EFI_GUID kTarget = TestGuid(1);
// Not installed on any handle in these tests, so asking for it exercises the unsupported and
// not-found answers.
constexpr EFI_GUID kMissing = TestGuid(2);
// Gives agents and controllers something to carry: a handle exists only while it has a protocol.
constexpr EFI_GUID kPlain = TestGuid(3);

// Short names keep the rows of the case table readable. The attributes are single bits, and DRIVER
// and EXCL may be combined.
constexpr UINT32 BY_HANDLE = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 GET = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 TEST = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 CHILD = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 EXCL = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Who takes part in an open: the handle carrying kTarget, two agents, a
// controller; none and bogus values for the parameter checks.
enum class Who { kNone, kTarget, kAgent1, kAgent2, kController, kBogus };

// One OpenProtocol call, or one open record expected from it, with the participants still
// symbolic.
struct Open {
  Who agent;
  Who controller;
  UINT32 attributes;
};

// One row: the opens already in place, the open under test, and the state it must leave.
struct OpenCase {
  const char *name;
  // These go to the target handle and kTarget whatever `handle` and `protocol_missing` say.
  std::vector<Open> before;  // opens made first, each must succeed
  // The handle passed in the request; kNone and kBogus test its validation.
  Who handle;
  bool protocol_missing;     // ask for a protocol the handle lacks
  bool null_interface;       // pass a null Interface pointer
  Open request;
  EFI_STATUS expected;
  // Independent of the status: a repeated BY_DRIVER open by the same agent fails with
  // EFI_ALREADY_STARTED and still returns the interface.
  bool interface_returned;   // *Interface is the installed interface afterwards
  std::vector<Open> after;   // the open records afterwards (counts below)
  // Runs parallel to `after`. Left empty, it means an open count of 1 for each record.
  std::vector<UINT32> counts;
};

// Creates a target and three plain handles afresh for each row, so no open record carries over
// from one row to the next.
class OpenProtocolMatrix : public EnvironmentTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  // Its address is the interface; the value is not used.
  int target_interface = 0;
  // Shared as the interface of all three plain handles, and also the value `iface` holds before
  // the call under test.
  int plain = 0;
  // Its address serves as a handle that was never created.
  int bogus_storage = 0;
  EFI_HANDLE target = nullptr, agent1 = nullptr, agent2 = nullptr, controller = nullptr;

  // The three plain handles are distinct although they carry the same protocol and the same
  // interface pointer.
  void SetUp() override {
    target = NewHandle(kTarget, &target_interface);
    agent1 = NewHandle(kPlain, &plain);
    agent2 = NewHandle(kPlain, &plain);
    controller = NewHandle(kPlain, &plain);
  }

  // Turns a symbolic participant into this test's handle. The table cannot hold handles itself,
  // because its values are built before any SetUp has run.
  EFI_HANDLE H(Who w) {
    switch (w) {
      case Who::kNone: return nullptr;
      case Who::kTarget: return target;
      case Who::kAgent1: return agent1;
      case Who::kAgent2: return agent2;
      case Who::kController: return controller;
      case Who::kBogus: return &bogus_storage;
    }
    // Follows a switch that covers every enumerator, so that the function has a return on each
    // path.
    return nullptr;
  }
};

TEST_P(OpenProtocolMatrix, StatusInterfaceAndRecords) {
  const OpenCase &c = GetParam();
  for (const Open &o : c.before) {
    void *iface = nullptr;
    // ASSERT, because the expected result of the row means nothing if a preparatory open failed.
    ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, H(o.agent), H(o.controller), o.attributes), EFI_SUCCESS);
  }
  void *iface = &plain;  // neither null nor the answer
  // Passing null for Interface is itself a tested input: a TEST open accepts it, a GET open
  // refuses it.
  EFI_STATUS status = bs->OpenProtocol(H(c.handle), c.protocol_missing ? &kMissing : &kTarget,
                                       c.null_interface ? nullptr : &iface, H(c.request.agent),
                                       H(c.request.controller), c.request.attributes);
  EXPECT_EQ(status, c.expected);
  // Every open but a test one answers through *Interface: the interface,
  // or null when refused.
  if (!c.null_interface && c.request.attributes != TEST) {
    // A refused open has to overwrite the initial `&plain` with null, so leaving the variable
    // untouched fails the check.
    EXPECT_EQ(iface, c.interface_returned ? static_cast<void *>(&target_interface) : nullptr);
  }
  // Read from the real target even when the request named a null or bogus handle, so a refused
  // open must not have left a record here.
  std::vector<host::OpenRecord> records = env.handles().Opens(target, kTarget);
  // Guards the indexing of `c.after` in the loop.
  ASSERT_EQ(records.size(), c.after.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].agent, H(c.after[i].agent)) << "record " << i;
    EXPECT_EQ(records[i].controller, H(c.after[i].controller)) << "record " << i;
    EXPECT_EQ(records[i].attributes, c.after[i].attributes) << "record " << i;
    // Repeating a GET with the same agent and controller keeps one record and raises its count to
    // 2.
    EXPECT_EQ(records[i].open_count, c.counts.empty() ? 1u : c.counts[i]) << "record " << i;
  }
}

using W = Who;
// Agent 1 opening for the controller BY_DRIVER, the starting point of several rows.
const Open A1C_DRIVER{W::kAgent1, W::kController, DRIVER};

// A BY_DRIVER or exclusive holder blocks another agent's BY_DRIVER or exclusive open, while GET is
// granted beside either and adds its own record. BY_DRIVER needs a valid agent and a controller, a
// child open needs a controller other than the handle itself, and an exclusive open needs an
// agent. Of the attribute combinations, DRIVER with EXCL is accepted, while GET with TEST and
// CHILD with DRIVER are refused. A GET without an agent succeeds but leaves no record.
INSTANTIATE_TEST_SUITE_P(
    Attributes, OpenProtocolMatrix,
    ::testing::Values(
        OpenCase{"GetRecordsOpen", {}, W::kTarget, false, false, {W::kAgent1, W::kController, GET}, EFI_SUCCESS, true,
                 {{W::kAgent1, W::kController, GET}}, {}},
        OpenCase{"SameGetTwiceCounts", {{W::kAgent1, W::kController, GET}}, W::kTarget, false, false,
                 {W::kAgent1, W::kController, GET}, EFI_SUCCESS, true, {{W::kAgent1, W::kController, GET}}, {2}},
        OpenCase{"GetWithoutAgentLeavesNoRecord", {}, W::kTarget, false, false, {W::kNone, W::kNone, GET},
                 EFI_SUCCESS, true, {}, {}},
        OpenCase{"ByHandleRecords", {}, W::kTarget, false, false, {W::kAgent1, W::kNone, BY_HANDLE}, EFI_SUCCESS,
                 true, {{W::kAgent1, W::kNone, BY_HANDLE}}, {}},
        OpenCase{"TestWithNullInterface", {}, W::kTarget, false, true, {W::kAgent1, W::kController, TEST},
                 EFI_SUCCESS, false, {{W::kAgent1, W::kController, TEST}}, {}},
        OpenCase{"TestOfMissingProtocol", {}, W::kTarget, true, true, {W::kAgent1, W::kController, TEST},
                 EFI_UNSUPPORTED, false, {}, {}},
        OpenCase{"ByDriver", {}, W::kTarget, false, false, A1C_DRIVER, EFI_SUCCESS, true, {A1C_DRIVER}, {}},
        OpenCase{"ByDriverSameAgentAgain", {A1C_DRIVER}, W::kTarget, false, false, A1C_DRIVER, EFI_ALREADY_STARTED,
                 true, {A1C_DRIVER}, {}},
        OpenCase{"ByDriverOtherAgent", {A1C_DRIVER}, W::kTarget, false, false, {W::kAgent2, W::kController, DRIVER},
                 EFI_ACCESS_DENIED, false, {A1C_DRIVER}, {}},
        OpenCase{"ByDriverAfterDriverExclusive", {{W::kAgent1, W::kController, DRIVER | EXCL}}, W::kTarget, false,
                 false, {W::kAgent2, W::kController, DRIVER}, EFI_ACCESS_DENIED, false,
                 {{W::kAgent1, W::kController, DRIVER | EXCL}}, {}},
        OpenCase{"DriverExclusiveSameAgentAgain", {{W::kAgent1, W::kController, DRIVER | EXCL}}, W::kTarget, false,
                 false, {W::kAgent1, W::kController, DRIVER | EXCL}, EFI_ALREADY_STARTED, true,
                 {{W::kAgent1, W::kController, DRIVER | EXCL}}, {}},
        OpenCase{"ExclusiveAfterExclusive", {{W::kAgent1, W::kNone, EXCL}}, W::kTarget, false, false,
                 {W::kAgent2, W::kNone, EXCL}, EFI_ACCESS_DENIED, false, {{W::kAgent1, W::kNone, EXCL}}, {}},
        OpenCase{"ByDriverAfterExclusive", {{W::kAgent1, W::kNone, EXCL}}, W::kTarget, false, false,
                 {W::kAgent2, W::kController, DRIVER}, EFI_ACCESS_DENIED, false, {{W::kAgent1, W::kNone, EXCL}}, {}},
        OpenCase{"GetBesideExclusive", {{W::kAgent1, W::kNone, EXCL}}, W::kTarget, false, false,
                 {W::kAgent2, W::kNone, GET}, EFI_SUCCESS, true,
                 {{W::kAgent1, W::kNone, EXCL}, {W::kAgent2, W::kNone, GET}}, {}},
        OpenCase{"GetBesideByDriver", {A1C_DRIVER}, W::kTarget, false, false, {W::kAgent2, W::kController, GET},
                 EFI_SUCCESS, true, {A1C_DRIVER, {W::kAgent2, W::kController, GET}}, {}},
        // The holder is no driver (no binding on its handle): it cannot be
        // disconnected, so the exclusive open is refused and nothing changes.
        OpenCase{"ExclusiveCannotDisconnectNonDriver", {A1C_DRIVER}, W::kTarget, false, false,
                 {W::kAgent2, W::kNone, EXCL}, EFI_ACCESS_DENIED, false, {A1C_DRIVER}, {}},
        OpenCase{"ChildController", {}, W::kTarget, false, false, {W::kAgent1, W::kController, CHILD}, EFI_SUCCESS,
                 true, {{W::kAgent1, W::kController, CHILD}}, {}},
        OpenCase{"ChildControllerIsTheHandle", {}, W::kTarget, false, false, {W::kAgent1, W::kTarget, CHILD},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ChildWithoutController", {}, W::kTarget, false, false, {W::kAgent1, W::kNone, CHILD},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ByDriverWithoutAgent", {}, W::kTarget, false, false, {W::kNone, W::kController, DRIVER},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ByDriverWithoutController", {}, W::kTarget, false, false, {W::kAgent1, W::kNone, DRIVER},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ByDriverWithBogusAgent", {}, W::kTarget, false, false, {W::kBogus, W::kController, DRIVER},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ExclusiveWithoutAgent", {}, W::kTarget, false, false, {W::kNone, W::kNone, EXCL},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"NoAttributes", {}, W::kTarget, false, false, {W::kAgent1, W::kController, 0},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"TwoInformationalBits", {}, W::kTarget, false, false, {W::kAgent1, W::kController, GET | TEST},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"UnknownBit", {}, W::kTarget, false, false, {W::kAgent1, W::kController, 0x40},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"ChildAndDriver", {}, W::kTarget, false, false, {W::kAgent1, W::kController, CHILD | DRIVER},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"GetWithNullInterface", {}, W::kTarget, false, true, {W::kAgent1, W::kController, GET},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"GetOfMissingProtocol", {}, W::kTarget, true, false, {W::kAgent1, W::kController, GET},
                 EFI_UNSUPPORTED, false, {}, {}},
        OpenCase{"BogusHandle", {}, W::kBogus, false, false, {W::kAgent1, W::kController, GET},
                 EFI_INVALID_PARAMETER, false, {}, {}},
        OpenCase{"NullHandle", {}, W::kNone, false, false, {W::kAgent1, W::kController, GET}, EFI_INVALID_PARAMETER,
                 false, {}, {}}),
    nvmetest::CaseName());

TEST_F(EnvironmentTest, OpenProtocolRefusesNullProtocol) {
  int x = 0;
  EFI_HANDLE h = NewHandle(kTarget, &x);
  void *iface = nullptr;
  // The handle acts as its own agent, so the null protocol is the one invalid argument.
  EXPECT_EQ(bs->OpenProtocol(h, nullptr, &iface, h, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
}

TEST_F(EnvironmentTest, OpenProtocolOnMissingProtocolClearsInterface) {
  int x = 0;
  EFI_HANDLE h = NewHandle(kTarget, &x);
  // Starts as a non-null pointer, so the null found afterwards must have been written by the
  // failing call.
  void *iface = &x;
  EXPECT_EQ(bs->OpenProtocol(h, &kMissing, &iface, h, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);
}

TEST_F(EnvironmentTest, CloseProtocolRemovesEveryOpenOfThePair) {
  int x = 0;
  EFI_HANDLE target = NewHandle(kTarget, &x);
  EFI_HANDLE agent = NewHandle(kPlain, &x);
  EFI_HANDLE other = NewHandle(kPlain, &x);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, agent, nullptr, GET), EFI_SUCCESS);
  // Same agent and controller but another attribute, which makes a second record instead of
  // raising a count.
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, agent, nullptr, TEST), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, other, nullptr, GET), EFI_SUCCESS);

  // CloseProtocol takes no attribute: it matches on agent and controller, so this one call removes
  // both the GET and the TEST record.
  EXPECT_EQ(bs->CloseProtocol(target, &kTarget, agent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(env.handles().Opens(target, kTarget).size(), 1u);
  // The record of the other agent is the one that stays.
  EXPECT_EQ(env.handles().Opens(target, kTarget)[0].agent, other);
  // Nothing left for that pair; other failures leave the record alone.
  EXPECT_EQ(bs->CloseProtocol(target, &kTarget, agent, nullptr), EFI_NOT_FOUND);
  // The agent matches but the record was opened with a null controller, so the pair as a whole
  // does not.
  EXPECT_EQ(bs->CloseProtocol(target, &kTarget, other, agent), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(target, &kMissing, other, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(target, nullptr, other, nullptr), EFI_INVALID_PARAMETER);
  // The agent is required, the controller is not: the successful close above passed null for it.
  EXPECT_EQ(bs->CloseProtocol(target, &kTarget, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The address of a local variable is not a handle, and it is refused before any search for a
  // record.
  EXPECT_EQ(bs->CloseProtocol(&x, &kTarget, other, nullptr), EFI_INVALID_PARAMETER);
  // Six failed closes later, the surviving record is still there.
  EXPECT_EQ(env.handles().Opens(target, kTarget).size(), 1u);
}

TEST_F(EnvironmentTest, OpenProtocolInformationIsAPoolBufferTheCallerFrees) {
  int x = 0;
  EFI_HANDLE target = NewHandle(kTarget, &x);
  EFI_HANDLE agent = NewHandle(kPlain, &x);
  EFI_HANDLE controller = NewHandle(kPlain, &x);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, agent, controller, DRIVER), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, agent, nullptr, GET), EFI_SUCCESS);
  // Repeats the previous open exactly, so it raises the count of that record and adds no entry.
  ASSERT_EQ(bs->OpenProtocol(target, &kTarget, &iface, agent, nullptr, GET), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(target, &kTarget, &entries, &count), EFI_SUCCESS);
  // Three opens give two entries: one BY_DRIVER, and one GET with a count of 2. ASSERT guards the
  // indexing below.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, agent);
  // Entries come in the order the opens were made, so the BY_DRIVER record is first.
  EXPECT_EQ(entries[0].ControllerHandle, controller);
  EXPECT_EQ(entries[0].Attributes, DRIVER);
  EXPECT_EQ(entries[0].OpenCount, 1u);
  EXPECT_EQ(entries[1].Attributes, GET);
  EXPECT_EQ(entries[1].OpenCount, 2u);
  // Looks up the returned array as an allocation of two entries, which shows that it came from the
  // tracked memory services.
  const host::Allocation *a = env.memory().FindAllocation(entries, count * sizeof(*entries));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, EfiBootServicesData);
  // The caller owns the array. If it were not freed, the leak check at the end would report it.
  EXPECT_EQ(bs->FreePool(entries), EFI_SUCCESS);

  EXPECT_EQ(bs->OpenProtocolInformation(target, &kMissing, &entries, &count), EFI_NOT_FOUND);
  EXPECT_EQ(bs->OpenProtocolInformation(&x, &kTarget, &entries, &count), EFI_INVALID_PARAMETER);
  // Also covers the two failed calls above, which must not leave a buffer behind.
  EXPECT_TRUE(env.memory().Leaks().empty()) << env.memory().Leaks().ToString();
}

}  // namespace
}  // namespace host_core_test
