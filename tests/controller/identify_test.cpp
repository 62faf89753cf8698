// Identify against the controller model: the CNS values and their data
// pointers, the errors, and what every path gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "controller_fixture.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "nvmebus/globals.h"

namespace controllertest {
namespace {

using sim::nvme::Fault;
using sim::nvme::QueueKind;

// Two pages of boot-services memory for Identify data.
struct DataPages {
  // Two pages let a 4096-byte buffer start past a page boundary and still fit: from offset 4 it
  // ends at byte 4100 of 8192. A constructor can't use ASSERT, hence EXPECT.
  DataPages() { EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &address), EFI_SUCCESS); }
  ~DataPages() { gBS->FreePages(address, 2); }
  uint8_t *bytes() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }
  EFI_PHYSICAL_ADDRESS address = 0;
};

// What must be the same after a call as before it.
struct Holdings {
  // Take the snapshot after bring-up and after DataPages, so that what they hold counts as part of
  // the baseline.
  explicit Holdings(ModelController &c)
      : live(c.env.memory().counters().live_allocations), mappings(c.function().function().live_mappings()) {}
  uint64_t live;
  size_t mappings;
};

// Compares what is live, not how many calls were made, so a request allocated and freed within the
// call passes.
void ExpectNothingHeld(ModelController &c, const Holdings &before) {
  EXPECT_EQ(c.env.memory().counters().live_allocations, before.live) << "request not freed";
  EXPECT_EQ(c.function().function().live_mappings(), before.mappings) << "buffer not unmapped";
}

TEST(Identify, CnsValuesReadTheirStructures) {
  ModelController c;
  c.BringUp();
  DataPages pages;
  // A copy by value, compared byte for byte at the end, so a write to the record's own request by
  // any of the calls shows up.
  NVME_COMMAND_REQUEST shared = *c.record()->CommandRequest;
  struct Case {
    const char *name;
    uint8_t cns;
    uint32_t nsid;
    size_t offset;  // of the buffer in the two pages
  };
  for (const Case &k : {Case{"controller", NVME_CNS_CONTROLLER, 0, 0},
                        Case{"active namespace list, one entry in", NVME_CNS_ACTIVE_NAMESPACES, 0, 4},
                        Case{"namespace 1", NVME_CNS_NAMESPACE, 1, 0}}) {
    SCOPED_TRACE(k.name);
    // The fill is nonzero so that the zeros expected in the namespace list must have been written
    // by the call, and so that a write before the buffer can be seen.
    std::memset(pages.bytes(), 0xA5, 8192);
    const Holdings before(c);
    ASSERT_EQ(NvmeIdentify(c.record(), pages.bytes() + k.offset, k.cns, k.nsid), EFI_SUCCESS);
    ExpectNothingHeld(c, before);

    const sim::nvme::TraceEntry &e = c.trace().back();
    EXPECT_EQ(e.opcode, NVME_ADMIN_IDENTIFY);
    EXPECT_TRUE(e.admin);
    EXPECT_EQ(e.nsid, k.nsid);
    EXPECT_EQ(e.dwords[10], k.cns);
    EXPECT_EQ(e.dwords[0] & 0xFF00u, 0u) << "FUSE 0, PSDT 0";
    EXPECT_EQ(TracedPrp1(e) & 0xFFF, k.offset);
    // From offset 0 the 4096 bytes fill one page and PRP2 stays 0. From offset 4 the last 4 bytes
    // fall in the second page, so PRP2 is the base of the page after PRP1's.
    EXPECT_EQ(TracedPrp2(e), k.offset == 0 ? 0 : (TracedPrp1(e) & ~0xFFFULL) + 0x1000);
    const uint8_t *data = pages.bytes() + k.offset;
    switch (k.cns) {
      case NVME_CNS_CONTROLLER:
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data + NVME_IDCTRL_SN), 16), c.model().config().serial);
        break;
      case NVME_CNS_ACTIVE_NAMESPACES:
        // One active namespace gives the entry 1 and then zeros. The entry at 4092 of the buffer
        // is at byte 4096 of the pages, so it arrives through PRP2.
        EXPECT_EQ(NvmeRead32(data, 0), 1u);
        EXPECT_EQ(NvmeRead32(data, 4), 0u);
        EXPECT_EQ(NvmeRead32(data, 4092), 0u) << "the last entry lands in the next page";
        EXPECT_EQ(pages.bytes()[0], 0xA5) << "nothing before the buffer";
        break;
      default:
        EXPECT_EQ(NvmeRead64(data, 0), 2048u);  // NSZE
        break;
    }
  }
  EXPECT_EQ(std::memcmp(&shared, c.record()->CommandRequest, sizeof(shared)), 0) << "the shared request is not used";
  EXPECT_TRUE(c.Clean());
}

TEST(Identify, UnknownCnsIsRefusedBeforeAnythingHappens) {
  ModelController c;
  c.BringUp();
  DataPages pages;
  // These are running totals, not live counts: a request allocated and freed again, or a buffer
  // mapped and unmapped, would still be noticed.
  const uint64_t allocations = c.env.memory().counters().allocations;
  const uint64_t maps = c.function().function().map_calls();
  const size_t traced = c.trace().size();
  c.ClearRegisterLog();
  for (uint8_t cns : {3, 4, 0x10, 0xFF}) {
    EXPECT_EQ(NvmeIdentify(c.record(), pages.bytes(), cns, 0), EFI_UNSUPPORTED) << int(cns);
  }
  EXPECT_EQ(c.env.memory().counters().allocations, allocations);
  EXPECT_EQ(c.function().function().map_calls(), maps);
  EXPECT_TRUE(c.registers().empty());
  EXPECT_EQ(c.trace().size(), traced);
}

TEST(Identify, FailuresGiveBackTheRequestAndTheMapping) {
  struct Case {
    const char *name;
    void (*prepare)(ModelController &);
    EFI_STATUS status;
    bool sent;
    size_t offset = 0;  // of the buffer in its pages
  };
  const Case cases[] = {
      {"controller reports Invalid Field",
       [](ModelController &c) {
         // The command reaches the controller and completes with an error status, so this is the
         // one case with a trace entry.
         c.model().InjectFault(Fault::StatusOpcode(QueueKind::kAdmin, NVME_ADMIN_IDENTIFY, NVME_SCT_GENERIC,
                                                   NVME_SC_INVALID_FIELD));
       },
       EFI_DEVICE_ERROR, true},
      {"request allocation fails",
       [](ModelController &c) { c.env.memory().FailAllocationsOfSize(sizeof(NVME_COMMAND_REQUEST)); },
       EFI_OUT_OF_RESOURCES, false},
      {"Map fails",
       [](ModelController &c) {
         c.function().function().map_faults().fail_next = 1;
         c.function().function().map_faults().fail_status = EFI_DEVICE_ERROR;
       },
       EFI_DEVICE_ERROR, false},
      {"Map maps less than 4096 bytes",
       [](ModelController &c) { c.function().function().map_faults().cap_bytes = 4092; }, EFI_OUT_OF_RESOURCES, false},
      {"controller failed before",
       [](ModelController &c) { c.record()->ControllerState = NVME_CONTROLLER_STATE_FAILED; }, EFI_DEVICE_ERROR,
       false},
      {"buffer not dword aligned", [](ModelController &) {}, EFI_INVALID_PARAMETER, false, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own controller, since a case may leave the record in the failed state.
    ModelController c;
    c.BringUp();
    DataPages pages;
    const size_t traced = c.trace().size();
    const Holdings before(c);
    k.prepare(c);
    EXPECT_EQ(NvmeIdentify(c.record(), pages.bytes() + k.offset, NVME_CNS_CONTROLLER, 0), k.status);
    // Faults are lifted before the checks and the teardown, so they act on the NvmeIdentify call
    // alone.
    c.env.memory().ClearFaultInjection();
    c.function().function().map_faults() = {};
    ExpectNothingHeld(c, before);
    EXPECT_EQ(c.trace().size(), traced + (k.sent ? 1 : 0));
    // Neither an error status nor a failure before sending may set off a recovery reset.
    EXPECT_EQ(c.model().controller_resets(), 0u);
    EXPECT_TRUE(c.Clean());
  }
}

}  // namespace
}  // namespace controllertest
