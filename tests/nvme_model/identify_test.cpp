// Identify: controller fields from the configuration, and the NSID
// semantics of CNS 00h and 02h over an active list that is not 1..NN.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Namespaces 2 and 5 attached, 3 allocated but detached; NN 8.
ControllerConfig Sparse() {
  ControllerConfig c;
  c.nn = 8;
  // A default configuration already has a namespace; it has to go so that the list holds exactly
  // 2, 3 and 5.
  c.namespaces.clear();
  for (uint32_t nsid : {2u, 3u, 5u}) {
    NamespaceConfig n;
    n.nsid = nsid;
    // The size gives away the namespace: 2 reports 2000 blocks and 5 reports 5000. If detached
    // namespace 3 leaked through, it would show 3000 where zeros are expected.
    n.blocks = 1000 * nsid;
    // The constant ends in a zero byte, so the NSID lands unchanged in the lowest byte of the
    // identifier.
    n.eui64 = 0x0011223344556600ull | nsid;
    n.attached = nsid != 3;
    c.namespaces.push_back(n);
  }
  return c;
}

// Checks the submission but not the NVMe status, so callers must look at cqe before they rely on
// the data. The 0xCC fill separates zeros written by the controller from bytes it never touched.
std::vector<uint8_t> Identify(Bench &b, uint8_t cns, uint32_t nsid, NVME_CQ_ENTRY *cqe) {
  std::vector<uint8_t> data(4096, 0xCC);
  EXPECT_EQ(b.nvme->Identify(cns, nsid, data.data(), cqe), EFI_SUCCESS);
  return data;
}

// Keeps the padding, so a comparison covers the full width of the field. The range from at to at +
// n must lie inside d.
std::string Field(const std::vector<uint8_t> &d, size_t at, size_t n) { return std::string(d.begin() + at, d.begin() + at + n); }

TEST(Identify, ControllerDataCarriesTheConfiguredFields) {
  ControllerConfig c;
  c.model = "Model X";
  c.serial = "SER-42";
  c.firmware = "FW7";
  c.mdts = 3;
  c.nn = 12;
  c.oacs = NVME_OACS_SECURITY | NVME_OACS_NS_MANAGEMENT;
  c.oncs = NVME_ONCS_SAVE_SELECT;
  c.nvscc = 0;
  c.sanicap = NVME_SANICAP_BLOCK_ERASE;
  c.hmpre = 1024;
  c.hmmin = 256;
  c.rtd3e = 1500;
  c.version = NVME_VERSION_1_3_0;
  c.pci.vendor_id = 0x1234;
  Bench b(c);
  // Enable is enough, since Identify is an admin command and needs no I/O queue.
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  const auto d = Identify(b, NVME_CNS_CONTROLLER, 0, &cqe);
  ASSERT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0);
  // Text fields are padded with spaces and have no terminator: 7 characters plus 33 spaces fill
  // the 40 bytes of the model number.
  EXPECT_EQ(Field(d, NVME_IDCTRL_MN, 40), "Model X" + std::string(33, ' '));
  EXPECT_EQ(Field(d, NVME_IDCTRL_SN, 20), "SER-42" + std::string(14, ' '));
  EXPECT_EQ(Field(d, NVME_IDCTRL_FR, 8), "FW7     ");
  EXPECT_EQ(NvmeRead16(d.data(), NVME_IDCTRL_VID), 0x1234);
  EXPECT_EQ(d[NVME_IDCTRL_MDTS], 3);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_NN), 12u);
  EXPECT_EQ(NvmeRead16(d.data(), NVME_IDCTRL_OACS), c.oacs);
  EXPECT_EQ(NvmeRead16(d.data(), NVME_IDCTRL_ONCS), c.oncs);
  EXPECT_EQ(d[NVME_IDCTRL_NVSCC], 0);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_SANICAP), NVME_SANICAP_BLOCK_ERASE);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_HMPRE), 1024u);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_HMMIN), 256u);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_RTD3E), 1500u);
  EXPECT_EQ(NvmeRead32(d.data(), NVME_IDCTRL_VER), NVME_VERSION_1_3_0);
  // Not set by the configuration. The low and high halves give the required and maximum entry size
  // as powers of two: 6 is 64 bytes for submission entries, and 4 below is 16 bytes for completion
  // entries.
  EXPECT_EQ(d[NVME_IDCTRL_SQES], 0x66);
  EXPECT_EQ(d[NVME_IDCTRL_CQES], 0x44);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

struct NsCase {
  const char *name;
  uint32_t nsid;
  uint8_t sc;        // expected generic status
  uint64_t nsze;     // expected NSZE on success (0: all-zero data)
};

// An NSID from 1 to NN with no active namespace succeeds with a zeroed page, whether it is
// detached (3) or was never allocated (4). NSID 0, anything above NN 8, and the broadcast value
// are errors instead.
const NsCase kNamespaceCases[] = {
    {"Active", 2, 0, 2000},
    {"ActiveLast", 5, 0, 5000},
    {"AllocatedButDetachedIsZeros", 3, 0, 0},
    {"UnallocatedIsZeros", 4, 0, 0},
    {"NsidZero", 0, NVME_SC_INVALID_NAMESPACE, 0},
    {"AboveNn", 9, NVME_SC_INVALID_NAMESPACE, 0},
    {"BroadcastWithoutManagement", 0xFFFFFFFFu, NVME_SC_INVALID_NAMESPACE, 0},
};

class IdentifyNamespace : public ::testing::TestWithParam<NsCase> {};

TEST_P(IdentifyNamespace, FollowsTheNsidRules) {
  Bench b(Sparse());
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  const auto d = Identify(b, NVME_CNS_NAMESPACE, GetParam().nsid, &cqe);
  EXPECT_EQ(Sc(cqe), GetParam().sc);
  if (GetParam().sc != 0) return;
  EXPECT_EQ(NvmeRead64(d.data(), NVME_IDNS_NSZE), GetParam().nsze);
  // A zero size stands for a page of zeros, and the whole 4096 bytes are compared. Because the
  // buffer began as 0xCC, the controller must really have written them.
  if (GetParam().nsze == 0) {
    EXPECT_EQ(d, std::vector<uint8_t>(4096, 0));
  } else {
    EXPECT_EQ(d[NVME_IDNS_EUI64 + 7], GetParam().nsid);  // most significant byte first
    EXPECT_EQ(d[NVME_IDNS_EUI64], 0x00);
    // The first identifier byte is 0x00 and would also match an empty field, so the second one is
    // checked too.
    EXPECT_EQ(d[NVME_IDNS_EUI64 + 1], 0x11);
  }
  EXPECT_TRUE(b.Clean()) << b.Report();
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentifyNamespace, ::testing::ValuesIn(kNamespaceCases),
                         nvmetest::CaseName());

struct ListCase {
  const char *name;
  // The NSID sent in the command. Listed ids must be strictly greater, and it need not be active
  // or allocated itself.
  uint32_t after;
  std::vector<uint32_t> ids;
  uint8_t sc;
};

class ActiveList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ActiveList, ListsActiveNsidsAboveTheGivenOne) {
  Bench b(Sparse());
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  const auto d = Identify(b, NVME_CNS_ACTIVE_NAMESPACES, GetParam().after, &cqe);
  EXPECT_EQ(Sc(cqe), GetParam().sc);
  if (GetParam().sc != 0) return;
  std::vector<uint32_t> ids;
  // A zero entry ends the list, and 1024 four-byte ids fill the page. The 0xCC fill makes a
  // missing terminator visible as a run of bogus ids.
  for (size_t i = 0; i < 1024 && NvmeRead32(d.data(), 4 * i) != 0; ++i) ids.push_back(NvmeRead32(d.data(), 4 * i));
  EXPECT_EQ(ids, GetParam().ids);
  EXPECT_EQ(NvmeRead32(d.data(), 4 * ids.size()), 0u);
}

// Starting after the last active NSID gives a successful empty list, while the two highest NSID
// values are refused. AfterThree starts from the detached namespace and still finds 5.
INSTANTIATE_TEST_SUITE_P(Cases, ActiveList,
                         ::testing::Values(ListCase{"FromZero", 0, {2, 5}, 0}, ListCase{"AfterTwo", 2, {5}, 0},
                                           ListCase{"AfterThree", 3, {5}, 0}, ListCase{"AfterLast", 5, {}, 0},
                                           ListCase{"Fffffffe", 0xFFFFFFFEu, {}, NVME_SC_INVALID_NAMESPACE},
                                           ListCase{"Ffffffff", 0xFFFFFFFFu, {}, NVME_SC_INVALID_NAMESPACE}),
                         nvmetest::CaseName());

TEST(Identify, NamespaceFormatFieldsAndTable) {
  ControllerConfig c;
  c.namespaces[0].formats = sim::nvme::StandardLbaFormats();
  c.namespaces[0].format_index = 5;  // 4096 + 8
  c.namespaces[0].extended = true;
  c.namespaces[0].pi_type = 2;
  c.namespaces[0].pi_first = true;
  c.namespaces[0].capacity = 1500;
  c.namespaces[0].used = 1000;
  Bench b(c);
  ASSERT_EQ(b.nvme->Enable(), EFI_SUCCESS);
  NVME_CQ_ENTRY cqe{};
  const auto d = Identify(b, NVME_CNS_NAMESPACE, 1, &cqe);
  // The test sets no size, so this is the default block count. Capacity 1500 and use 1000 stay
  // below it, and the three distinct numbers reveal swapped fields.
  EXPECT_EQ(NvmeRead64(d.data(), NVME_IDNS_NSZE), 2048u);
  EXPECT_EQ(NvmeRead64(d.data(), NVME_IDNS_NCAP), 1500u);
  EXPECT_EQ(NvmeRead64(d.data(), NVME_IDNS_NUSE), 1000u);
  // Counts from zero: 7 means the eight formats of the table.
  EXPECT_EQ(d[NVME_IDNS_NLBAF], 7);
  // Format index 5 in the low bits plus 0x10 for extended metadata.
  EXPECT_EQ(d[NVME_IDNS_FLBAS], 0x15);
  // Protection type 2 in the low bits plus 8 for a tuple at the start of the metadata.
  EXPECT_EQ(d[NVME_IDNS_DPS], 0x0A);
  // Data sizes are powers of two, so 9 is 512 bytes and 12 is 4096. Row 5, {12, 8}, is the format
  // selected above.
  const uint32_t sizes[8][2] = {{9, 0}, {9, 8}, {9, 16}, {9, 64}, {12, 0}, {12, 8}, {12, 16}, {12, 64}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(NvmeLbafDataSizeLog2(d.data(), i), sizes[i][0]) << i;
    EXPECT_EQ(NvmeLbafMetadataSize(d.data(), i), sizes[i][1]) << i;
  }
}

TEST(Identify, InvalidNamespaceConfigurationsAreRefused) {
  sim::VirtualClock clock;
  std::string error;
  ControllerConfig pi_without_metadata;
  pi_without_metadata.namespaces[0].pi_type = 1;  // 512 + 0 cannot hold protection information
  // Create is called directly, without a Bench, because a refused configuration leaves no
  // controller to run.
  EXPECT_EQ(Controller::Create(pi_without_metadata, clock, &error), nullptr);
  ControllerConfig twice;
  // The copy keeps the NSID of the first entry, which makes it a duplicate. Passing an element of
  // the same vector to push_back is allowed even when the vector has to grow.
  twice.namespaces.push_back(twice.namespaces[0]);
  EXPECT_EQ(Controller::Create(twice, clock, &error), nullptr);
  ControllerConfig nn_too_small;
  nn_too_small.nn = 1;
  // NSID 4 lies above the NN of 1.
  nn_too_small.namespaces[0].nsid = 4;
  EXPECT_EQ(Controller::Create(nn_too_small, clock, &error), nullptr);
  // The three calls share one string, so this asks that a message is there at the end.
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace nvmemodel
