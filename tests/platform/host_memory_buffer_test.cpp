// The host memory buffer: the size the controller is given, the descriptor
// list it reads, the memory going back at teardown, ExitBootServices and
// legacy boot, and the failure paths that must leave nothing behind.
#include <gtest/gtest.h>

#include "host/boot_sequence.h"
#include "efi/event_groups.h"
#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"
#include "nvmebus/globals.h"
#include "platform/platform.h"
#include "tests/platform/platform_rig.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

// The host address of the buffer the driver holds for this controller
// (the descriptor list page), 0 when none.
uint64_t HeldBuffer(DriverRig &rig, host::PciFunctionRecord *fn) {
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  return record != nullptr ? record->HmbBuffer : 0;
}

// Whether the firmware's memory still holds an allocation at this address.
bool Allocated(DriverRig &rig, uint64_t address) {
  return address != 0 && rig.env.memory().FindAllocation(reinterpret_cast<const void *>(address), 1) != nullptr;
}

struct SizeCase {
  const char *name;
  uint32_t hmpre;
  uint32_t hmmin;
  uint32_t pages;  // 0: no buffer, and no host memory buffer command at all
};

using HmbSizeTest = spinetest::SpineCaseTest<SizeCase>;

// The buffer is the stated minimum, else the preference up to 8 MiB; one
// descriptor names it one page past the list. Disconnect gives it back.
TEST_P(HmbSizeTest, ControllerGetsItsBufferAndTeardownReturnsIt) {
  const SizeCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(PlatformModel(c.hmpre, c.hmmin));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *fn->nvme();

  if (c.pages == 0) {
    EXPECT_TRUE(AdminCommands(model, NVME_ADMIN_SET_FEATURES, NVME_FID_HOST_MEMORY_BUFFER).empty());
    EXPECT_TRUE(AdminCommands(model, NVME_ADMIN_GET_FEATURES, NVME_FID_HOST_MEMORY_BUFFER).empty());
    EXPECT_FALSE(model.hmb().enabled);
  } else {
    const sim::nvme::HmbState &hmb = model.hmb();
    ASSERT_TRUE(hmb.enabled);
    EXPECT_EQ(hmb.size_pages, c.pages);
    EXPECT_EQ(hmb.entry_count, 1u);
    ASSERT_EQ(hmb.entries.size(), 1u);
    EXPECT_EQ(hmb.entries[0].pages, c.pages);
    EXPECT_EQ(hmb.entries[0].address, hmb.list_address + 4096);
    NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->HmbPages, uint64_t{c.pages} + 1);
  }
  const uint64_t held = HeldBuffer(rig(), fn);
  EXPECT_EQ(Allocated(rig(), held), c.pages != 0);
  // The buffer is the controller's PCI I/O's, for a common buffer.
  const size_t buffers = fn->function().live_buffers();
  // A few commands: the controller uses the memory it holds.
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(model.hmb().enabled);
  if (c.pages != 0) {
    EXPECT_GT(model.hmb().uses, 0u) << "the controller used its buffer";
    EXPECT_EQ(model.hmb().disables, 1u);
    EXPECT_FALSE(Allocated(rig(), held)) << "the pages were freed";
    EXPECT_EQ(fn->function().live_buffers(), buffers - 1) << "through FreeBuffer";
  }
  EXPECT_TRUE(rig().Clean());
}

const SizeCase kSizeCases[] = {
    {"NoPreference", 0, 0, 0},
    {"Preference1024", 1024, 0, 1024},
    {"PreferenceCappedAt8MiB", 4096, 0, 2048},
    {"MinimumWinsOverPreference", 4096, 256, 256},
    {"MinimumAboveTheCapIsNotCapped", 8192, 3000, 3000},
    // 16 TiB cannot be had: the controller simply goes without.
    {"LargestMinimumGoesWithout", 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
};
INSTANTIATE_TEST_SUITE_P(Drivers, HmbSizeTest, spinetest::BothDriversWith(kSizeCases), nvmetest::CaseName());

struct ExitCase {
  const char *name;
  bool legacy_boot;
};

using HmbExitTest = spinetest::SpineCaseTest<ExitCase>;

// Several controllers: whichever of ExitBootServices and legacy boot comes
// takes every buffer back, with no memory service (the host environment
// refuses and records any); the controllers touch none of it afterwards,
// the records forget it (its memory is the booting system's now), and the
// other moment finds nothing to do.
TEST_P(HmbExitTest, EveryBufferIsDisabledOnceWithoutMemoryServices) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  std::vector<host::PciFunctionRecord *> fns = {rig().AddController(PlatformModel(1024)),
                                                rig().AddController(PlatformModel(0)),
                                                rig().AddController(PlatformModel(512, 64))};
  for (host::PciFunctionRecord *fn : fns) {
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
    EXPECT_EQ(Allocated(rig(), HeldBuffer(rig(), fn)), fn->nvme()->config().hmpre != 0);
  }
  EXPECT_TRUE(fns[0]->nvme()->hmb().enabled);
  EXPECT_TRUE(fns[2]->nvme()->hmb().enabled);

  host::BootSequence boot(rig().env);
  if (param().legacy_boot) {
    ASSERT_EQ(boot.WalkTo(host::BootStage::kLegacyBoot), EFI_SUCCESS);
  } else {
    ASSERT_EQ(boot.WalkTo(host::BootStage::kExitBootServices), EFI_SUCCESS);
  }
  EXPECT_TRUE(rig().Clean()) << "no memory service was used";
  for (size_t i = 0; i < fns.size(); ++i) {
    sim::nvme::Controller &model = *fns[i]->nvme();
    SCOPED_TRACE(i);
    EXPECT_FALSE(model.hmb().enabled);
    EXPECT_EQ(model.hmb().disables, i == 1 ? 0u : 1u);
    EXPECT_NE(NvmeCcEn(model.cc()), 0u) << "a disable that worked leaves the controller running";
    // What the controller would do with a buffer it still held.
    const uint64_t uses = model.hmb().uses;
    model.UseHostMemoryBuffer();
    EXPECT_EQ(model.hmb().uses, uses);
  }
  if (param().legacy_boot) {
    EXPECT_EQ(rig().Record(fns[0]->handle())->HmbBuffer, 0u);
    // ExitBootServices after a legacy boot: nothing is held any more.
    ASSERT_EQ(boot.ExitBootServices(), EFI_SUCCESS);
    for (host::PciFunctionRecord *fn : fns) EXPECT_LE(fn->nvme()->hmb().disables, 1u);
  }
  EXPECT_TRUE(rig().Clean());
}

const ExitCase kExitCases[] = {{"ExitBootServices", false}, {"LegacyBoot", true}};
INSTANTIATE_TEST_SUITE_P(Drivers, HmbExitTest, spinetest::BothDriversWith(kExitCases), nvmetest::CaseName());

struct FailedExitCase {
  const char *name;
  bool legacy_boot;
  bool dropped;  // the disable's completion never comes, else it is refused
};

using HmbFailedExitTest = spinetest::SpineCaseTest<FailedExitCase>;

// A disable that fails at ExitBootServices or legacy boot (refused, or
// never completed) must not leave the controller on memory that is no
// longer the firmware's: the controller is disabled and its bus mastering
// turned off, so its next use of the buffer reaches nothing. The other
// controller gives its buffer back as usual.
TEST_P(HmbFailedExitTest, FailedDisableStopsTheController) {
  const FailedExitCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *failing = rig().AddController(PlatformModel(1024));
  host::PciFunctionRecord *other = rig().AddController(PlatformModel(256));
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rig().Connect(failing->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig().Connect(other->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *failing->nvme();
  ASSERT_TRUE(model.hmb().enabled);
  model.UseHostMemoryBuffer();
  if (c.dropped) {
    model.InjectFault(sim::nvme::Fault::DropOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES)
                          .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  } else {
    model.InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES,
                                                     NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, -1)
                          .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  }
  host::BootSequence boot(rig().env);
  ASSERT_EQ(boot.WalkTo(c.legacy_boot ? host::BootStage::kLegacyBoot : host::BootStage::kExitBootServices),
            EFI_SUCCESS);
  EXPECT_EQ(NvmeCcEn(model.cc()), 0u) << "the controller is disabled";
  EXPECT_EQ(model.csts() & NVME_CSTS_RDY, 0u);
  EXPECT_EQ(failing->function().attributes() & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u) << "bus mastering is off";
  EXPECT_FALSE(model.hmb().enabled);
  const uint64_t uses = model.hmb().uses;
  model.UseHostMemoryBuffer();
  EXPECT_EQ(model.hmb().uses, uses) << "the controller wrote into memory it no longer owns";
  EXPECT_FALSE(other->nvme()->hmb().enabled);
  EXPECT_NE(NvmeCcEn(other->nvme()->cc()), 0u);
  EXPECT_TRUE(rig().Clean());
}

const FailedExitCase kFailedExitCases[] = {
    {"RefusedAtExitBootServices", false, false},
    {"NeverCompletedAtExitBootServices", false, true},
    {"RefusedAtLegacyBoot", true, false},
};
INSTANTIATE_TEST_SUITE_P(Drivers, HmbFailedExitTest, spinetest::BothDriversWith(kFailedExitCases),
                         nvmetest::CaseName());

using HmbImageTest = spinetest::SpineTest;

// A controller that refuses the enable: the driver keeps no mapping and no
// pages, and the controller works as before.
TEST_P(HmbImageTest, RejectedEnableLeavesNothingHeld) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(PlatformModel(1024));
  ASSERT_NE(fn, nullptr);
  fn->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES,
                                                         NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, -1)
                              .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(AdminCommands(*fn->nvme(), NVME_ADMIN_SET_FEATURES, NVME_FID_HOST_MEMORY_BUFFER).empty());
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->HmbBuffer, 0u);
  EXPECT_EQ(record->HmbMapping, nullptr);
  EXPECT_FALSE(fn->nvme()->hmb().enabled);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    EXPECT_NE(a.pages, 1025u) << "the buffer's pages were freed";
  }
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  fn->nvme()->ClearFaults();
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// A controller that refuses to give its buffer back at teardown is
// disabled all the same, which ends its use of the buffer: the memory is
// returned then rather than lost with the record.
TEST_P(HmbImageTest, RefusedDisableAtTeardownStillReturnsTheMemory) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(PlatformModel(1024));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  const uint64_t list = HeldBuffer(rig(), fn);
  ASSERT_TRUE(Allocated(rig(), list));
  fn->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES,
                                                         NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR)
                              .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(fn->nvme()->hmb().enabled);
  EXPECT_FALSE(Allocated(rig(), list));
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, HmbImageTest, spinetest::BothDrivers(), spinetest::DriverKindName);

// The operation itself, on the linked driver's record.
class HmbOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    fn = rig.AddController(PlatformModel(1024));
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
    record = rig.Record(fn->handle());
    ASSERT_NE(record, nullptr);
  }
  size_t HmbSetFeatures() const {
    return AdminCommands(*fn->nvme(), NVME_ADMIN_SET_FEATURES, NVME_FID_HOST_MEMORY_BUFFER).size();
  }
  // Turns the feature off behind the driver's back, as a controller reset
  // does.
  void ControllerForgetsTheBuffer() {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_ADMIN_SET_FEATURES;
    request.Cdw10 = NVME_FID_HOST_MEMORY_BUFFER;
    request.AdminQueue = 1;
    request.Timeout = 1000;
    uint8_t completion[16] = {};
    ASSERT_EQ(NvmeExecuteCommand(record, &request, completion), EFI_SUCCESS);
    ASSERT_FALSE(fn->nvme()->hmb().enabled);
  }

  DriverRig rig{DriverKind::kLinked};
  host::PciFunctionRecord *fn = nullptr;
  NVME_CONTROLLER_INFO *record = nullptr;
};

TEST_F(HmbOperationTest, DisableWithoutABufferIsNotReady) {
  ASSERT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_SUCCESS);
  EXPECT_EQ(record->HmbBuffer, 0u);
  const size_t sent = HmbSetFeatures();
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_NOT_READY);
  EXPECT_EQ(HmbSetFeatures(), sent) << "nothing is sent";
  EXPECT_TRUE(rig.Clean());
}

TEST_F(HmbOperationTest, StateTheControllerAlreadyReportsChangesNothing) {
  // Enable while enabled: the attributes are read, nothing is sent.
  const EFI_PHYSICAL_ADDRESS buffer = record->HmbBuffer;
  const size_t sent = HmbSetFeatures();
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 1), EFI_SUCCESS);
  EXPECT_EQ(HmbSetFeatures(), sent);
  EXPECT_EQ(record->HmbBuffer, buffer);

  // The controller dropped the buffer: a disable sends nothing and keeps
  // the memory.
  ControllerForgetsTheBuffer();
  const size_t after_reset = HmbSetFeatures();
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_SUCCESS);
  EXPECT_EQ(HmbSetFeatures(), after_reset);
  EXPECT_EQ(record->HmbBuffer, buffer);
  EXPECT_NE(record->HmbMapping, nullptr);

  // An enable then gives the controller the buffer it held before.
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 1), EFI_SUCCESS);
  EXPECT_TRUE(fn->nvme()->hmb().enabled);
  EXPECT_EQ(fn->nvme()->hmb().size_pages, 1024u);
  EXPECT_EQ(record->HmbBuffer, buffer);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_FALSE(fn->nvme()->hmb().enabled);
  EXPECT_TRUE(rig.Clean());
}

TEST_F(HmbOperationTest, RejectedDisableKeepsTheBuffer) {
  fn->nvme()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES,
                                                         NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR)
                              .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_DEVICE_ERROR);
  EXPECT_NE(record->HmbBuffer, 0u);
  EXPECT_TRUE(fn->nvme()->hmb().enabled);
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_SUCCESS);
  EXPECT_EQ(record->HmbBuffer, 0u);
  EXPECT_TRUE(rig.Clean());
}

// An enable whose completion never comes, and whose recovery reset fails
// too, leaves a controller that may be using the buffer: the memory goes
// back only once the controller is disabled with bus mastering off.
TEST_F(HmbOperationTest, TimedOutEnableFreesTheBufferOnlyOfAStoppedController) {
  ASSERT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_SUCCESS);
  ASSERT_EQ(record->HmbBuffer, 0u);
  sim::nvme::Controller &model = *fn->nvme();
  model.InjectFault(sim::nvme::Fault::DropOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES)
                        .OnlyCdw10Low(NVME_FID_HOST_MEMORY_BUFFER));
  model.SetNeverReady(true);
  EXPECT_TRUE(EFI_ERROR(NvmeSetHostMemoryBuffer(record, 1)));
  EXPECT_EQ(record->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  if (record->HmbBuffer == 0) {
    EXPECT_EQ(NvmeCcEn(model.cc()), 0u) << "freed while the controller is enabled";
    EXPECT_EQ(fn->function().attributes() & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u)
        << "freed while the controller can reach memory";
  }
  EXPECT_TRUE(rig.Clean());
}

// A disable whose look at the attributes cannot be had (no pool for them)
// is sent all the same: the buffer does not stay lent for want of a look.
TEST_F(HmbOperationTest, DisableWithoutPoolForTheAttributesIsStillSent) {
  const EFI_PHYSICAL_ADDRESS buffer = record->HmbBuffer;
  rig.env.memory().FailAllocationsOfSize(4096);
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_SUCCESS);
  rig.env.memory().ClearFailAllocationsOfSize(4096);
  EXPECT_FALSE(fn->nvme()->hmb().enabled);
  EXPECT_EQ(record->HmbBuffer, 0u);
  EXPECT_EQ(rig.env.memory().FindAllocation(reinterpret_cast<const void *>(buffer), 1), nullptr);
  EXPECT_TRUE(rig.Clean());
}

TEST_F(HmbOperationTest, NoIdentifyDataIsNotFound) {
  UINT8 *identify = record->IdentifyController;
  record->IdentifyController = nullptr;
  EXPECT_EQ(NvmeSetHostMemoryBuffer(record, 0), EFI_NOT_FOUND);
  record->IdentifyController = identify;
}

// The two exit events are made by the first enable of any controller and
// serve every controller after it; they go with the last buffer lent.
TEST_F(HmbOperationTest, ExitEventsAreCreatedOnce) {
  const EFI_EVENT exit_event = gHmbExitBootServicesEvent;
  const EFI_EVENT legacy_event = gHmbLegacyBootEvent;
  ASSERT_NE(exit_event, nullptr);
  ASSERT_NE(legacy_event, nullptr);
  host::PciFunctionRecord *second = rig.AddController(PlatformModel(256));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(rig.Connect(second->handle()), EFI_SUCCESS);
  EXPECT_TRUE(second->nvme()->hmb().enabled);
  EXPECT_EQ(gHmbExitBootServicesEvent, exit_event);
  EXPECT_EQ(gHmbLegacyBootEvent, legacy_event);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(gHmbExitBootServicesEvent, exit_event) << "the second controller still holds its buffer";
  ASSERT_EQ(rig.Disconnect(second->handle()), EFI_SUCCESS);
  EXPECT_EQ(gHmbExitBootServicesEvent, nullptr);
  EXPECT_EQ(gHmbLegacyBootEvent, nullptr);
  EXPECT_EQ(rig.env.events().GroupMembers(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES), 0u);
  EXPECT_TRUE(rig.Clean());
}

}  // namespace
}  // namespace platformtest
