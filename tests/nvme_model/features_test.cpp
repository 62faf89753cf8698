// Set and Get Features: Number of Queues, the host memory buffer with its
// descriptor list, and the software progress marker with select and save.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Exercises Set and Get Features on a simulated controller, comparing the completion status, the
// value returned to the host and the model's own state. The table-driven tests turn one row into a
// configuration, a command and the expected outcome, while the others walk through a fixed
// sequence. State builds up within a test: an enabled buffer, a saved marker or an existing queue
// changes how the next command is answered, so the order of the steps is part of what is tested.
// Calling Up or Enable again acts as a reset, which separates values that persist from those that
// do not.
constexpr uint64_t kUnmapped = 0x0000'7000'0000'0000ULL;

// Returns the completion even when the controller refuses the command, since a refusal is often
// the expected result.
NVME_CQ_ENTRY Admin(Bench &b, const NVME_SQ_ENTRY &cmd) {
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->Submit(0, cmd, &cqe), EFI_SUCCESS);
  return cqe;
}

// ---- Host memory buffer ---------------------------------------------------

struct HmbCase {
  // The rows of the table are positional, so adding or moving a field here shifts the meaning of
  // each row that sets later fields.
  const char *name;
  uint32_t hmmin = 0;
  // Changes to the descriptor (BADD offset, BSIZE delta) and the command.
  uint64_t badd_offset = 0;
  // Added to the 8 pages in the descriptor, while hsize_delta is added to the size in the command.
  // Changing both alike keeps the totals equal, so that a different check is the one to fail.
  int bsize_delta = 0;
  int hsize_delta = 0;
  // Moves the descriptor and the address given in the command together, so the list is still found
  // but is misaligned.
  uint64_t list_offset = 0;
  // Changes just the count in CDW15; one descriptor is written in any case.
  uint32_t entries = 1;
  bool list_unmapped = false;
  uint8_t sc = 0;
  // Whether the model's checker must also record a breach of the descriptor rule, apart from the
  // status the host sees.
  bool violation = false;
};

// Each bad row breaks one rule. BufferPastItsMapping, for example, claims 8 + 4 = 12 pages in both
// places where 8 are mapped, so the sizes agree and the unreachable memory is what fails.
const HmbCase kHmbCases[] = {
    {"Valid"},
    {"HsizeDiffersFromDescriptors", 0, 0, 0, 1, 0, 1, false, NVME_SC_INVALID_FIELD, true},
    {"BaddNotPageAligned", 0, 0x800, 0, 0, 0, 1, false, NVME_SC_INVALID_FIELD, true},
    {"BsizeZero", 0, 0, -8, -8, 0, 1, false, NVME_SC_INVALID_FIELD, true},
    {"ListNotSixteenByteAligned", 0, 0, 0, 0, 8, 1, false, NVME_SC_INVALID_FIELD, true},
    {"NoEntries", 0, 0, 0, 0, 0, 0, false, NVME_SC_INVALID_FIELD, true},
    {"ListOutsideAnyMapping", 0, 0, 0, 0, 0, 1, true, NVME_SC_DATA_TRANSFER_ERROR, true},
    {"BufferPastItsMapping", 0, 0, 4, 4, 0, 1, false, NVME_SC_DATA_TRANSFER_ERROR, true},
    {"BelowHmmin", 16, 0, 0, 0, 0, 1, false, NVME_SC_INVALID_FIELD, true},
};

class HostMemoryBuffer : public ::testing::TestWithParam<HmbCase> {};

// A refused row ends after checking that nothing was enabled. The valid row goes on to read the
// settings back, enable a second time and disable.
TEST_P(HostMemoryBuffer, EnableReadsAndValidatesTheDescriptorList) {
  const HmbCase &c = GetParam();
  ControllerConfig config;
  config.hmpre = 8;
  config.hmmin = c.hmmin;
  Bench b(config);
  b.Up();
  const uint32_t pages = 8;
  nvmetest::DmaBuffer mem(b.io, pages + 1);  // descriptor list, then the buffer
  // The first page holds the descriptor list, so the buffer starts 4096 bytes in.
  const uint64_t badd = mem.bus() + 4096 + c.badd_offset;
  // The negative delta is converted to unsigned and the sum wraps as intended: 8 with -8 gives 0.
  const uint32_t bsize = static_cast<uint32_t>(pages + c.bsize_delta);
  NvmeWrite64(mem.host() + c.list_offset, 0, badd);
  NvmeWrite32(mem.host() + c.list_offset, 8, bsize);
  // The descriptor is still written to real memory; in the unmapped case only the command points
  // elsewhere.
  const uint64_t list = c.list_unmapped ? kUnmapped : mem.bus() + c.list_offset;
  NVME_SQ_ENTRY set = Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER, NVME_HMB_EHM,
                              static_cast<uint32_t>(pages + c.hsize_delta));
  set.Cdw13 = static_cast<uint32_t>(list);
  set.Cdw14 = static_cast<uint32_t>(list >> 32);
  set.Cdw15 = c.entries;
  const NVME_CQ_ENTRY cqe = Admin(b, set);
  EXPECT_EQ(Sc(cqe), c.sc);
  EXPECT_EQ(b.ctrl->checker().Has(Rule::kHmbDescriptor), c.violation) << b.Report();
  EXPECT_EQ(b.ctrl->hmb().enabled, c.sc == 0);
  if (c.sc != 0) return;
  ASSERT_EQ(b.ctrl->hmb().entries.size(), 1u);
  EXPECT_EQ(b.ctrl->hmb().entries[0].address, badd);
  EXPECT_EQ(b.ctrl->hmb().entries[0].pages, pages);

  // Get Features returns the attributes in a data buffer and EHM in DW0.
  std::vector<uint8_t> attrs(4096, 0xCC);
  NVME_CQ_ENTRY got{};
  ASSERT_EQ(b.nvme->Transfer(0, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER), attrs.data(), 4096,
                             nvmetest::Direction::kFromDevice, &got),
            EFI_SUCCESS);
  // The low bit of the state comes back in dword 0, while the buffer repeats CDW12 to CDW15 in
  // order: size, list address low, list address high and entry count.
  EXPECT_EQ(got.Dw0 & NVME_HMB_EHM, NVME_HMB_EHM);
  EXPECT_EQ(NvmeRead32(attrs.data(), 0), pages);
  EXPECT_EQ(NvmeRead32(attrs.data(), 4), static_cast<uint32_t>(list));
  EXPECT_EQ(NvmeRead32(attrs.data(), 8), static_cast<uint32_t>(list >> 32));
  EXPECT_EQ(NvmeRead32(attrs.data(), 12), 1u);
  // Enabling again is a sequence error; disabling works and shows in EHM.
  EXPECT_EQ(Sc(Admin(b, set)), NVME_SC_COMMAND_SEQUENCE_ERROR);
  NVME_SQ_ENTRY off = Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER, 0, pages);
  off.Cdw13 = set.Cdw13;
  off.Cdw14 = set.Cdw14;
  off.Cdw15 = 1;
  EXPECT_EQ(Sc(Admin(b, off)), 0);
  EXPECT_FALSE(b.ctrl->hmb().enabled);
  ASSERT_EQ(b.nvme->Transfer(0, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER), attrs.data(), 4096,
                             nvmetest::Direction::kFromDevice, &got),
            EFI_SUCCESS);
  EXPECT_EQ(got.Dw0 & NVME_HMB_EHM, 0u);
  // The refused second enable is not counted.
  EXPECT_EQ(b.ctrl->hmb().enables, 1u);
  EXPECT_EQ(b.ctrl->hmb().disables, 1u);
  // The sequence error was answered with a status but does not count as a rule violation by the
  // host.
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostMemoryBuffer, ::testing::ValuesIn(kHmbCases), nvmetest::CaseName());

TEST(HostMemoryBufferFeature, AbsentWithoutHmpreAndDisabledByReset) {
  Bench none;
  none.Up();
  // Without HMPRE the feature does not exist, so even a request to leave it disabled is refused.
  EXPECT_EQ(Sc(Admin(none, Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER, 0))), NVME_SC_INVALID_FIELD);

  ControllerConfig config;
  config.hmpre = 1;
  Bench b(config);
  b.Up();
  // One page for the descriptor list and one for the buffer itself.
  nvmetest::DmaBuffer mem(b.io, 2);
  NvmeWrite64(mem.host(), 0, mem.bus() + 4096);
  NvmeWrite32(mem.host(), 8, 1);
  NVME_SQ_ENTRY set = Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_HOST_MEMORY_BUFFER, NVME_HMB_EHM, 1);
  set.Cdw13 = static_cast<uint32_t>(mem.bus());
  set.Cdw14 = static_cast<uint32_t>(mem.bus() >> 32);
  set.Cdw15 = 1;
  ASSERT_EQ(Sc(Admin(b, set)), 0);
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);  // a controller reset
  // The reset turned the buffer off although no disabling command was sent.
  EXPECT_FALSE(b.ctrl->hmb().enabled);
}

// ---- Software progress marker ---------------------------------------------------

struct SpmCase {
  const char *name;
  bool save_select;  // ONCS bit 4
  bool saveable;
  uint8_t get_caps_sc;
  // Compared only when the Get is expected to succeed.
  uint32_t caps;
  uint8_t set_save_sc;
  uint8_t set_save_sct;
};

// In the last row the marker itself is saveable, yet the save is refused because the controller
// lacks Save and Select as a whole.
const SpmCase kSpmCases[] = {
    {"Saveable", true, true, 0, NVME_FEATURE_CAP_SAVEABLE | NVME_FEATURE_CAP_CHANGEABLE, 0, 0},
    {"NotSaveable", true, false, 0, NVME_FEATURE_CAP_CHANGEABLE, NVME_SC_FEATURE_NOT_SAVEABLE, NVME_SCT_COMMAND_SPECIFIC},
    {"NoSaveOrSelect", false, true, NVME_SC_INVALID_FIELD, 0, NVME_SC_INVALID_FIELD, NVME_SCT_GENERIC},
};

class ProgressMarker : public ::testing::TestWithParam<SpmCase> {};

TEST_P(ProgressMarker, SelectAndSaveFollowTheCapabilities) {
  const SpmCase &c = GetParam();
  ControllerConfig config;
  config.oncs = c.save_select ? NVME_ONCS_SAVE_SELECT : 0;
  config.spm_saveable = c.saveable;
  // Starts at 3 while the test saves 4, so the stored value tells whether the save took place.
  config.spm_saved_count = 3;
  Bench b(config);
  b.Up();
  const uint8_t fid = NVME_FID_SOFTWARE_PROGRESS_MARKER;
  NVME_CQ_ENTRY caps = Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, NvmeGetFeaturesCdw10(fid, NVME_FEATURES_SEL_SUPPORTED)));
  EXPECT_EQ(Sc(caps), c.get_caps_sc);
  if (c.get_caps_sc == 0) { EXPECT_EQ(caps.Dw0, c.caps); }
  NVME_CQ_ENTRY set = Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NvmeSetFeaturesCdw10(fid, true), 4));
  EXPECT_EQ(Sc(set), c.set_save_sc);
  EXPECT_EQ(Sct(set), c.set_save_sct);
  EXPECT_EQ(b.ctrl->spm_saved(), c.set_save_sc == 0 ? 4 : 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressMarker, ::testing::ValuesIn(kSpmCases), nvmetest::CaseName());

// Keeps the saved, current and default values apart by giving them different numbers: 255, 7 and
// 0.
TEST(ProgressMarkerFeature, SavedValueSurvivesResetCurrentDoesNot) {
  ControllerConfig config;
  config.spm_saved_count = 254;
  Bench b(config);
  b.Up();
  const uint8_t fid = NVME_FID_SOFTWARE_PROGRESS_MARKER;
  auto get = [&](uint8_t sel) { return Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, NvmeGetFeaturesCdw10(fid, sel))).Dw0; };
  EXPECT_EQ(get(NVME_FEATURES_SEL_CURRENT), 254u);
  // Saving sets the current value as well; the next command, without save, then changes the
  // current value alone.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NvmeSetFeaturesCdw10(fid, true), 255))), 0);
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NvmeSetFeaturesCdw10(fid, false), 7))), 0);
  EXPECT_EQ(get(NVME_FEATURES_SEL_CURRENT), 7u);
  EXPECT_EQ(get(NVME_FEATURES_SEL_SAVED), 255u);
  EXPECT_EQ(get(NVME_FEATURES_SEL_DEFAULT), 0u);
  b.Up();  // reset and re-enable
  // The current value is reloaded from the saved 255, and the unsaved 7 is lost.
  EXPECT_EQ(get(NVME_FEATURES_SEL_CURRENT), 255u);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

// ---- Number of Queues and the rest --------------------------------------------------

TEST(NumberOfQueues, GrantIsCappedAndOnlyBeforeQueuesExist) {
  ControllerConfig config;
  config.max_io_queues = 4;
  Bench b(config);
  // Enable is used instead of Up because no I/O queue may exist yet when the count is negotiated.
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  // Both counts are zero-based, submission queues in the low half and completion queues in the
  // high half: 9 asks for 10 and 1 asks for 2. The limit of 4 turns the 9 into 3.
  NVME_CQ_ENTRY cqe = Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_NUMBER_OF_QUEUES, 0x00010009));
  EXPECT_EQ(Sc(cqe), 0);
  EXPECT_EQ(cqe.Dw0, 0x00010003u);  // 2 CQs, 4 SQs (capped)
  EXPECT_EQ(Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_NUMBER_OF_QUEUES)).Dw0, 0x00010003u);
  // FFFFh is not a valid count in either half, so this is refused rather than capped.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_NUMBER_OF_QUEUES, 0xFFFF0000))), NVME_SC_INVALID_FIELD);
  ASSERT_EQ(b.nvme->CreateIoQueuePair(1, 8, &cqe), EFI_SUCCESS);
  // The same feature is now refused whatever the value, because an I/O queue pair exists.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_NUMBER_OF_QUEUES, 0))), NVME_SC_COMMAND_SEQUENCE_ERROR);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

// The host metadata features (7Dh-7Fh): Set takes and Get returns a
// 4096-byte structure through the data pointer; without the option they
// are not offered.
TEST(HostMetadataFeatures, StructureSetIsTheStructureGot) {
  ControllerConfig c;
  c.host_metadata_features = true;
  Bench b(c);
  b.Up();
  for (uint8_t fid : {NVME_FID_ENHANCED_CONTROLLER_METADATA, NVME_FID_CONTROLLER_METADATA,
                      NVME_FID_NAMESPACE_METADATA}) {
    SCOPED_TRACE(int{fid});
    std::vector<uint8_t> set(NVME_FEATURE_HOST_METADATA_BYTES);
    // The pattern depends on the feature ID, so getting back the structure of the previous feature
    // would not match.
    for (size_t i = 0; i < set.size(); ++i) set[i] = static_cast<uint8_t>(i * 3 + fid);
    NVME_CQ_ENTRY cqe{};
    ASSERT_EQ(b.nvme->Transfer(0, Command(NVME_ADMIN_SET_FEATURES, 0, NvmeSetFeaturesCdw10(fid, false)), set.data(),
                               set.size(), nvmetest::Direction::kToDevice, &cqe),
              EFI_SUCCESS);
    EXPECT_EQ(Sc(cqe), 0);
    std::vector<uint8_t> got(NVME_FEATURE_HOST_METADATA_BYTES, 0xEE);
    ASSERT_EQ(b.nvme->Transfer(0, Command(NVME_ADMIN_GET_FEATURES, 0, NvmeGetFeaturesCdw10(fid, 0)), got.data(),
                               got.size(), nvmetest::Direction::kFromDevice, &cqe),
              EFI_SUCCESS);
    EXPECT_EQ(Sc(cqe), 0);
    EXPECT_EQ(got, set);
  }
  EXPECT_TRUE(b.Clean()) << b.Report();

  Bench without;
  without.Up();
  // A default configuration does not offer the option, so the feature ID itself is invalid.
  EXPECT_EQ(Sc(Admin(without, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_CONTROLLER_METADATA))),
            NVME_SC_INVALID_FIELD);
}

TEST(Features, PlainFeaturesKeepTheirValueUntilReset) {
  Bench b;
  b.Up();
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NVME_FID_ARBITRATION, 0x0303))), 0);
  EXPECT_EQ(Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_ARBITRATION)).Dw0, 0x0303u);
  // A plain feature can be changed but not saved, and the refusal names that reason.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SET_FEATURES, 0, NvmeSetFeaturesCdw10(NVME_FID_ARBITRATION, true), 1))),
            NVME_SC_FEATURE_NOT_SAVEABLE);
  // 7Fh belongs to the host metadata features, which this default configuration leaves out.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, 0x7F))), NVME_SC_INVALID_FIELD);
  b.Up();
  // With no saved copy to reload, the value falls back to 0 after the reset.
  EXPECT_EQ(Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, NVME_FID_ARBITRATION)).Dw0, 0u);
}

}  // namespace
}  // namespace nvmemodel
