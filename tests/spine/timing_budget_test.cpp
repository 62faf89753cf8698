// Time limits as the firmware keeps time. A command limit and the ready
// waits of Start and of recovery last their whole budget of the
// environment's virtual time, which only Stall and the host build's counter
// move: for the image on this machine's processor, and for the linked driver
// on every processor a test describes through CPUID. Recovery re-enables a
// controller whose configuration was cleared underneath the driver, and no
// enable is cleared while the controller is still becoming ready.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/command_request.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/case_name.h"

namespace spinetest {
namespace {

using sim::nvme::ControllerConfig;
using sim::nvme::Fault;
using sim::nvme::QueueKind;
using sim::nvme::Rule;

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint32_t kCommandLimitMs = 1000;

// True when this processor reports a counter frequency through CPUID: the
// image then busy-waits on the real counter, which virtual time does not
// follow.
bool ProcessorReportsCounterFrequency() {
  unsigned highest = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, highest, ebx, ecx, edx);
  if (highest < 0x15) return false;
  unsigned den = 0, num = 0, crystal = 0;
  __cpuid(0x15, den, num, crystal, edx);
  if (den == 0 || num == 0) return false;
  if (crystal != 0) return true;
  if (highest < 0x16) return false;
  unsigned base = 0;
  __cpuid(0x16, base, ebx, ecx, edx);
  return (base & 0xFFFF) != 0;
}

// Skips an image test on a processor whose counter the image would use.
bool SkipImageOnCounterFrequency(DriverKind kind) {
  return kind == DriverKind::kImage && ProcessorReportsCounterFrequency();
}

// A register write by someone other than the driver, straight to the
// controller (its memory decoding may not be enabled yet).
void WriteRegister(host::PciFunctionRecord *fn, uint64_t offset, uint32_t value) {
  fn->nvme()->BarWrite(0, offset, 4, value);
}

// Get Features (Number of Queues) through the driver's command executor,
// with the usual limit of 1000 ms.
EFI_STATUS GetFeatures(DriverRig &rig, host::PciFunctionRecord *fn) {
  auto *execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      rig.env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  if (execute == nullptr || record == nullptr) return EFI_NOT_STARTED;
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_GET_FEATURES;
  request.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
  request.AdminQueue = 1;
  request.QueueId = 0;
  request.Timeout = kCommandLimitMs;
  uint8_t completion[16] = {};
  return execute->ExecuteCommand(record, &request, completion);
}

// Virtual milliseconds an action takes.
template <typename Action>
uint64_t MillisecondsOf(DriverRig &rig, Action action) {
  const uint64_t before = rig.env.clock().NowNs();
  action();
  return (rig.env.clock().NowNs() - before) / kNsPerMs;
}

// Takes the doorbell writes a controller reset underneath the driver makes
// unavoidable off the checker; any other violation fails the test.
void ExpectOnlyDoorbellsWhileDisabled(sim::nvme::Controller &model) {
  for (const sim::nvme::Violation &v : model.checker().violations()) {
    EXPECT_EQ(v.rule, Rule::kDoorbellWhileDisabled) << sim::nvme::RuleName(v.rule) << ": " << v.description;
  }
  model.checker().Clear();
}

using TimingTest = SpineTest;

TEST_P(TimingTest, CommandLimitLastsItsWholeTime) {
  if (SkipImageOnCounterFrequency(GetParam())) GTEST_SKIP() << "this processor reports its counter frequency";
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *fn->nvme();
  model.InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));

  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t took = MillisecondsOf(rig(), [&] { status = GetFeatures(rig(), fn); });
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_GE(took, kCommandLimitMs);
  EXPECT_LT(took, kCommandLimitMs * 5 / 4);
  EXPECT_EQ(model.controller_resets(), 1u);
  EXPECT_EQ(rig().Record(fn->handle())->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_EQ(GetFeatures(rig(), fn), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

// CAP.TO 3: Start gives a never-ready controller 1500 ms.
TEST_P(TimingTest, StartReadyWaitLastsCapTimeout) {
  if (SkipImageOnCounterFrequency(GetParam())) GTEST_SKIP() << "this processor reports its counter frequency";
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  ControllerConfig config = ModelWithNamespaces({1});
  config.to = 3;
  config.never_ready = true;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t took = MillisecondsOf(rig(), [&] { status = rig().Connect(fn->handle()); });
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);
  EXPECT_GE(took, 1500u);
  EXPECT_LT(took, 1600u);
  EXPECT_TRUE(rig().Clean());
}

// A command times out after its 1000 ms, and the controller never becomes
// ready again: the reset gives it CAP.TO (1500 ms) before the controller is
// marked failed.
TEST_P(TimingTest, RecoveryReadyWaitLastsCapTimeout) {
  if (SkipImageOnCounterFrequency(GetParam())) GTEST_SKIP() << "this processor reports its counter frequency";
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  ControllerConfig config = ModelWithNamespaces({1});
  config.to = 3;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *fn->nvme();
  model.SetNeverReady(true);
  model.InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));

  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t took = MillisecondsOf(rig(), [&] { status = GetFeatures(rig(), fn); });
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_GE(took, kCommandLimitMs + 1500);
  EXPECT_LT(took, (kCommandLimitMs + 1500) * 5 / 4);
  EXPECT_EQ(model.controller_resets(), 1u);
  EXPECT_EQ(rig().Record(fn->handle())->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  EXPECT_EQ(GetFeatures(rig(), fn), EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimingTest, BothDrivers(), nvmetest::CaseName());

// How CC is lost underneath the driver.
struct LostConfigurationCase {
  const char *name;
  bool subsystem_reset;  // NSSR written; otherwise CC written 0 (as a function-level reset leaves it)
};

class LostConfigurationTest : public ::testing::TestWithParam<std::tuple<DriverKind, LostConfigurationCase>> {};

// The next command finds the controller disabled and times out; the reset
// enables it again with the queue entry sizes of bring-up, and it works.
TEST_P(LostConfigurationTest, RecoveryReEnablesWithTheDriversConfiguration) {
  const auto &[kind, c] = GetParam();
  NVME_SKIP_WITHOUT_DRIVER(kind);
  DriverRig rig(kind);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ControllerConfig config = ModelWithNamespaces({1});
  config.nssrs = c.subsystem_reset;
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  sim::nvme::Controller &model = *fn->nvme();
  if (c.subsystem_reset) {
    WriteRegister(fn, NVME_REG_NSSR, NVME_NSSR_RESET_VALUE);
  } else {
    WriteRegister(fn, NVME_REG_CC, 0);
  }
  ASSERT_EQ(model.cc(), 0u);
  ASSERT_EQ(model.csts() & NVME_CSTS_RDY, 0u);

  EXPECT_EQ(GetFeatures(rig, fn), EFI_TIMEOUT);
  EXPECT_EQ(model.cc(), NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
  EXPECT_EQ(model.csts() & (NVME_CSTS_RDY | NVME_CSTS_CFS), NVME_CSTS_RDY);
  EXPECT_EQ(rig.Record(fn->handle())->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_TRUE(model.IoSqExists(1));
  ExpectOnlyDoorbellsWhileDisabled(model);
  EXPECT_EQ(GetFeatures(rig, fn), EFI_SUCCESS);
  EXPECT_TRUE(rig.Clean());
}

const LostConfigurationCase kLostConfigurations[] = {
    {"FunctionLevelReset", false},
    {"SubsystemReset", true},
};

INSTANTIATE_TEST_SUITE_P(Drivers, LostConfigurationTest, BothDriversWith(kLostConfigurations),
                         nvmetest::CaseName());

// Where the driver meets a controller enabled but not yet ready.
enum class BecomingReadyAt { kStart, kRecovery };
struct BecomingReadyCase {
  const char *name;
  BecomingReadyAt where;
};
const BecomingReadyCase kBecomingReady[] = {
    {"AtStart", BecomingReadyAt::kStart},
    {"AtRecovery", BecomingReadyAt::kRecovery},
};

class BecomingReadyTest : public ::testing::TestWithParam<std::tuple<DriverKind, BecomingReadyCase>> {};

// The driver waits for CSTS.RDY before it clears CC.EN: at Start for a
// controller an earlier stage enabled moments before, at recovery for one
// enabled again underneath the driver that is still becoming ready when a
// command times out. The model records a disable while becoming ready.
TEST_P(BecomingReadyTest, EnableIsNotClearedBeforeTheControllerIsReady) {
  const DriverKind kind = std::get<0>(GetParam());
  const BecomingReadyAt where = std::get<1>(GetParam()).where;
  NVME_SKIP_WITHOUT_DRIVER(kind);
  if (SkipImageOnCounterFrequency(kind)) GTEST_SKIP() << "this processor reports its counter frequency";
  DriverRig rig(kind);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ControllerConfig config = ModelWithNamespaces({1});
  config.to = 4;  // 2000 ms
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  sim::nvme::Controller &model = *fn->nvme();
  if (where == BecomingReadyAt::kRecovery) {
    ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  }

  // Enabled by someone else, ready only 300 ms (at Start) or 1500 ms (at
  // recovery, past the command's limit) later.
  const uint32_t ready_delay_ms = where == BecomingReadyAt::kStart ? 300 : 1500;
  model.SetReadyDelayMs(ready_delay_ms);
  if (where == BecomingReadyAt::kStart) {
    WriteRegister(fn, NVME_REG_AQA, 0x003F003F);
    WriteRegister(fn, NVME_REG_ASQ, 0x00100000);
    WriteRegister(fn, NVME_REG_ACQ, 0x00200000);
  } else {
    WriteRegister(fn, NVME_REG_CC, 0);
  }
  WriteRegister(fn, NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
  ASSERT_EQ(model.cc(), NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
  ASSERT_EQ(model.csts() & (NVME_CSTS_RDY | NVME_CSTS_CFS), 0u);

  const uint32_t resets = model.controller_resets();
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t took = MillisecondsOf(rig, [&] {
    status = where == BecomingReadyAt::kStart ? rig.Connect(fn->handle()) : GetFeatures(rig, fn);
  });
  EXPECT_EQ(status, where == BecomingReadyAt::kStart ? EFI_SUCCESS : EFI_TIMEOUT);
  EXPECT_FALSE(model.checker().Has(Rule::kDisableWhileBecomingReady)) << model.checker().Describe();
  // The wait for the first enable, then the driver's own enable, which
  // takes as long.
  EXPECT_GE(took, 2 * ready_delay_ms);
  EXPECT_EQ(model.controller_resets(), resets + 1);
  EXPECT_EQ(rig.Record(fn->handle())->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  if (where == BecomingReadyAt::kRecovery) ExpectOnlyDoorbellsWhileDisabled(model);
  EXPECT_EQ(GetFeatures(rig, fn), EFI_SUCCESS);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, BecomingReadyTest, BothDriversWith(kBecomingReady), nvmetest::CaseName());

// What one register read and the call of Stall itself cost on a board,
// and how much longer than asked a stall lasts.
struct AccessCostCase {
  const char *name;
  uint32_t register_read_ns;
  uint64_t stall_overhead_ns;
  uint64_t stall_stretch_percent = 0;
};
const AccessCostCase kAccessCosts[] = {
    {"RegisterRead2us", 2'000, 0},
    {"RegisterRead20us", 20'000, 0},
    {"RegisterRead67us", 67'000, 0},
    {"StallOf1usTakes4us", 0, 3'000},
};

// On a processor that reports no counter frequency (the linked driver is
// given one; the image runs on this machine's), one controller connected
// whose register reads and the platform's stalls cost what the case says,
// its next Get Features dropped.
class AccessCostTest : public ::testing::TestWithParam<std::tuple<DriverKind, AccessCostCase>> {
 protected:
  void SetUp() override {
    const auto &[kind, c] = GetParam();
    NVME_SKIP_WITHOUT_DRIVER(kind);
    if (SkipImageOnCounterFrequency(kind)) GTEST_SKIP() << "this processor reports its counter frequency";
    rig_ = std::make_unique<DriverRig>(kind);
    host::VirtualCpu &cpu = rig().env.cpu();
    cpu.SetCpuidLeaf15({2, 166, 0});
    cpu.SetBaseFrequencyMhz(0);
    ASSERT_EQ(rig().Load(), EFI_SUCCESS);
    ControllerConfig config = ModelWithNamespaces({1});
    config.register_read_ns = c.register_read_ns;
    fn = rig().AddController(config);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
    cpu.SetStallOverheadNs(c.stall_overhead_ns);
    cpu.SetStallStretchPercent(c.stall_stretch_percent);
    fn->nvme()->InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));
  }
  DriverRig &rig() { return *rig_; }

  std::unique_ptr<DriverRig> rig_;
  host::PciFunctionRecord *fn = nullptr;
};

// A dropped completion ends after its 1000 ms of firmware time, within a
// quarter, however long the status reads between the stalls and the
// stalls themselves take.
TEST_P(AccessCostTest, CommandLimitLastsItsTimeWhateverReadsAndStallsCost) {
  host::VirtualCpu &cpu = rig().env.cpu();
  const uint64_t stalls = cpu.counters().stalls;
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t took = MillisecondsOf(rig(), [&] { status = GetFeatures(rig(), fn); });
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_GE(took, kCommandLimitMs);
  EXPECT_LT(took, kCommandLimitMs * 5 / 4);
  EXPECT_GT(cpu.counters().stalls, stalls) << "the wait stalls";
  EXPECT_EQ(GetFeatures(rig(), fn), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, AccessCostTest, BothDriversWith(kAccessCosts), nvmetest::CaseName());

// Stalls that last half again as long as asked: only the timer keeps the
// limit then (where the timer does not run, nothing can).
const AccessCostCase kLongStalls[] = {{"StallLastsHalfAgainAsLong", 0, 0, 50}};
INSTANTIATE_TEST_SUITE_P(LongStalls, AccessCostTest, BothDriversWith(kLongStalls), nvmetest::CaseName());

// A command sent from an ExitBootServices notification, and how long it
// took.
struct ExitNotificationCommand {
  DriverRig *rig;
  host::PciFunctionRecord *fn;
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t took = 0;
};

VOID EFIAPI SendFromExitNotification(EFI_EVENT, VOID *context) {
  auto *command = static_cast<ExitNotificationCommand *>(context);
  command->took = MillisecondsOf(*command->rig, [&] { command->status = GetFeatures(*command->rig, command->fn); });
}

using TimerStoppedCostTest = AccessCostTest;

// Inside the ExitBootServices notifications the platform timer is stopped,
// so the wait's timer event never fires there: the stalls alone must still
// end a dropped completion within a quarter of its limit, however long the
// status reads and the stalls take.
TEST_P(TimerStoppedCostTest, CommandLimitLastsItsTimeInsideExitBootServicesNotifications) {
  DriverRig &rig = this->rig();
  ExitNotificationCommand command{&rig, fn};
  EFI_EVENT exit = nullptr;
  ASSERT_EQ(rig.env.BootServices()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, SendFromExitNotification,
                                                &command, &exit),
            EFI_SUCCESS);
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(command.status, EFI_TIMEOUT);
  EXPECT_GE(command.took, kCommandLimitMs);
  EXPECT_LT(command.took, kCommandLimitMs * 5 / 4);
  ASSERT_EQ(rig.env.BootServices()->CloseEvent(exit), EFI_SUCCESS);
  EXPECT_EQ(GetFeatures(rig, fn), EFI_SUCCESS);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimerStoppedCostTest, BothDriversWith(kAccessCosts), nvmetest::CaseName());

// A processor as CPUID describes it, and the counter frequency it really
// runs at.
struct ProcessorCase {
  const char *name;
  uint32_t max_leaf;
  host::CpuidLeaf15 leaf15;
  uint32_t base_mhz;  // leaf 16h EAX
  uint64_t counter_hz;
  bool stalls;  // no frequency can be derived: the delays are Stall
};

const ProcessorCase kProcessors[] = {
    {"crystal in leaf 15h", 0x16, {2, 166, 24'000'000}, 2400, 1'992'000'000, false},
    {"no crystal, base frequency in leaf 16h", 0x16, {2, 166, 0}, 2400, 2'400'000'000, false},
    {"no crystal, no base frequency", 0x16, {2, 166, 0}, 0, 2'400'000'000, true},
    {"highest basic leaf 0Dh", 0x0D, {2, 166, 24'000'000}, 2400, 2'400'000'000, true},
    {"leaves 15h and 16h zero", 0x1C, {0, 0, 0}, 0, 3'000'000'000, true},
};

// The linked driver on each processor: the command limit lasts its 1000 ms
// (the counter delay at the derived frequency overshoots each 10 us poll
// by at most a pause step), with Stall when no frequency can be derived.
TEST(LinkedDriverTiming, CommandLimitLastsItsWholeTimeOnEveryProcessor) {
  for (const ProcessorCase &p : kProcessors) {
    SCOPED_TRACE(p.name);
    DriverRig rig(DriverKind::kLinked);
    host::VirtualCpu &cpu = rig.env.cpu();
    cpu.SetCpuidLeaf(0x0D, {0x207, 0x340, 0x988, 0});
    cpu.SetMaxBasicLeaf(p.max_leaf);
    cpu.SetCpuidLeaf15(p.leaf15);
    cpu.SetBaseFrequencyMhz(p.base_mhz);
    cpu.SetTscFrequencyHz(p.counter_hz);
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
    fn->nvme()->InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));

    const uint64_t stalls = cpu.counters().stalls;
    const uint64_t stalled_us = cpu.counters().stalled_us;
    EFI_STATUS status = EFI_SUCCESS;
    const uint64_t took = MillisecondsOf(rig, [&] { status = GetFeatures(rig, fn); });
    EXPECT_EQ(status, EFI_TIMEOUT);
    EXPECT_GE(took, kCommandLimitMs);
    EXPECT_LT(took, kCommandLimitMs * 5 / 4);
    // Without a frequency the whole limit is spent in Stall.
    if (p.stalls) {
      EXPECT_GE(cpu.counters().stalled_us - stalled_us, 1000u * kCommandLimitMs);
    } else {
      EXPECT_EQ(cpu.counters().stalls, stalls);
    }
    EXPECT_EQ(GetFeatures(rig, fn), EFI_SUCCESS);
    EXPECT_TRUE(rig.Clean());
  }
}

}  // namespace
}  // namespace spinetest
