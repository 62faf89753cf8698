// Connect and disconnect cycles of a controller with a host memory buffer
// and a shutdown at reset, with one allocation or one Map of the connect
// failed in turn: whatever the connect made of it, the disconnect leaves
// exactly what a clean cycle leaves (memory, events, mappings, handles and
// the reset registration).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/components/reset_notification.h"
#include "nvmebus/platform_protocols.h"
#include "tests/platform/platform_rig.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverRig;

// What is live in the firmware apart from addresses, which a new cycle
// may well choose differently.
struct Leftovers {
  std::multiset<std::tuple<int, int, size_t>> allocations;  // kind, type, bytes
  std::multiset<std::tuple<uint32_t, EFI_TPL, const void *, std::string>> events;  // type, TPL, notify, group
  size_t mappings = 0;
  size_t buffers = 0;
  size_t handles = 0;
  std::vector<std::string> protocols;  // on the controller handle
  size_t reset_registrations = 0;
  size_t reset_group_members = 0;

  bool operator==(const Leftovers &) const = default;
};

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x", g.Data1, g.Data2, g.Data3);
  return text;
}

Leftovers Snapshot(DriverRig &rig, host::PciFunctionRecord *fn, const host::ResetNotificationComponent *notify) {
  Leftovers l;
  for (const host::Allocation &a : rig.env.memory().LiveAllocations()) {
    l.allocations.insert({static_cast<int>(a.kind), static_cast<int>(a.type), a.bytes});
  }
  for (EFI_EVENT e : rig.env.events().Events()) {
    const std::optional<host::EventInfo> info = rig.env.events().Info(e);
    if (!info) continue;
    l.events.insert({info->type, info->notify_tpl, reinterpret_cast<const void *>(info->notify_function),
                     info->group ? GuidText(*info->group) : std::string()});
  }
  l.mappings = fn->function().live_mappings();
  l.buffers = fn->function().live_buffers();
  l.handles = rig.env.handles().Handles().size();
  for (const EFI_GUID &g : rig.env.handles().Protocols(fn->handle())) l.protocols.push_back(GuidText(g));
  l.reset_registrations = notify != nullptr ? notify->registered().size() : 0;
  l.reset_group_members = rig.env.events().GroupMembers(RESET_EVENT_GROUP_GUID);
  return l;
}

std::string Describe(const Leftovers &l) {
  std::ostringstream out;
  out << l.allocations.size() << " allocations, " << l.events.size() << " events, " << l.mappings << " mappings, "
      << l.buffers << " DMA buffers, " << l.handles << " handles, " << l.protocols.size()
      << " protocols on the controller, " << l.reset_registrations << " reset registrations, "
      << l.reset_group_members << " reset group events";
  return out.str();
}

enum class Injected { kAllocation, kMap };

struct CycleCase {
  const char *name;
  Injected fault;
  bool notification_protocol;  // else the reset event group
};

using ConnectCycleFaultTest = spinetest::SpineCaseTest<CycleCase>;

TEST_P(ConnectCycleFaultTest, EveryFailedConnectCycleLeavesWhatACleanOneLeaves) {
  const CycleCase &c = param();
  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::ResetNotificationComponent notify;
  if (c.notification_protocol) {
    ASSERT_EQ(notify.Install(rig.env.BootServices()), EFI_SUCCESS);
  }
  const host::ResetNotificationComponent *seen = c.notification_protocol ? &notify : nullptr;
  host::PciFunctionRecord *fn = rig.AddController(PlatformModel(1024));
  ASSERT_NE(fn, nullptr);
  host::Memory &memory = rig.env.memory();
  sim::PciFunction &function = fn->function();

  // The clean cycle: its first Start makes what stays for the whole boot
  // (the DMA buffer set, the driver's ready-to-boot event).
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_TRUE(fn->nvme()->hmb().enabled);
  ASSERT_EQ(Snapshot(rig, fn, seen).reset_registrations + Snapshot(rig, fn, seen).reset_group_members, 1u);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  const Leftovers clean = Snapshot(rig, fn, seen);
  EXPECT_EQ(clean.reset_registrations + clean.reset_group_members, 0u);

  bool finished = false;
  size_t failed_connects = 0;
  for (uint64_t n = 1; n <= 600 && !finished; ++n) {
    SCOPED_TRACE((c.fault == Injected::kAllocation ? "allocation " : "Map call ") + std::to_string(n));
    const uint64_t injected_before = memory.counters().injected_failures;
    const uint64_t maps_before = function.map_calls();
    if (c.fault == Injected::kAllocation) {
      memory.FailNthAllocation(n);
    } else {
      function.map_faults().fail_call = maps_before + n;
    }
    const EFI_STATUS status = rig.Connect(fn->handle());
    const bool injected = c.fault == Injected::kAllocation ? memory.counters().injected_failures != injected_before
                                                           : function.map_calls() >= maps_before + n;
    memory.ClearFaultInjection();
    function.map_faults().fail_call = 0;
    if (!injected) finished = true;
    if (EFI_ERROR(status)) ++failed_connects;
    (void)rig.Disconnect(fn->handle());
    EXPECT_EQ(rig.Record(fn->handle()), nullptr);
    const Leftovers after = Snapshot(rig, fn, seen);
    EXPECT_TRUE(after == clean) << "after: " << Describe(after) << "\nclean: " << Describe(clean);
    EXPECT_TRUE(rig.Clean());
  }
  EXPECT_TRUE(finished) << "a connect made more than 600 of them";
  EXPECT_GT(failed_connects, 0u);
}

const CycleCase kCycleCases[] = {
    {"AllocationsWithTheNotificationProtocol", Injected::kAllocation, true},
    {"AllocationsWithTheResetGroup", Injected::kAllocation, false},
    {"MapsWithTheNotificationProtocol", Injected::kMap, true},
};
INSTANTIATE_TEST_SUITE_P(Drivers, ConnectCycleFaultTest, spinetest::BothDriversWith(kCycleCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
