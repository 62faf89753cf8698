// Admin commands through PassThru against the model, with their data:
// Identify Controller and Namespace, Get Log Page (SMART / health, with
// read commands counted), Set and Get Features round trip. The command the
// controller receives is the caller's: its opcode, fused bits, NSID and the
// dwords flagged valid, never CDW2 and CDW3, and the NamespaceId argument
// plays no part. For the linked driver and the image.
#include "nvme/identify.h"
#include "nvmebus/command_request.h"
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

using AdminCommands = PassThruOnBoth;

TEST_P(AdminCommands, IdentifyControllerAndNamespaceDataArrive) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  HostBuffer data(4096, 64, 0xEE);
  Command id{.opcode = NVME_ADMIN_IDENTIFY, .flags = CDW10_VALID};
  id.cdw[10] = NVME_CNS_CONTROLLER;
  Sent s = Send(id, kAdmin, data.data(), 4096);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(s.transfer_length, 4096u);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_TRUE(s.commands[0].admin);
  EXPECT_EQ(s.commands[0].dwords[10], NVME_CNS_CONTROLLER);
  EXPECT_NE(Prp1(s.commands[0]), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data()) + NVME_IDCTRL_MN, 23),
            "Virtual NVMe Controller");
  EXPECT_EQ(NvmeRead16(data.data(), NVME_IDCTRL_OACS), ControllerConfig{}.oacs);
  EXPECT_EQ(data.after(0), 0xEE) << "written past the buffer";

  HostBuffer ns(4096);
  Command idns{.opcode = NVME_ADMIN_IDENTIFY, .flags = CDW10_VALID, .nsid = 1};
  idns.cdw[10] = NVME_CNS_NAMESPACE;
  s = Send(idns, kAdmin, ns.data(), 4096);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(NvmeRead64(ns.data(), NVME_IDNS_NSZE), 2048u);
  const uint8_t eui64[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // as the controller reports it, first byte first
  EXPECT_EQ(memcmp(ns.data() + NVME_IDNS_EUI64, eui64, 8), 0);
}

TEST_P(AdminCommands, CommandCarriesOnlyWhatTheCallerFlagged) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  // Get Features of the software progress marker: CDW10 and CDW11 flagged,
  // CDW12 set but not flagged, CDW2 and CDW3 flagged but never passed on.
  EFI_NVM_EXPRESS_COMMAND cmd{};
  cmd.Cdw0.Opcode = NVME_ADMIN_GET_FEATURES;
  cmd.Cdw0.FusedOperation = 0;
  cmd.Flags = CDW2_VALID | CDW3_VALID | CDW10_VALID | CDW11_VALID;
  cmd.Nsid = 0;
  cmd.Cdw2 = 0x22222222;
  cmd.Cdw3 = 0x33333333;
  cmd.Cdw10 = NvmeGetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, NVME_FEATURES_SEL_CURRENT);
  cmd.Cdw12 = 0x12121212;
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.NvmeCmd = &cmd;
  packet.NvmeCompletion = &completion;
  // The NamespaceId argument names a namespace that does not exist.
  ASSERT_EQ(pass_thru()->PassThru(pass_thru(), 77, &packet, nullptr), EFI_SUCCESS);
  ASSERT_EQ(model()->trace().entries().size(), 1u);
  const TraceEntry &e = model()->trace().entries()[0];
  EXPECT_TRUE(e.admin);
  EXPECT_EQ(e.opcode, NVME_ADMIN_GET_FEATURES);
  EXPECT_EQ(e.nsid, 0u);
  EXPECT_EQ(e.dwords[2], 0u);
  EXPECT_EQ(e.dwords[3], 0u);
  EXPECT_EQ(e.dwords[10], cmd.Cdw10);
  EXPECT_EQ(e.dwords[12], 0u);
  EXPECT_EQ(Prp1(e), 0u);
  EXPECT_EQ(Prp2(e), 0u);
}

TEST_P(AdminCommands, SetFeaturesThenGetFeaturesRoundTrip) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  Command set{.opcode = NVME_ADMIN_SET_FEATURES, .flags = CDW10_VALID | CDW11_VALID};
  set.cdw[10] = NvmeSetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, false);
  set.cdw[11] = 0x2A;
  ASSERT_EQ(Send(set, kAdmin, nullptr, 0).status, EFI_SUCCESS);
  Command get{.opcode = NVME_ADMIN_GET_FEATURES, .flags = CDW10_VALID | CDW11_VALID};
  get.cdw[10] = NvmeGetFeaturesCdw10(NVME_FID_SOFTWARE_PROGRESS_MARKER, NVME_FEATURES_SEL_CURRENT);
  Sent s = Send(get, kAdmin, nullptr, 0);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(s.completion.DW0 & 0xFF, 0x2Au);

  // A feature the model does not have: the controller's error arrives as
  // EFI_DEVICE_ERROR with its completion entry for the caller to read.
  get.cdw[10] = NvmeGetFeaturesCdw10(0x78, NVME_FEATURES_SEL_CURRENT);
  s = Send(get, kAdmin, nullptr, 0);
  EXPECT_EQ(s.status, EFI_DEVICE_ERROR);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ((s.completion.DW3 >> 16) & 0xFFFEu, s.commands[0].status);
  EXPECT_NE(s.completion.DW3 >> 17, 0u);
}

TEST_P(AdminCommands, SmartLogCountsTheReadsOfTheBlockPath) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  // Three reads through PassThru itself.
  HostBuffer block(4096);
  Command read{.opcode = NVME_IO_READ, .flags = 0xFC, .nsid = 1};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(read, kIo, block.data(), 4096).status, EFI_SUCCESS);

  HostBuffer log(512, 0, 0xEE);
  Command smart{.opcode = NVME_ADMIN_GET_LOG_PAGE, .flags = CDW10_VALID, .nsid = 0xFFFFFFFF};
  smart.cdw[10] = NVME_LOG_SMART_HEALTH | (127u << 16);
  Sent s = Send(smart, kAdmin, log.data(), 512);
  ASSERT_EQ(s.status, EFI_SUCCESS);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].data_length, 512u);
  EXPECT_EQ(NvmeRead16(log.data(), 1), 310u);  // composite temperature
  EXPECT_EQ(log.data()[3], 100u);             // available spare
  EXPECT_EQ(NvmeRead64(log.data(), 64), 3u);  // host read commands
  EXPECT_EQ(log.after(0), 0xEEu);
}

// Map may take less than TransferLength: TransferLength becomes what it
// took and stays so. Too little for Identify is the Identify correction;
// enough for the log page the command asks for goes through. A Map that
// fails gives its status.
TEST_P(AdminCommands, AShortMappingShortensTransferLength) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  pci().map_faults().cap_bytes = 2048;
  HostBuffer data(4096, 0, 0x5A);
  Command id{.opcode = NVME_ADMIN_IDENTIFY, .flags = CDW10_VALID};
  id.cdw[10] = NVME_CNS_CONTROLLER;
  Sent s = Send(id, kAdmin, data.data(), 4096);
  EXPECT_EQ(s.status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(s.transfer_length, 4096u);
  EXPECT_TRUE(s.commands.empty());
  EXPECT_EQ(data.bytes(), std::vector<uint8_t>(4096, 0x5A));

  Command smart{.opcode = NVME_ADMIN_GET_LOG_PAGE, .flags = CDW10_VALID, .nsid = 0xFFFFFFFF};
  smart.cdw[10] = NVME_LOG_SMART_HEALTH | (127u << 16);
  s = Send(smart, kAdmin, data.data(), 4096);
  EXPECT_EQ(s.status, EFI_SUCCESS);
  EXPECT_EQ(s.transfer_length, 2048u);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].data_length, 512u);

  // Too short for the log page: refused, with the length it needs.
  smart.cdw[10] = NVME_LOG_SMART_HEALTH | (1023u << 16);
  s = Send(smart, kAdmin, data.data(), 4096);
  EXPECT_EQ(s.status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(s.transfer_length, 4096u);
  EXPECT_TRUE(s.commands.empty());
  pci().map_faults().cap_bytes = 0;

  // A Map that fails: its status, nothing sent.
  pci().map_faults().fail_next = 1;
  pci().map_faults().fail_status = EFI_DEVICE_ERROR;
  s = Send(id, kAdmin, data.data(), 4096);
  EXPECT_EQ(s.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(s.transfer_length, 4096u);
  EXPECT_TRUE(s.commands.empty());
  pci().map_faults().fail_status = EFI_OUT_OF_RESOURCES;
}

// The request is the call's own: when it cannot be allocated nothing is
// mapped or sent, and the next call works.
TEST_P(AdminCommands, ARequestThatCannotBeAllocatedSendsNothing) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  HostBuffer data(4096, 0, 0x5A);
  Command id{.opcode = NVME_ADMIN_IDENTIFY, .flags = CDW10_VALID};
  id.cdw[10] = NVME_CNS_CONTROLLER;
  rig().env.memory().FailAllocationsOfSize(sizeof(NVME_COMMAND_REQUEST));
  Sent s = Send(id, kAdmin, data.data(), 4096);
  rig().env.memory().ClearFailAllocationsOfSize(sizeof(NVME_COMMAND_REQUEST));
  EXPECT_EQ(s.status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(s.commands.empty());
  EXPECT_EQ(s.map_calls, 0u);
  EXPECT_EQ(data.bytes(), std::vector<uint8_t>(4096, 0x5A));
  EXPECT_EQ(Send(id, kAdmin, data.data(), 4096).status, EFI_SUCCESS);
}

// A controller that reports FNA bit 0 formats every namespace whichever one
// a Format NVM names: one naming a namespace without a child is refused
// while another namespace has one, whose media would otherwise describe a
// format that is gone. Without FNA bit 0 the same command is sent and the
// child's namespace keeps its format.
TEST_P(AdminCommands, AFormatOfEveryNamespaceIsRefusedWhileOneHasAChild) {
  for (const uint8_t fna : {uint8_t{0}, NVME_FNA_FORMAT_ALL}) {
    SCOPED_TRACE(fna != 0 ? "FNA bit 0" : "FNA 0");
    ControllerConfig config;
    config.fna = fna;
    config.namespaces = {spinetest::FormattedNamespace(1, 0), spinetest::FormattedNamespace(2, 0)};
    spinetest::OneNodePath second = spinetest::NamespaceNodePath(2);
    PassThruTest::Boot(config, GetParam(), false, second.path());
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(rig().Namespaces(function()->handle()).size(), 1u);
    Command format{.opcode = NVME_ADMIN_FORMAT_NVM, .flags = CDW10_VALID, .nsid = 1};
    format.cdw[10] = 4;  // 4096-byte blocks
    Sent s = Send(format, kAdmin, nullptr, 0);
    EXPECT_EQ(s.status, fna != 0 ? EFI_UNSUPPORTED : EFI_SUCCESS);
    EXPECT_EQ(s.commands.size(), fna != 0 ? 0u : 1u);
    EXPECT_EQ(model()->FindNamespace(2)->data_bytes(), 512u);
    EXPECT_EQ(rig().Namespaces(function()->handle())[0]->BlockIo.Media->BlockSize, 512u);
    TearDown();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdminCommands, spinetest::BothDrivers(), spinetest::DriverKindName);

}  // namespace
}  // namespace passthrutest
