// Controller registers and the enable, disable and shutdown state machine,
// in virtual time.
#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Drives the model through raw register writes and checks what CSTS, CAP and the rule checker show
// afterwards. A test fills in a ControllerConfig first, because the Bench creates its controller
// from it, then programs the registers and moves the bench's virtual clock by hand. Timed
// transitions are probed one nanosecond before the deadline and again on it. Tests of legal
// sequences end with Clean(), while those that break a rule look for that rule in the checker.
constexpr uint64_t kMs = 1000000;

// Programs the admin queue registers by hand and writes CC (without EN).
struct AdminQueues {
  // The AQA sizes are zero-based, so 63 means 64 entries. CC is left to the test, which must write
  // it after these registers, since they have to be in place when EN is set. The Bench must
  // outlive this object, whose buffers come from its PCI I/O protocol.
  explicit AdminQueues(Bench &b, uint32_t aqa = NvmeAqaBuild(63, 63), uint64_t sq_offset = 0)
      : sq(b.io, 1), cq(b.io, 1) {
    EXPECT_EQ(b.nvme->EnableDevice(), EFI_SUCCESS);
    b.nvme->Write32(NVME_REG_AQA, aqa);
    // The offset is added before the address is split, so a carry out of the low half reaches
    // ASQ_HI.
    b.nvme->Write32(NVME_REG_ASQ, static_cast<uint32_t>(sq.bus() + sq_offset));
    b.nvme->Write32(NVME_REG_ASQ_HI, static_cast<uint32_t>((sq.bus() + sq_offset) >> 32));
    b.nvme->Write32(NVME_REG_ACQ, static_cast<uint32_t>(cq.bus()));
    b.nvme->Write32(NVME_REG_ACQ_HI, static_cast<uint32_t>(cq.bus() >> 32));
  }
  nvmetest::DmaBuffer sq;
  nvmetest::DmaBuffer cq;
};

uint32_t Csts(Bench &b) { return b.nvme->Read32(NVME_REG_CSTS); }

struct ReadyCase {
  uint32_t ready_delay_ms;
};

class ReadyDelay : public ::testing::TestWithParam<ReadyCase> {};

// For a delay of 250 ms the clock first moves 249,999,999 ns, where RDY must still be clear, then
// 1 ns more. A delay of 0 skips that step and expects RDY at the first read.
TEST_P(ReadyDelay, RdyFollowsEnAfterTheConfiguredDelay) {
  ControllerConfig config;
  config.ready_delay_ms = GetParam().ready_delay_ms;
  Bench b(config);
  AdminQueues q(b);
  b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
  EXPECT_EQ(Csts(b) & NVME_CSTS_RDY, 0u);
  const uint64_t start = b.clock.NowNs();
  b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG | NVME_CC_EN);
  if (GetParam().ready_delay_ms > 0) {
    b.clock.AdvanceNs(uint64_t{GetParam().ready_delay_ms} * kMs - 1);
    EXPECT_EQ(Csts(b) & NVME_CSTS_RDY, 0u) << "ready too early";
    b.clock.AdvanceNs(1);
  }
  // Compares the whole register, so a fatal status or shutdown bit next to RDY fails too.
  EXPECT_EQ(Csts(b), NVME_CSTS_RDY);
  // Holds only if the register accesses themselves take no virtual time.
  EXPECT_EQ(b.clock.NowNs() - start, uint64_t{GetParam().ready_delay_ms} * kMs);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Delays, ReadyDelay, ::testing::Values(ReadyCase{0}, ReadyCase{1}, ReadyCase{250}, ReadyCase{9000}));

TEST(Registers, NeverReadyKeepsRdyClearAndTheHelperTimesOut) {
  ControllerConfig config;
  config.never_ready = true;
  config.to = 2;  // 1 s
  Bench b(config);
  EXPECT_EQ(b.nvme->Enable(), EFI_TIMEOUT);
  // CAP.TO counts units of 500 ms, so 2 gives 1000 ms; the helper must not give up sooner.
  EXPECT_GE(b.clock.NowNs(), 1000 * kMs);
  EXPECT_EQ(Csts(b) & (NVME_CSTS_RDY | NVME_CSTS_CFS), 0u);
}

TEST(Registers, DisableTakesItsDelayAndForgetsTheQueues) {
  ControllerConfig config;
  config.disable_delay_ms = 3;
  Bench b(config);
  b.Up();
  // The driver configuration without EN starts the disable; RDY stays set until the delay has run
  // out.
  b.nvme->Write32(NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
  b.clock.AdvanceNs(3 * kMs - 1);
  EXPECT_EQ(Csts(b) & NVME_CSTS_RDY, NVME_CSTS_RDY);
  b.clock.AdvanceNs(1);
  EXPECT_EQ(Csts(b) & NVME_CSTS_RDY, 0u);
  EXPECT_FALSE(b.ctrl->IoSqExists(1));
  EXPECT_FALSE(b.ctrl->IoCqExists(1));
  // The enable inside Up() does not count as a reset, only this disable does.
  EXPECT_EQ(b.ctrl->controller_resets(), 1u);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

struct ShutdownCase {
  uint32_t delay_ms;
  uint8_t shn;
};

class Shutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, ShstGoesFromOccurringToCompleteAfterTheDelay) {
  ControllerConfig config;
  config.shutdown_delay_ms = GetParam().delay_ms;
  Bench b(config);
  b.Up();
  const uint32_t cc = b.nvme->Read32(NVME_REG_CC);
  // SHN is merged into the CC value just read, so the shutdown starts from the running
  // configuration with EN still set.
  b.nvme->Write32(NVME_REG_CC, NvmeCcWithShn(cc, GetParam().shn));
  if (GetParam().delay_ms > 0) {
    EXPECT_EQ(NvmeCstsShst(Csts(b)), NVME_CSTS_SHST_OCCURRING);
    b.clock.AdvanceNs(uint64_t{GetParam().delay_ms} * kMs - 1);
    EXPECT_EQ(NvmeCstsShst(Csts(b)), NVME_CSTS_SHST_OCCURRING);
    b.clock.AdvanceNs(1);
  }
  EXPECT_EQ(NvmeCstsShst(Csts(b)), NVME_CSTS_SHST_COMPLETE);
  EXPECT_EQ(NvmeCcShn(b.nvme->Read32(NVME_REG_CC)), GetParam().shn);
  // A reset afterwards returns SHST to normal.
  ASSERT_EQ(b.nvme->Disable(), EFI_SUCCESS);
  EXPECT_EQ(NvmeCstsShst(Csts(b)), NVME_CSTS_SHST_NORMAL);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Delays, Shutdown,
                         ::testing::Values(ShutdownCase{0, NVME_CC_SHN_NORMAL}, ShutdownCase{7, NVME_CC_SHN_NORMAL},
                                           ShutdownCase{2, NVME_CC_SHN_ABRUPT}));

// One illegal enable: `cc` is given without EN, `asq_offset` is added to the admin submission
// queue address in bytes, and `rule` is the violation the checker must hold.
struct BadEnableCase {
  const char *name;
  uint32_t cc;
  uint32_t aqa;
  uint64_t asq_offset;
  Rule rule;
};

class BadEnable : public ::testing::TestWithParam<BadEnableCase> {};

TEST_P(BadEnable, SetsFatalStatusRecordsTheRuleAndRecoversAfterReset) {
  const BadEnableCase &c = GetParam();
  Bench b;
  {
    // The inner scope ends the hand-made queues once EN is clear again and before the helper
    // enables the controller with its own.
    AdminQueues q(b, c.aqa, c.asq_offset);
    b.nvme->Write32(NVME_REG_CC, c.cc);
    b.nvme->Write32(NVME_REG_CC, c.cc | NVME_CC_EN);
    b.clock.AdvanceUs(100000);
    // An exact match: CFS is set and RDY has stayed clear even after 100 ms.
    EXPECT_EQ(Csts(b), NVME_CSTS_CFS);
    EXPECT_TRUE(b.ctrl->checker().Has(c.rule)) << b.Report();
    // Clearing EN resets the controller and its fatal status.
    b.nvme->Write32(NVME_REG_CC, c.cc);
    EXPECT_EQ(Csts(b), 0u);
  }
  // The expected violation has to go first, or Clean() below would report it again.
  b.ctrl->checker().Clear();
  EXPECT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

constexpr uint32_t kGood = NVME_CC_DRIVER_CONFIG;
// Each row spoils one setting and keeps the rest valid. The last two NvmeCcBuild arguments are
// powers of two, 6 for 64-byte submission and 4 for 16-byte completion entries; the third is the
// page size, where 5 means 2^(12+5) = 128 KiB.
const BadEnableCase kBadEnables[] = {
    {"IosqesSeven", NvmeCcBuild(0, 0, 0, 0, 0, 7, 4), NvmeAqaBuild(63, 63), 0, Rule::kInvalidEnable},
    {"IocqesZero", NvmeCcBuild(0, 0, 0, 0, 0, 6, 0), NvmeAqaBuild(63, 63), 0, Rule::kInvalidEnable},
    {"PageAboveMpsmax", NvmeCcBuild(0, 0, 5, 0, 0, 6, 4), NvmeAqaBuild(63, 63), 0, Rule::kInvalidEnable},
    {"CommandSetNotOffered", NvmeCcBuild(0, 7, 0, 0, 0, 6, 4), NvmeAqaBuild(63, 63), 0, Rule::kInvalidEnable},
    {"ArbitrationNotOffered", NvmeCcBuild(0, 0, 0, 1, 0, 6, 4), NvmeAqaBuild(63, 63), 0, Rule::kInvalidEnable},
    {"AdminSqOfOneEntry", kGood, NvmeAqaBuild(0, 63), 0, Rule::kAdminQueueAttributes},
    {"AdminSqNotPageAligned", kGood, NvmeAqaBuild(63, 63), 0x100, Rule::kAdminQueueAttributes},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadEnable, ::testing::ValuesIn(kBadEnables),
                         nvmetest::CaseName());

TEST(Registers, BadEnableCanLeaveTheControllerNotReadyWithoutFatalStatus) {
  ControllerConfig config;
  config.enable_failure = sim::nvme::EnableFailure::kStayNotReady;
  Bench b(config);
  AdminQueues q(b);
  // EN goes in with the bad value in a single write: completion entry size 3 asks for 8 bytes
  // instead of 16.
  b.nvme->Write32(NVME_REG_CC, NvmeCcBuild(1, 0, 0, 0, 0, 6, 3));
  b.clock.AdvanceUs(100000);
  EXPECT_EQ(Csts(b), 0u);
  EXPECT_TRUE(b.ctrl->checker().Has(Rule::kInvalidEnable));
}

// `apply` is a plain function pointer, so the lambdas in the table cannot capture. `mask` and
// `expected` are both in register position, not shifted down.
struct CapCase {
  const char *name;
  void (*apply)(ControllerConfig &);
  uint64_t mask;
  uint64_t expected;
};

// The ull suffix matters for fields from bit 32 up, where shifting a 32-bit int would be
// undefined.
const CapCase kCaps[] = {
    {"Mqes", [](ControllerConfig &c) { c.mqes = 31; }, NVME_CAP_MQES_MASK, 31},
    {"CqrOff", [](ControllerConfig &c) { c.cqr = false; }, NVME_CAP_CQR, 0},
    {"Ams", [](ControllerConfig &c) { c.ams = 3; }, NVME_CAP_AMS_MASK, 3ull << 17},
    {"Timeout", [](ControllerConfig &c) { c.to = 0x2A; }, NVME_CAP_TO_MASK, 0x2Aull << 24},
    {"Stride", [](ControllerConfig &c) { c.dstrd = 3; }, NVME_CAP_DSTRD_MASK, 3ull << 32},
    {"Nssrs", [](ControllerConfig &c) { c.nssrs = true; }, NVME_CAP_NSSRS, NVME_CAP_NSSRS},
    {"Css", [](ControllerConfig &c) { c.css = 0xC1; }, NVME_CAP_CSS_MASK, 0xC1ull << 37},
    {"PageSizes", [](ControllerConfig &c) { c.mpsmin = 1; c.mpsmax = 2; },
     NVME_CAP_MPSMIN_MASK | NVME_CAP_MPSMAX_MASK, (1ull << 48) | (2ull << 52)},
};

class Cap : public ::testing::TestWithParam<CapCase> {};

TEST_P(Cap, ReportsTheConfiguredField) {
  ControllerConfig config;
  GetParam().apply(config);
  Bench b(config);
  ASSERT_EQ(b.nvme->EnableDevice(), EFI_SUCCESS);
  EXPECT_EQ(b.nvme->ReadCap() & GetParam().mask, GetParam().expected);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Fields, Cap, ::testing::ValuesIn(kCaps), nvmetest::CaseName());

TEST(Registers, VersionAndAdminRegistersReadBack) {
  ControllerConfig config;
  config.version = NVME_VERSION_1_2_1;
  Bench b(config);
  AdminQueues q(b);
  EXPECT_EQ(b.nvme->Read32(NVME_REG_VS), NVME_VERSION_1_2_1);
  EXPECT_EQ(b.nvme->Read32(NVME_REG_AQA), NvmeAqaBuild(63, 63));
  // One low half and one high half are read, of different queues, so a mix-up between ASQ and ACQ
  // or between halves would show when the addresses differ.
  EXPECT_EQ(b.nvme->Read32(NVME_REG_ASQ), static_cast<uint32_t>(q.sq.bus()));
  EXPECT_EQ(b.nvme->Read32(NVME_REG_ACQ_HI), static_cast<uint32_t>(q.cq.bus() >> 32));
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Registers, SubsystemResetWhenOffered) {
  ControllerConfig config;
  config.nssrs = true;
  Bench b(config);
  b.Up();
  b.nvme->Write32(NVME_REG_NSSR, NVME_NSSR_RESET_VALUE);
  // NSSRO alone: the reset has also dropped RDY, with no clock advance needed.
  EXPECT_EQ(Csts(b), NVME_CSTS_NSSRO);
  EXPECT_EQ(b.nvme->Read32(NVME_REG_CC), 0u);
  EXPECT_FALSE(b.ctrl->IoSqExists(1));
  b.nvme->Write32(NVME_REG_CSTS, NVME_CSTS_NSSRO);  // write one to clear
  EXPECT_EQ(Csts(b), 0u);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Registers, SubsystemResetWhenNotOfferedIsAViolationAndIgnored) {
  Bench b;
  b.Up();
  b.nvme->Write32(NVME_REG_NSSR, NVME_NSSR_RESET_VALUE);
  // The controller keeps running as if the write had not happened; only the checker notes it.
  EXPECT_EQ(Csts(b), NVME_CSTS_RDY);
  EXPECT_TRUE(b.ctrl->checker().Has(Rule::kNssrNotSupported));
}

}  // namespace
}  // namespace nvmemodel
