// Start under injected faults: every allocation and every Map of a Start
// failed in turn, one per fresh environment. Each either ends Start with an
// error status and leaves nothing behind but the DMA buffer set, or is one
// of the losses Start goes on without (a name, a namespace, the
// controller's own namespace list, the metadata buffer) and then shows as
// that loss; a Disconnect afterwards leaves nothing either. No case may crash, hang or leak.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "efi/event_groups.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

enum class FaultKind { kAllocation, kMap };

struct FaultCase {
  const char *name;
  FaultKind fault;
  bool end_of_dxe_first;  // the DMA buffer set exists before Start
};

std::set<uint64_t> LiveAddresses(host::Memory &memory) {
  std::set<uint64_t> out;
  for (const host::Allocation &a : memory.LiveAllocations()) out.insert(a.address);
  return out;
}

// What a DMA buffer set is made of: its pages (from AllocateBuffer), its
// queue state and the set record itself.
bool PartOfABufferSet(const host::Allocation &a) {
  if (a.kind == host::AllocationKind::kPages) return a.type == EfiRuntimeServicesData;
  return (a.type == EfiReservedMemoryType && a.bytes == 24) || (a.type == EfiBootServicesData && a.bytes == 104);
}

// Allocations live now that were not before, other than a buffer set's
// when `allow_buffer_set`.
std::string NewAllocations(host::Memory &memory, const std::set<uint64_t> &before, bool allow_buffer_set) {
  std::string out;
  for (const host::Allocation &a : memory.LiveAllocations()) {
    if (before.count(a.address) != 0) continue;
    if (allow_buffer_set && PartOfABufferSet(a)) continue;
    out += "  " + std::to_string(a.bytes) + " bytes of type " + std::to_string(a.type) + "\n";
  }
  return out;
}

using StartFaultTest = SpineCaseTest<FaultCase>;

TEST_P(StartFaultTest, EachFaultIsAnErrorOrAVisibleLossAndNothingLeaks) {
  const FaultCase &c = param();
  size_t errors = 0;
  size_t losses = 0;
  bool finished = false;
  for (uint64_t n = 1; n <= 400 && !finished; ++n) {
    SCOPED_TRACE((c.fault == FaultKind::kAllocation ? "allocation " : "Map call ") + std::to_string(n));
    DriverRig rig(kind());
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    // NN 2 with only namespace 1 active: a list made up from NN after a
    // failed list Identify shows as a second entry.
    sim::nvme::ControllerConfig config = ModelWithNamespaces({1});
    config.nn = 2;
    host::PciFunctionRecord *fn = rig.AddController(config);
    ASSERT_NE(fn, nullptr);
    if (c.end_of_dxe_first) rig.env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    host::Memory &memory = rig.env.memory();
    sim::PciFunction &function = fn->function();
    const std::set<uint64_t> before = LiveAddresses(memory);
    const uint64_t maps_before = function.map_calls();
    if (c.fault == FaultKind::kAllocation) {
      memory.FailNthAllocation(n);
    } else {
      function.map_faults().fail_call = maps_before + n;
    }

    EFI_DRIVER_BINDING_PROTOCOL *binding = rig.binding();
    ASSERT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_SUCCESS);
    const EFI_STATUS status = binding->Start(binding, fn->handle(), nullptr);
    const bool injected = c.fault == FaultKind::kAllocation ? memory.counters().injected_failures != 0
                                                            : function.map_calls() >= maps_before + n;
    memory.ClearFaultInjection();
    function.map_faults().fail_call = 0;
    if (!injected) {
      // Past the last allocation or Map of a Start: the plain case.
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_NE(rig.Record(fn->handle()), nullptr);
      finished = true;
    } else if (EFI_ERROR(status) && rig.Record(fn->handle()) != nullptr) {
      // A failure after bring-up (publication): the controller stays up
      // with what was done so far, and a Disconnect takes it all down.
      ++errors;
    } else if (EFI_ERROR(status)) {
      ++errors;
      EXPECT_EQ(rig.Record(fn->handle()), nullptr);
      EXPECT_FALSE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
      EXPECT_TRUE(rig.env.handles().ManagingAgents(fn->handle()).empty()) << "the controller is left claimed";
      EXPECT_EQ(function.live_mappings(), 0u);
      const std::string leaked = NewAllocations(memory, before, !c.end_of_dxe_first);
      EXPECT_TRUE(leaked.empty()) << leaked;
    } else {
      ++losses;
      NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
      ASSERT_NE(record, nullptr);
      EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
      const bool lost = record->ControllerNameTable == nullptr || rig.Namespaces(fn->handle()).empty() ||
                        rig.env.handles().Children(fn->handle(), rig.binding_handle()).empty() ||
                        record->ActiveNamespaceList[2] != 0 ||
                        (record->DmaBufferSet != nullptr && record->DmaBufferSet->MetadataPages == nullptr);
      EXPECT_TRUE(lost) << "a failure that Start went on without must show";
    }
    if (injected && rig.Record(fn->handle()) != nullptr) {
      EXPECT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
      EXPECT_EQ(function.live_mappings(), 0u);
      const std::string leaked = NewAllocations(memory, before, !c.end_of_dxe_first);
      EXPECT_TRUE(leaked.empty()) << leaked;
    }
    EXPECT_TRUE(rig.Clean());
  }
  EXPECT_TRUE(finished) << "Start made more than 400 of them";
  EXPECT_GT(errors, 0u);
  if (c.fault == FaultKind::kAllocation) {
    EXPECT_GT(losses, 0u) << "the name allocations are optional";
  }
}

const FaultCase kFaultCases[] = {
    {"AllocationsAfterEndOfDxe", FaultKind::kAllocation, true},
    {"AllocationsBeforeEndOfDxe", FaultKind::kAllocation, false},
    {"MapsAfterEndOfDxe", FaultKind::kMap, true},
};

INSTANTIATE_TEST_SUITE_P(Drivers, StartFaultTest, BothDriversWith(kFaultCases), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
