// Controller bring-up against the controller model: the register sequence
// from a controller found disabled or enabled, the ready budgets of CAP.TO,
// the capabilities refused, the queue sizes, and the failures that leave
// the half-built record to the caller.
#include <gtest/gtest.h>

#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme_command_helper.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;

// The register writes below the doorbells, in order.
std::vector<std::pair<uint64_t, uint32_t>> ControlWrites(const ModelController &c) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const RegisterAccess &a : c.registers()) {
    // Leaving out the doorbells keeps command traffic out of the result, so callers can compare
    // the configuration sequence as a whole.
    if (a.write && a.offset < NVME_REG_DOORBELL_BASE) out.emplace_back(a.offset, a.value);
  }
  return out;
}

TEST(Initialize, ControllerFoundDisabledIsConfiguredEnabledAndPublished) {
  ModelController c;
  c.CreateBufferSet();
  ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *r = c.record();

  // Nothing is written before CSTS.RDY = 0 is seen; then CC, the admin
  // queue registers (low halves first), and the enable.
  const auto &log = c.registers();
  // Finds the first write, so that the accesses before it can be checked as reads; the size test
  // stops the search if nothing was written.
  size_t first_write = 0;
  while (first_write < log.size() && !log[first_write].write) ++first_write;
  ASSERT_LT(first_write, log.size());
  ASSERT_GE(first_write, 1u);
  // The last access before the first write must be the CSTS read that showed the controller not
  // ready.
  EXPECT_EQ(log[first_write - 1].offset, NVME_REG_CSTS);
  EXPECT_EQ(log[0].offset, NVME_REG_CAP_HI);
  EXPECT_EQ(log[1].offset, NVME_REG_CAP);
  // The two CC values differ in bit 0 alone, the enable, which has to come last because the
  // controller takes up the admin queue addresses when it is enabled. AQA holds 0x3F in both
  // halves, the zero-based 63 found in AdminSqSize and AdminCqSize below.
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {NVME_REG_CC, 0x00460000},
      {NVME_REG_AQA, 0x003F003F},
      {NVME_REG_ASQ, static_cast<uint32_t>(r->AdminSqDeviceAddress)},
      {NVME_REG_ASQ_HI, static_cast<uint32_t>(r->AdminSqDeviceAddress >> 32)},
      {NVME_REG_ACQ, static_cast<uint32_t>(r->AdminCqDeviceAddress)},
      {NVME_REG_ACQ_HI, static_cast<uint32_t>(r->AdminCqDeviceAddress >> 32)},
      {NVME_REG_CC, 0x00460001},
  };
  EXPECT_EQ(ControlWrites(c), expected);
  EXPECT_NE(r->AdminSqDeviceAddress >> 32, 0u) << "bus addresses above 4 GiB show the high halves";

  EXPECT_EQ(r->Signature, NVME_CONTROLLER_INFO_SIGNATURE);
  EXPECT_EQ(r->PciIo, c.function().pci_io());
  EXPECT_EQ(r->ControllerHandle, c.handle());
  EXPECT_EQ(r->RegisterBase, c.function().bar0_address());
  EXPECT_EQ(r->Cap, c.model().cap());
  EXPECT_EQ(r->Version, NVME_VERSION_1_4_0);
  EXPECT_EQ(r->PageSize, 4096u);
  EXPECT_EQ(r->ReadyTimeout, 20);
  EXPECT_EQ(r->MaxQueueEntries, 1024u);
  // Queue sizes are kept zero-based, so 63 means 64 entries, while MaxQueueEntries above is a
  // count.
  EXPECT_EQ(r->AdminSqSize, 63);
  EXPECT_EQ(r->AdminCqSize, 63);
  EXPECT_EQ(r->IoSqSize, 63u);
  EXPECT_EQ(r->IoCqSize, 63u);
  EXPECT_EQ(r->IoQueueId, 0);
  EXPECT_EQ(r->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_TRUE(NvmeListIsEmpty(&r->NamespaceList));
  ASSERT_NE(r->DmaBufferSet, nullptr);
  // The queue pointers lead into the buffer set's pages; the record has no queue memory of its
  // own.
  EXPECT_EQ(r->AdminSqBuffer, r->DmaBufferSet->AdminSqPage);
  EXPECT_EQ(r->IoCqBuffer, r->DmaBufferSet->IoCqPage);
  EXPECT_EQ(r->QueueState, r->DmaBufferSet->QueueState);
  EXPECT_NE(r->CommandRequest, nullptr);

  // Set Features Number of Queues was the first command.
  ASSERT_EQ(c.trace().size(), 1u);
  EXPECT_EQ(c.trace()[0].opcode, NVME_ADMIN_SET_FEATURES);
  EXPECT_EQ(c.trace()[0].dwords[10], 0x00000007u);
  // Both halves are zero-based counts, so 1 in each asks for two submission and two completion
  // queues.
  EXPECT_EQ(c.trace()[0].dwords[11], 0x00010001u);

  void *interface = nullptr;
  // The record itself is the protocol interface on the controller handle, so a lookup must give
  // the same pointer.
  ASSERT_EQ(gBS->HandleProtocol(c.handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, r);
  EXPECT_TRUE(c.Clean());
}

TEST(Initialize, ControllerFoundEnabledIsDisabledFirst) {
  ModelController c;
  nvmetest::HelperOptions options;
  // The helper goes out of scope while the driver's queues are in use, so its destructor must
  // leave the controller enabled.
  options.disable_on_destroy = false;
  nvmetest::NvmeCommandHelper helper(c.function().pci_io(), &c.env.clock(), options);
  ASSERT_EQ(helper.Enable(), EFI_SUCCESS);
  ASSERT_EQ(c.model().csts() & NVME_CSTS_RDY, NVME_CSTS_RDY);
  // Drops the helper's own register writes, so that writes[0] below is the driver's first.
  c.ClearRegisterLog();

  c.CreateBufferSet();
  ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
  const auto writes = ControlWrites(c);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::make_pair(uint64_t{NVME_REG_CC}, uint32_t{0x00460000}));  // EN cleared
  EXPECT_EQ(writes[1], std::make_pair(uint64_t{NVME_REG_CC}, uint32_t{0x00460000}));  // the driver's configuration
  EXPECT_EQ(writes.back(), std::make_pair(uint64_t{NVME_REG_CC}, uint32_t{0x00460001}));
  // ASQ must now hold the driver's queue address in place of the helper's.
  EXPECT_EQ(c.WritesTo(NVME_REG_ASQ).back(), static_cast<uint32_t>(c.record()->AdminSqDeviceAddress));
  // A completed command shows that the controller really uses the new admin queues.
  EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

struct ReadyCase {
  const char *name;
  // CAP.TO counts units of 500 ms and each poll stalls 1 ms, so the budget is to x 500 stalls: 2
  // allows 1000, which covers a delay of 600 but not 1200. With 0 there is no budget, and bring-up
  // fails without a stall.
  uint8_t to;
  bool never_ready;
  uint32_t ready_delay_ms;
  EFI_STATUS status;
  uint64_t stalls;  // Stall(1000) calls of the ready wait
};

TEST(Initialize, ReadyWaitsAreBudgetedByCapTimeout) {
  const ReadyCase cases[] = {
      {"ready at once", 20, false, 0, EFI_SUCCESS, 0},
      {"ready late within the budget", 2, false, 600, EFI_SUCCESS, 600},
      {"ready after the budget", 2, false, 1200, EFI_DEVICE_ERROR, 1000},
      {"never ready, CAP.TO 1", 1, true, 0, EFI_DEVICE_ERROR, 500},
      {"never ready, CAP.TO 20", 20, true, 0, EFI_DEVICE_ERROR, 10000},
      {"CAP.TO 0", 0, false, 0, EFI_DEVICE_ERROR, 0},
  };
  for (const ReadyCase &rc : cases) {
    SCOPED_TRACE(rc.name);
    ControllerConfig config;
    config.to = rc.to;
    config.never_ready = rc.never_ready;
    config.ready_delay_ms = rc.ready_delay_ms;
    ModelController c(config);
    c.CreateBufferSet();
    // Stalls are counted from here, so those of the setup don't matter.
    const uint64_t stalls = c.env.cpu().counters().stalls;
    EXPECT_EQ(c.Initialize(), rc.status);
    // The record is handed out on failure too, because the caller has to release it.
    EXPECT_NE(c.record(), nullptr);
    EXPECT_EQ(c.env.cpu().counters().stalls - stalls, rc.stalls);
    if (rc.status != EFI_SUCCESS) {
      EXPECT_TRUE(c.trace().empty()) << "no command before the controller is ready";
      void *interface = nullptr;
      // A failed bring-up must not publish the record: the handle doesn't carry the protocol.
      EXPECT_EQ(gBS->HandleProtocol(c.handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
    }
    EXPECT_TRUE(c.Clean());
  }
}

// A controller found enabled: the wait for not-ready after the disable and
// the wait for ready after the enable each have a budget of CAP.TO x 500
// polls of Stall (1000) of their own.
TEST(Initialize, DisableAndEnableWaitsHaveABudgetEach) {
  struct Case {
    const char *name;
    uint32_t disable_delay_ms;
    uint32_t ready_delay_ms;
    EFI_STATUS status;
    uint64_t stalls;
    bool configured;  // CC written with the driver's configuration
  };
  const Case cases[] = {
      {"both waits within their budgets, together beyond one", 300, 300, EFI_SUCCESS, 600, true},
      {"not ready only after the budget", 600, 0, EFI_DEVICE_ERROR, 500, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ControllerConfig config;
    // A budget of 500 stalls per wait. Delays of 300 and 300 add up to 600, which passes only if
    // the second wait starts with a fresh budget; a disable delay of 600 uses up the first wait at
    // 500.
    config.to = 1;
    config.disable_delay_ms = k.disable_delay_ms;
    config.ready_delay_ms = k.ready_delay_ms;
    ModelController c(config);
    nvmetest::HelperOptions options;
    options.disable_on_destroy = false;
    nvmetest::NvmeCommandHelper helper(c.function().pci_io(), &c.env.clock(), options);
    ASSERT_EQ(helper.Enable(), EFI_SUCCESS);
    c.CreateBufferSet();
    // Without this, cc[0] below would be a write of the helper's.
    c.ClearRegisterLog();
    const uint64_t stalls = c.env.cpu().counters().stalls;
    EXPECT_EQ(c.Initialize(), k.status);
    EXPECT_EQ(c.env.cpu().counters().stalls - stalls, k.stalls);
    const std::vector<uint32_t> cc = c.WritesTo(NVME_REG_CC);
    ASSERT_FALSE(cc.empty());
    EXPECT_EQ(cc[0] & NVME_CC_EN, 0u) << "the disable comes first";
    // Three CC writes are the disable, the configuration and the enable. If the controller never
    // gets to not-ready in time, the disable is the only one.
    EXPECT_EQ(cc.size(), k.configured ? 3u : 1u);
    EXPECT_EQ(c.WritesTo(NVME_REG_AQA).empty(), !k.configured);
    EXPECT_TRUE(c.Clean());
  }
}

// Of the attributes the function supports, only I/O, memory, bus master
// and dual address cycle are enabled.
TEST(Initialize, EnablesTheSupportedControllerAttributesOnly) {
  // In the first pair the extra bits 0x0001 and 0x0020 must be dropped. In the second the function
  // offers just 0x0600 of the wanted 0x8700, and bring-up must settle for that.
  for (const auto &[supported, enabled] :
       {std::pair<uint64_t, uint64_t>{0x8700 | 0x0001 | 0x0020, 0x8700}, {0x0600 | 0x0040, 0x0600}}) {
    SCOPED_TRACE(testing::Message() << std::hex << supported);
    host::PciSlotOptions slot;
    slot.supported_attributes = supported;
    ModelController c({}, slot);
    c.CreateBufferSet();
    ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
    EXPECT_EQ(c.function().function().attributes(), enabled);
    EXPECT_TRUE(c.Clean());
  }
}

TEST(Initialize, UnsupportedCapabilitiesAreRefusedBeforeAnyWrite) {
  struct Case {
    const char *name;
    uint8_t css;
    uint8_t mpsmin;
  };
  // A minimum page exponent of 1 means 4096 << 1 = 8192 bytes, larger than the 4096-byte page the
  // driver works with.
  for (const Case &k : {Case{"8 KiB minimum page", NVME_CAP_CSS_NVM, 1},
                        Case{"no NVM command set", NVME_CAP_CSS_IO_SETS, 0}}) {
    SCOPED_TRACE(k.name);
    ControllerConfig config;
    config.css = k.css;
    config.mpsmin = k.mpsmin;
    ModelController c(config);
    c.CreateBufferSet();
    EXPECT_EQ(c.Initialize(), EFI_UNSUPPORTED);
    EXPECT_TRUE(ControlWrites(c).empty());
    EXPECT_TRUE(c.Clean());
  }
}

TEST(Initialize, IoQueueSizeIsCapMqesAtMostSixtyFourEntries) {
  // Both numbers are zero-based, so the size is the smaller of MQES and 63: 31 stays 31, while 64
  // and 0xFFFF become 63.
  for (const auto &[mqes, size] : {std::pair<uint16_t, uint32_t>{0xFFFF, 63}, {31, 31}, {63, 63}, {64, 63}}) {
    ControllerConfig config;
    config.mqes = mqes;
    ModelController c(config);
    c.BringUp();
    EXPECT_EQ(c.record()->IoSqSize, size) << mqes;
    EXPECT_EQ(c.record()->IoCqSize, size) << mqes;
    // The last command of bring-up carries the size in the upper half of dword 10 and queue ID 1
    // in the lower; for 31 that is 0x001F0001.
    EXPECT_EQ(c.trace().back().dwords[10], (size << 16) | 1) << mqes;
    EXPECT_TRUE(c.Clean());
  }
}

TEST(Initialize, WithoutABufferSetTheRecordIsLeftForRelease) {
  ModelController c;
  // Has to be set before CreateBufferSet, which then adds no set to the list, so that Initialize
  // finds none.
  gEndOfDxeDone = 1;  // a controller first met after End of DXE
  c.CreateBufferSet();
  EXPECT_TRUE(NvmeListIsEmpty(&gDmaBufferSetList));
  EXPECT_EQ(c.Initialize(), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(c.record(), nullptr);
  EXPECT_EQ(c.record()->Signature, NVME_CONTROLLER_INFO_SIGNATURE);
  // Bring-up stopped before the first queue page was mapped.
  EXPECT_EQ(c.record()->AdminSqMapping, nullptr);
  EXPECT_TRUE(c.Clean());
}

TEST(Initialize, RecordAllocationFailureLeavesThePointerUntouched) {
  ModelController c;
  c.CreateBufferSet();
  // The fault is picked by size, so it hits the allocation of the record.
  c.env.memory().FailAllocationsOfSize(sizeof(NVME_CONTROLLER_INFO));
  NVME_CONTROLLER_INFO *record = nullptr;
  // Called directly with a local pointer, to see that the out parameter isn't written when there
  // is no record to hand out.
  EXPECT_EQ(NvmeInitializeController(c.handle(), c.agent(), &record), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record, nullptr);
  c.env.memory().ClearFaultInjection();
}

TEST(Initialize, QueuePageMapFailureOrShortMappingEndsBringUp) {
  // Map call k of bring-up fails: admin SQ, admin CQ, I/O SQ, I/O CQ. The
  // mappings made before it stay in the record for release.
  for (uint64_t call = 1; call <= 4; ++call) {
    SCOPED_TRACE(call);
    ModelController c;
    c.CreateBufferSet();
    sim::PciFunction &f = c.function().function();
    // fail_call is a position in the function's running count of Map calls, so the calls already
    // made are added.
    f.map_faults().fail_call = f.map_calls() + call;
    f.map_faults().fail_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(c.Initialize(), EFI_DEVICE_ERROR);
    NVME_CONTROLLER_INFO *r = c.record();
    const void *mappings[] = {r->AdminSqMapping, r->AdminCqMapping, r->IoSqMapping, r->IoCqMapping};
    // With call = 3, the two admin mappings are set, both I/O ones are null, and two mappings are
    // live.
    for (uint64_t k = 1; k <= 4; ++k) EXPECT_EQ(mappings[k - 1] != nullptr, k < call) << k;
    EXPECT_EQ(f.live_mappings(), call - 1);
    EXPECT_TRUE(c.trace().empty());
    EXPECT_EQ(c.WritesTo(NVME_REG_CC), std::vector<uint32_t>{0x00460000}) << "configured, never enabled";
    EXPECT_TRUE(c.Clean());
  }
  // A mapping shorter than the queue page: bring-up ends at the first one,
  // whose mapping is kept for release.
  ModelController c;
  c.CreateBufferSet();
  // Here Map succeeds but covers 2048 bytes of a 4096-byte queue page. The driver has to check the
  // mapped length itself, and reports EFI_OUT_OF_RESOURCES instead of a status from Map.
  c.function().function().map_faults().cap_bytes = 2048;
  EXPECT_EQ(c.Initialize(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(c.record()->AdminSqMapping, nullptr);
  EXPECT_EQ(c.record()->AdminCqMapping, nullptr);
  // No queue address may reach the controller after a short mapping.
  EXPECT_TRUE(c.WritesTo(NVME_REG_AQA).empty());
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
