// Field decoders and encoders of the controller registers, checked against
// register values worked out bit by bit.
#include <gtest/gtest.h>

#include <cstdint>

#include "nvme/registers.h"
#include "tests/support/case_name.h"

namespace {

// Checks the bit layout of the CAP, CC, CSTS, AQA and version registers and the doorbell offsets.
// For the first three, each table row pairs a raw register value with the fields it must decode
// to, and the CAP and CC rows are also run through the builders to recover the register. Rows with
// only reserved bits set catch a decoder whose mask is too wide, and full rows catch one that is
// too narrow. The remaining tests use literal values.
struct CapCase {
  const char *name;
  uint64_t cap;
  uint16_t mqes;
  uint8_t cqr, ams, to, dstrd, nssrs, css, mpsmin, mpsmax;
  uint32_t maxEntries, minPage, maxPage;
};

class CapFieldsTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapFieldsTest, DecodesEveryField) {
  const CapCase &c = GetParam();
  EXPECT_EQ(NvmeCapMqes(c.cap), c.mqes);
  EXPECT_EQ(NvmeCapCqr(c.cap), c.cqr);
  EXPECT_EQ(NvmeCapAms(c.cap), c.ams);
  EXPECT_EQ(NvmeCapTo(c.cap), c.to);
  EXPECT_EQ(NvmeCapDstrd(c.cap), c.dstrd);
  EXPECT_EQ(NvmeCapNssrs(c.cap), c.nssrs);
  EXPECT_EQ(NvmeCapCss(c.cap), c.css);
  EXPECT_EQ(NvmeCapMpsmin(c.cap), c.mpsmin);
  EXPECT_EQ(NvmeCapMpsmax(c.cap), c.mpsmax);
  // MQES is zero-based, so 31 means 32 entries. 0xFFFF gives 65536, which no longer fits in 16
  // bits, hence the 32-bit maxEntries.
  EXPECT_EQ(NvmeCapMaxQueueEntries(c.cap), c.maxEntries);
  // Page sizes are 4096 shifted left by the field: 1 gives 8192, 4 gives 65536 and 15 gives 1 <<
  // 27.
  EXPECT_EQ(NvmeCapMinPageSize(c.cap), c.minPage);
  EXPECT_EQ(NvmeCapMaxPageSize(c.cap), c.maxPage);
}

TEST_P(CapFieldsTest, BuildReassemblesTheRegister) {
  const CapCase &c = GetParam();
  // Bits outside the fields the builder knows (reserved, BPS, PMRS, CMBS)
  // are not reproduced.
  const uint64_t known = NVME_CAP_MQES_MASK | NVME_CAP_CQR | NVME_CAP_AMS_MASK | NVME_CAP_TO_MASK |
                         NVME_CAP_DSTRD_MASK | NVME_CAP_NSSRS | NVME_CAP_CSS_MASK |
                         NVME_CAP_MPSMIN_MASK | NVME_CAP_MPSMAX_MASK;
  // The arguments run from the lowest field to the highest.
  EXPECT_EQ(NvmeCapBuild(c.mqes, c.cqr, c.ams, c.to, c.dstrd, c.nssrs, c.css, c.mpsmin, c.mpsmax),
            c.cap & known);
}

// In the first row the upper half is 0x00401820. Shifting it right by 5 and keeping 8 bits gives
// CSS 0xC1, and its bits 23:20 give MPSMAX 4.
INSTANTIATE_TEST_SUITE_P(
    Registers, CapFieldsTest,
    ::testing::Values(
        // MQES 0x7FF, CQR 1, TO 0x0F, DSTRD 0, CSS 0xC1, MPSMIN 0, MPSMAX 4.
        CapCase{"EmulatedController", 0x004018200F0107FFull, 0x7FF, 1, 0, 0x0F, 0, 0, 0xC1, 0, 4,
                0x800, 4096, 65536},
        // Every field at its largest value.
        CapCase{"AllFieldsFull", 0x00FF1FFFFF07FFFFull, 0xFFFF, 1, 3, 0xFF, 0xF, 1, 0xFF, 0xF,
                0xF, 65536, 1u << 27, 1u << 27},
        // Only reserved bits and fields not decoded here: every field reads 0.
        CapCase{"ReservedBitsOnly", 0xFF00C00000F80000ull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4096,
                4096},
        // MQES 31, TO 20, DSTRD 1, CSS 0x40 only, MPSMIN 1, MPSMAX 1.
        CapCase{"SmallQueuesEightKibPages", 0x001108011400001Full, 31, 0, 0, 20, 1, 0, 0x40, 1, 1,
                32, 8192, 8192}),
    nvmetest::CaseName());

struct CcCase {
  const char *name;
  uint32_t cc;
  uint8_t en, css, mps, ams, shn, iosqes, iocqes;
};

class CcFieldsTest : public ::testing::TestWithParam<CcCase> {};

TEST_P(CcFieldsTest, DecodesAndRebuilds) {
  const CcCase &c = GetParam();
  EXPECT_EQ(NvmeCcEn(c.cc), c.en);
  EXPECT_EQ(NvmeCcCss(c.cc), c.css);
  EXPECT_EQ(NvmeCcMps(c.cc), c.mps);
  EXPECT_EQ(NvmeCcAms(c.cc), c.ams);
  EXPECT_EQ(NvmeCcShn(c.cc), c.shn);
  EXPECT_EQ(NvmeCcIosqes(c.cc), c.iosqes);
  EXPECT_EQ(NvmeCcIocqes(c.cc), c.iocqes);
  // Reserved bits are masked off because the builder has no argument that could carry them.
  const uint32_t known = NVME_CC_EN | NVME_CC_CSS_MASK | NVME_CC_MPS_MASK | NVME_CC_AMS_MASK |
                         NVME_CC_SHN_MASK | NVME_CC_IOSQES_MASK | NVME_CC_IOCQES_MASK;
  EXPECT_EQ(NvmeCcBuild(c.en, c.css, c.mps, c.ams, c.shn, c.iosqes, c.iocqes), c.cc & known);
}

// In 0x00464001, IOCQES 4 and IOSQES 6 are log2 sizes, meaning 16-byte completion and 64-byte
// submission entries, and bit 14 makes SHN 1. AllFieldsFull holds SHN at 2, not 3, which is why
// its third hex digit group reads BFF1.
INSTANTIATE_TEST_SUITE_P(
    Registers, CcFieldsTest,
    ::testing::Values(CcCase{"DriverConfiguration", 0x00460000, 0, 0, 0, 0, 0, 6, 4},
                      CcCase{"EnabledNormalShutdown", 0x00464001, 1, 0, 0, 0, 1, 6, 4},
                      CcCase{"AllFieldsFull", 0x00FFBFF1, 1, 7, 0xF, 7, 2, 0xF, 0xF},
                      CcCase{"ReservedBitsOnly", 0xFF00000E, 0, 0, 0, 0, 0, 0, 0}),
    nvmetest::CaseName());

TEST(CcFieldsTest, ShutdownNotificationReplacesOnlyShn) {
  EXPECT_EQ(NvmeCcWithShn(0x00460001, NVME_CC_SHN_NORMAL), 0x00464001u);
  // The old SHN value 2 must be cleared first. Merely OR-ing in 1 would leave 3 and produce
  // 0x0046C001.
  EXPECT_EQ(NvmeCcWithShn(0x00468001, NVME_CC_SHN_NORMAL), 0x00464001u);
  // Reserved bits survive here, unlike in a register rebuilt from its fields: only bits 15:14 drop
  // to zero.
  EXPECT_EQ(NvmeCcWithShn(0xFFFFFFFF, NVME_CC_SHN_NONE), 0xFFFF3FFFu);
}

struct CstsCase {
  uint32_t csts;
  uint8_t rdy, cfs, shst, nssro, pp;
};

class CstsFieldsTest : public ::testing::TestWithParam<CstsCase> {};

TEST_P(CstsFieldsTest, Decodes) {
  const CstsCase &c = GetParam();
  EXPECT_EQ(NvmeCstsRdy(c.csts), c.rdy);
  EXPECT_EQ(NvmeCstsCfs(c.csts), c.cfs);
  EXPECT_EQ(NvmeCstsShst(c.csts), c.shst);
  EXPECT_EQ(NvmeCstsNssro(c.csts), c.nssro);
  EXPECT_EQ(NvmeCstsPp(c.csts), c.pp);
}

// 0x00000009 is RDY in bit 0 plus 2 in bits 3:2, the completed shutdown state. The last row sets
// only bits above PP, so every field must read 0.
INSTANTIATE_TEST_SUITE_P(Registers, CstsFieldsTest,
                         ::testing::Values(CstsCase{0x00000001, 1, 0, 0, 0, 0},
                                           CstsCase{0x00000003, 1, 1, 0, 0, 0},
                                           CstsCase{0x00000009, 1, 0, NVME_CSTS_SHST_COMPLETE, 0, 0},
                                           CstsCase{0x00000004, 0, 0, NVME_CSTS_SHST_OCCURRING, 0, 0},
                                           CstsCase{0x00000010, 0, 0, 0, 1, 0},
                                           CstsCase{0x00000020, 0, 0, 0, 0, 1},
                                           CstsCase{0xFFFFFFC0, 0, 0, 0, 0, 0}));

struct DoorbellCase {
  uint16_t queue;
  uint8_t dstrd;
  uint64_t sqTail, cqHead;
};

class DoorbellTest : public ::testing::TestWithParam<DoorbellCase> {};

// Doorbells start at 0x1000 and alternate between submission tail and completion head, spaced 4 <<
// dstrd bytes apart. For queue 3 with stride 2 the spacing is 16, so the tail is slot 6 at 0x1060
// and the head slot 7 at 0x1070.
TEST_P(DoorbellTest, Offsets) {
  const DoorbellCase &c = GetParam();
  EXPECT_EQ(NvmeSqTailDoorbell(c.queue, c.dstrd), c.sqTail);
  EXPECT_EQ(NvmeCqHeadDoorbell(c.queue, c.dstrd), c.cqHead);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, DoorbellTest,
    ::testing::Values(DoorbellCase{0, 0, 0x1000, 0x1004}, DoorbellCase{1, 0, 0x1008, 0x100C},
                      DoorbellCase{1, 1, 0x1010, 0x1018}, DoorbellCase{3, 2, 0x1060, 0x1070},
                      // Largest queue and stride: beyond 32 bits.
                      DoorbellCase{0xFFFF, 0xF, 0x3FFFC1000ull, 0x3FFFE1000ull}));

TEST(AdminQueueAttributesTest, BuildAndDecode) {
  EXPECT_EQ(NvmeAqaBuild(63, 63), 0x003F003Fu);
  // Unequal sizes show which half each argument lands in: submission low, completion high. The
  // equal pair above could not reveal a swap.
  EXPECT_EQ(NvmeAqaBuild(0x10, 0x20), 0x00200010u);
  // Each size is 12 bits wide, so the reserved bits above it must be dropped.
  EXPECT_EQ(NvmeAqaAsqs(0xFFFFFFFF), 0xFFFu);
  EXPECT_EQ(NvmeAqaAcqs(0xFFFFFFFF), 0xFFFu);
  EXPECT_EQ(NvmeAqaAsqs(0x0ABC0123), 0x123u);
  EXPECT_EQ(NvmeAqaAcqs(0x0ABC0123), 0xABCu);
}

// Major takes the upper 16 bits, minor the next 8 and tertiary the lowest 8, so versions compare
// correctly as plain integers.
TEST(VersionTest, BuildAndDecode) {
  EXPECT_EQ(NVME_VERSION_1_2_1, 0x00010201u);
  EXPECT_EQ(NVME_VERSION_1_4_0, 0x00010400u);
  EXPECT_EQ(NvmeVersionMajor(0x00020103), 2u);
  EXPECT_EQ(NvmeVersionMinor(0x00020103), 1u);
  EXPECT_EQ(NvmeVersionTertiary(0x00020103), 3u);
}

}  // namespace
