// Admin commands offered or refused per configuration, log pages, firmware,
// format, sanitize, namespace management and attachment, vendor commands.
#include <vector>

#include "model_fixture.h"
#include "tests/support/case_name.h"

namespace nvmemodel {
namespace {

// Runs admin commands against a simulated controller and checks both the answer and what changed
// inside it. A test fills a ControllerConfig, builds a Bench from it and calls Up before the first
// command, because the configuration decides which commands exist. Admin sends a command without
// data and AdminData one with a buffer; both expect the submission itself to succeed and return
// the completion, so a refusal by the controller comes back as a status for the test to judge.
// Effects are then read straight from b.ctrl or through further commands, and several tests close
// by checking that Clean still holds.
NVME_CQ_ENTRY Admin(Bench &b, const NVME_SQ_ENTRY &cmd) {
  NVME_CQ_ENTRY cqe{};
  // An EXPECT rather than an ASSERT, since gtest's ASSERT macros return void and cannot be used in
  // a function that returns a value.
  EXPECT_EQ(b.nvme->Submit(0, cmd, &cqe), EFI_SUCCESS);
  return cqe;
}

// The whole vector is the transfer buffer, so its size must agree with the length encoded in the
// command, which the caller works out separately. With kFromDevice the vector is overwritten in
// place.
NVME_CQ_ENTRY AdminData(Bench &b, const NVME_SQ_ENTRY &cmd, std::vector<uint8_t> &data, nvmetest::Direction dir) {
  NVME_CQ_ENTRY cqe{};
  EXPECT_EQ(b.nvme->Transfer(0, cmd, data.data(), data.size(), dir, &cqe), EFI_SUCCESS);
  return cqe;
}

// One command and the configuration change that makes it exist. The change is a plain function
// pointer, so the lambdas in the table must stay free of captures.
struct OfferCase {
  const char *name;
  uint8_t opcode;
  void (*offer)(ControllerConfig &);
  uint32_t cdw10;  // a harmless command body when offered
};

// A row need not describe a command that succeeds, just one that gets past the opcode check.
// Namespace management with 9, for instance, selects neither create (0) nor delete (1).
const OfferCase kOffers[] = {
    {"NamespaceManagement", NVME_ADMIN_NAMESPACE_MANAGEMENT, [](ControllerConfig &c) { c.oacs |= NVME_OACS_NS_MANAGEMENT; }, 9},
    {"FirmwareCommit", NVME_ADMIN_FIRMWARE_COMMIT, [](ControllerConfig &c) { c.oacs |= NVME_OACS_FIRMWARE; }, 2u << 3 | 1},
    {"DeviceSelfTest", NVME_ADMIN_DEVICE_SELF_TEST, [](ControllerConfig &c) { c.oacs |= NVME_OACS_SELF_TEST; }, 1},
    {"DirectiveSend", NVME_ADMIN_DIRECTIVE_SEND, [](ControllerConfig &c) { c.oacs |= NVME_OACS_DIRECTIVES; }, 0},
    {"VirtualizationManagement", NVME_ADMIN_VIRTUALIZATION_MANAGEMENT,
     [](ControllerConfig &c) { c.oacs |= NVME_OACS_VIRTUALIZATION; }, (1u << 16) | 1},
    {"FormatNvm", NVME_ADMIN_FORMAT_NVM, [](ControllerConfig &c) { c.oacs |= NVME_OACS_FORMAT; }, 0},
    {"Sanitize", NVME_ADMIN_SANITIZE, [](ControllerConfig &c) { c.sanicap = NVME_SANICAP_BLOCK_ERASE; }, 2},
    {"KeepAlive", NVME_ADMIN_KEEP_ALIVE, [](ControllerConfig &c) { c.kas = 10; }, 0},
    {"Vendor", 0xC0, [](ControllerConfig &c) { c.vendor_admin_commands = true; }, 0},
};

class Offered : public ::testing::TestWithParam<OfferCase> {};

// Runs the same opcode on two fresh controllers, first without the option and then with it, so a
// refusal can be put down to the configuration alone.
TEST_P(Offered, ExistsOnlyWhenTheConfigurationOffersIt) {
  for (bool offered : {false, true}) {
    ControllerConfig c;
    // OACS and KAS are cleared so that their defaults cannot offer a command in the first pass.
    // The sanitize and vendor rows rely on their own options being off by default.
    c.oacs = 0;
    c.kas = 0;
    if (offered) GetParam().offer(c);
    Bench b(c);
    b.Up();
    const NVME_CQ_ENTRY cqe = Admin(b, Command(GetParam().opcode, 1, GetParam().cdw10));
    if (offered) {
      EXPECT_NE(Sc(cqe), NVME_SC_INVALID_OPCODE) << "offered";
    } else {
      EXPECT_EQ(Sc(cqe), NVME_SC_INVALID_OPCODE);
      // Do Not Retry must be set, as sending an unsupported opcode again cannot help.
      EXPECT_EQ(NvmeStatusDnr(cqe.Status), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, Offered, ::testing::ValuesIn(kOffers), nvmetest::CaseName());

TEST(Admin, NeverOfferedOpcodesAreInvalid) {
  ControllerConfig c;
  // Sets OACS bits 0 to 8, so these opcodes are refused even with that many optional commands
  // switched on.
  c.oacs = 0x1FF;
  Bench b(c);
  b.Up();
  for (uint8_t op : {uint8_t{0x03}, uint8_t{0x07}, NVME_ADMIN_DOORBELL_BUFFER_CONFIG, uint8_t{0x7F}, uint8_t{0xFF}}) {
    // The opcode is widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(Sc(Admin(b, Command(op))), NVME_SC_INVALID_OPCODE) << int{op};
  }
}

// The order matters: the error count of 1 holds because a single command has failed before the
// error log is read, and the SMART counters of 1 because there has been a single write.
TEST(LogPages, ErrorSmartAndFirmwareSlot) {
  ControllerConfig c;
  c.firmware = "REV1";
  Bench b(c);
  b.Up();
  Admin(b, Command(NVME_ADMIN_GET_FEATURES, 0, 0x7E));  // fails: recorded in the error log
  std::vector<uint8_t> page(512);
  auto get = [&](uint8_t lid, uint32_t bytes) {
    // Refilling with 0xCC stops bytes of the previous page from passing as the new one.
    page.assign(bytes, 0xCC);
    // The page length is a zero-based dword count from bit 16 up: 512 bytes give 512 / 4 - 1 =
    // 127, and 64 bytes give 15.
    return AdminData(b, Command(NVME_ADMIN_GET_LOG_PAGE, 0xFFFFFFFFu, lid | ((bytes / 4 - 1) << 16)), page,
                     nvmetest::Direction::kFromDevice);
  };
  ASSERT_EQ(Sc(get(NVME_LOG_ERROR_INFORMATION, 64)), 0);
  EXPECT_EQ(NvmeRead64(page.data(), 0), 1u);                    // error count
  EXPECT_EQ(NvmeRead16(page.data(), 8), 0);                     // SQID
  EXPECT_EQ(NvmeStatusCode(NvmeRead16(page.data(), 12)), NVME_SC_INVALID_FIELD);
  std::vector<uint8_t> data(1024, 1);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_WRITE, 1, 0, 2), data.data(), 1024, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
  ASSERT_EQ(Sc(get(NVME_LOG_SMART_HEALTH, 512)), 0);
  // A data unit is 1000 blocks of 512 bytes, so the 1024 bytes written above count as one only
  // through rounding up.
  EXPECT_EQ(NvmeRead64(page.data(), 48), 1u);  // data units written (rounded up)
  EXPECT_EQ(NvmeRead64(page.data(), 80), 1u);  // host write commands
  ASSERT_EQ(Sc(get(NVME_LOG_FIRMWARE_SLOT, 512)), 0);
  EXPECT_EQ(page[0] & 7, 1);
  // Slot 1's revision fills bytes 8 to 15, and the four characters of REV1 are padded with spaces
  // to eight.
  EXPECT_EQ(std::string(page.begin() + 8, page.begin() + 16), "REV1    ");
  EXPECT_EQ(Sc(get(0x70, 512)), NVME_SC_INVALID_LOG_PAGE);
  // Status codes are reused between status types, so the code checked above identifies the error
  // only together with this type.
  EXPECT_EQ(Sct(get(0x70, 512)), NVME_SCT_COMMAND_SPECIFIC);
}

TEST(Firmware, DownloadCommitAndActivate) {
  ControllerConfig c;
  c.frmw = (2u << 1) | 1u;  // two slots, slot 1 read-only
  Bench b(c);
  b.Up();
  std::vector<uint8_t> image(4096, 0);
  // The first eight bytes of the image are what the model reports as its revision once the image
  // is active.
  std::memcpy(image.data(), "NEWREV01", 8);
  // The offset is in dwords and the length in bytes. The second call passes 512, which is byte
  // 2048, so the two pieces join into the 4096-byte image without a gap; 2048 bytes are encoded as
  // 511.
  auto download = [&](uint32_t offset_dwords, uint32_t bytes) {
    std::vector<uint8_t> piece(image.begin() + offset_dwords * 4, image.begin() + offset_dwords * 4 + bytes);
    return AdminData(b, Command(NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD, 0, bytes / 4 - 1, offset_dwords), piece,
                     nvmetest::Direction::kToDevice);
  };
  ASSERT_EQ(Sc(download(0, 2048)), 0);
  ASSERT_EQ(Sc(download(512, 2048)), 0);
  EXPECT_EQ(b.ctrl->firmware_image(), image);
  // Slot 1 is read-only; slot 3 does not exist.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FIRMWARE_COMMIT, 0, (3u << 3) | 1))), NVME_SC_INVALID_FIRMWARE_SLOT);
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FIRMWARE_COMMIT, 0, (3u << 3) | 3))), NVME_SC_INVALID_FIRMWARE_SLOT);
  // The slot sits in bits 0 to 2 and the action in bits 3 to 5, so this value is 8 + 2 = 10.
  ASSERT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FIRMWARE_COMMIT, 0, (1u << 3) | 2))), 0);  // replace slot 2, activate at reset
  // The commit has succeeded, yet the old revision stays in force until the reset.
  EXPECT_EQ(b.ctrl->firmware_revision(), "1.0");
  // The successful commit used up the downloaded image, so a second one has nothing to store even
  // though slot 2 is valid.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FIRMWARE_COMMIT, 0, (0u << 3) | 2))), NVME_SC_INVALID_FIRMWARE_IMAGE)
      << "nothing left to commit";
  // Calling Up again resets the controller, which is what activates slot 2.
  b.Up();
  EXPECT_EQ(b.ctrl->firmware_revision(), "NEWREV01");
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Format, ChangesTheFormatAndErases) {
  ControllerConfig c;
  c.namespaces[0].formats = sim::nvme::StandardLbaFormats();
  Bench b(c);
  b.Up();
  // Non-zero data goes in first, so that reading zeros after the format proves an erase.
  std::vector<uint8_t> data(512, 0x5A);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_WRITE, 1, 0, 1), data.data(), 512, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FORMAT_NVM, 1, 9))), NVME_SC_INVALID_FORMAT);          // no format 9
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FORMAT_NVM, 1, 4 | (1u << 5)))), NVME_SC_INVALID_FORMAT);  // PI without metadata
  ASSERT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FORMAT_NVM, 1, 4))), 0);  // 4096-byte blocks
  const auto *ns = b.ctrl->FindNamespace(1);
  EXPECT_EQ(ns->data_bytes(), 4096u);
  // The capacity in bytes is kept: 2048 blocks of 512 bytes become 256 blocks of 4096.
  EXPECT_EQ(ns->blocks(), 2048u / 8);
  // Filled with 0xEE so that a read which delivers nothing cannot look like erased blocks.
  std::vector<uint8_t> back(4096, 0xEE);
  ASSERT_EQ(b.nvme->Io(1, Rw(NVME_IO_READ, 1, 0, 1), back.data(), 4096, nvmetest::Direction::kFromDevice, &cqe), EFI_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
}

// FNA bit 0: the namespaces share one format, so a format of one of them
// formats the others too; without it only the one named changes.
TEST(Format, OfOneNamespaceFormatsAllWhereTheControllerSaysSo) {
  for (const uint8_t fna : {uint8_t{0}, NVME_FNA_FORMAT_ALL}) {
    ControllerConfig c;
    c.fna = fna;
    c.namespaces[0].formats = sim::nvme::StandardLbaFormats();
    // The second namespace is a copy of the first and needs its own ID. Both start with 512-byte
    // blocks, which is what namespace 1 must still show when FNA is 0.
    c.namespaces.push_back(c.namespaces[0]);
    c.namespaces[1].nsid = 2;
    Bench b(c);
    b.Up();
    ASSERT_EQ(Sc(Admin(b, Command(NVME_ADMIN_FORMAT_NVM, 2, 4))), 0) << "FNA " << int{fna};
    EXPECT_EQ(b.ctrl->FindNamespace(2)->data_bytes(), 4096u);
    EXPECT_EQ(b.ctrl->FindNamespace(1)->data_bytes(), fna != 0 ? 4096u : 512u) << "FNA " << int{fna};
  }
}

TEST(Sanitize, ActionsNeedTheirCapability) {
  ControllerConfig c;
  c.sanicap = NVME_SANICAP_CRYPTO_ERASE;
  Bench b(c);
  b.Up();
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SANITIZE, 0, 2))), NVME_SC_INVALID_FIELD);  // block erase
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SANITIZE, 0, 3))), NVME_SC_INVALID_FIELD);  // overwrite
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SANITIZE, 0, 5))), NVME_SC_INVALID_FIELD);  // reserved
  // Action 4 is crypto erase, the one capability configured above.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SANITIZE, 0, 4))), 0);
  // Leaving failure mode is accepted without a capability bit of its own, and here without a
  // failed sanitize before it.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_SANITIZE, 0, 1))), 0);  // exit failure mode
}

// Follows one namespace through its whole life. The refused steps are placed where the state makes
// them wrong, such as a detach before the first attach, so the sequence cannot be reordered
// freely.
TEST(NamespaceManagement, CreateAttachDetachDelete) {
  ControllerConfig c;
  c.oacs |= NVME_OACS_NS_MANAGEMENT;
  c.nn = 4;
  Bench b(c);
  b.Up();
  std::vector<uint8_t> layout(4096, 0);
  NvmeWrite64(layout.data(), NVME_IDNS_NSZE, 100);
  NvmeWrite64(layout.data(), NVME_IDNS_NCAP, 100);
  NVME_CQ_ENTRY cqe = AdminData(b, Command(NVME_ADMIN_NAMESPACE_MANAGEMENT, 0, 0), layout, nvmetest::Direction::kToDevice);
  ASSERT_EQ(Sc(cqe), 0);
  // The controller picks the ID and returns it in dword 0. ID 1 is taken by the configured
  // namespace, so the new one is 2.
  const uint32_t nsid = cqe.Dw0;
  EXPECT_EQ(nsid, 2u);
  ASSERT_NE(b.ctrl->FindNamespace(nsid), nullptr);
  // Creating only allocates the namespace; it is not active until it is attached.
  EXPECT_EQ(b.ctrl->ActiveNamespaceIds(), (std::vector<uint32_t>{1}));

  // A controller list starts with a 16-bit count followed by 16-bit controller IDs. This one names
  // the controller under test, the other names 77, which must differ from c.cntlid.
  std::vector<uint8_t> list(4096, 0);
  NvmeWrite16(list.data(), 0, 1);
  NvmeWrite16(list.data(), 2, c.cntlid);
  std::vector<uint8_t> other(4096, 0);
  NvmeWrite16(other.data(), 0, 1);
  NvmeWrite16(other.data(), 2, 77);
  // Select 0 attaches and 1 detaches.
  auto attach = [&](uint32_t sel, std::vector<uint8_t> &l) {
    return AdminData(b, Command(NVME_ADMIN_NAMESPACE_ATTACHMENT, nsid, sel), l, nvmetest::Direction::kToDevice);
  };
  EXPECT_EQ(Sc(attach(0, other)), NVME_SC_CONTROLLER_LIST_INVALID);
  EXPECT_EQ(Sc(attach(1, list)), NVME_SC_NS_NOT_ATTACHED);
  ASSERT_EQ(Sc(attach(0, list)), 0);
  EXPECT_EQ(Sc(attach(0, list)), NVME_SC_NS_ALREADY_ATTACHED);
  EXPECT_EQ(b.ctrl->ActiveNamespaceIds(), (std::vector<uint32_t>{1, 2}));
  std::vector<uint8_t> id(4096);
  ASSERT_EQ(b.nvme->Identify(NVME_CNS_NAMESPACE, nsid, id.data(), &cqe), EFI_SUCCESS);
  EXPECT_EQ(NvmeRead64(id.data(), NVME_IDNS_NSZE), 100u);
  ASSERT_EQ(Sc(attach(1, list)), 0);
  ASSERT_EQ(Sc(Admin(b, Command(NVME_ADMIN_NAMESPACE_MANAGEMENT, nsid, 1))), 0);
  EXPECT_EQ(b.ctrl->FindNamespace(nsid), nullptr);
  // The ID no longer exists, so the same delete now fails on the namespace.
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_NAMESPACE_MANAGEMENT, nsid, 1))), NVME_SC_INVALID_NAMESPACE);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(SelfTest, CompletesAndIsLogged) {
  ControllerConfig c;
  c.oacs |= NVME_OACS_SELF_TEST;
  Bench b(c);
  b.Up();
  ASSERT_EQ(Sc(Admin(b, Command(NVME_ADMIN_DEVICE_SELF_TEST, 0xFFFFFFFFu, 2))), 0);
  EXPECT_EQ(Sc(Admin(b, Command(NVME_ADMIN_DEVICE_SELF_TEST, 0, 7))), NVME_SC_INVALID_FIELD);
  std::vector<uint8_t> log(564);
  // The log is a 4-byte header and 20 results of 28 bytes, 564 in total, requested as 564 / 4 - 1
  // = 140. It is read at once, without polling, because the model finishes the test immediately.
  ASSERT_EQ(Sc(AdminData(b, Command(NVME_ADMIN_GET_LOG_PAGE, 0, NVME_LOG_DEVICE_SELF_TEST | ((564 / 4 - 1) << 16)), log,
                         nvmetest::Direction::kFromDevice)),
            0);
  // The newest result starts at byte 4, with the test code in the high nibble and the outcome in
  // the low one. The refused code 7 must not have added a newer entry.
  EXPECT_EQ(log[4], 0x20);  // extended test, no error
  EXPECT_EQ(NvmeRead32(log.data(), 4 + 12), 0xFFFFFFFFu);
}

// The handler stands in for the vendor's firmware: it records what the host sent and supplies the
// completion dword and the returned data.
TEST(Vendor, HandlerSeesTheDataAndAnswers) {
  ControllerConfig c;
  c.vendor_admin_commands = true;
  Bench b(c);
  b.Up();
  std::vector<uint8_t> seen;
  b.ctrl->SetVendorHandler([&](bool admin, const NVME_SQ_ENTRY &cmd, const std::vector<uint8_t> &from_host) {
    EXPECT_TRUE(admin);
    seen = from_host;
    sim::nvme::VendorReply reply;
    reply.dw0 = cmd.Cdw12 + 1;
    reply.to_host = {9, 8, 7};
    return reply;
  });
  std::vector<uint8_t> out(16, 0xAB);
  // CDW10 is 4 dwords, matching the 16-byte buffer, and CDW12 is 41, which the handler returns
  // plus one.
  NVME_CQ_ENTRY cqe = AdminData(b, Command(0xC1, 0, 4, 0, 41), out, nvmetest::Direction::kToDevice);  // C1h: host to controller
  EXPECT_EQ(Sc(cqe), 0);
  EXPECT_EQ(cqe.Dw0, 42u);
  EXPECT_EQ(seen, std::vector<uint8_t>(16, 0xAB));
  std::vector<uint8_t> in(16, 0xEE);
  cqe = AdminData(b, Command(0xC2, 0, 4), in, nvmetest::Direction::kFromDevice);  // C2h: controller to host
  EXPECT_EQ(Sc(cqe), 0);
  // The handler supplies three bytes for a 16-byte transfer, and the model fills the rest with
  // zeros.
  EXPECT_EQ(in, (std::vector<uint8_t>{9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(b.Clean()) << b.Report();
}

// The standard vendor format of each queue is its own byte: AVSCC (264)
// for admin, NVSCC (530) for I/O. In it CDW10 counts the data dwords and
// CDW11 the metadata dwords, which move through MPTR; MPTR 0 is memory
// nobody mapped, a DMA fault.
TEST(Vendor, EachQueueHasItsFormatAndMetadataMovesThroughMptr) {
  ControllerConfig c;
  c.vendor_admin_commands = true;
  c.vendor_io_commands = true;
  // The two formats are set differently so that reading one queue's byte for the other would show
  // up in the Identify data.
  c.avscc = 1;
  c.nvscc = 0;
  Bench b(c);
  b.Up();
  std::vector<uint8_t> id(4096);
  ASSERT_EQ(Sc(AdminData(b, Command(NVME_ADMIN_IDENTIFY, 0, NVME_CNS_CONTROLLER), id, nvmetest::Direction::kFromDevice)), 0);
  EXPECT_EQ(id[NVME_IDCTRL_AVSCC], 1);
  EXPECT_EQ(id[NVME_IDCTRL_NVSCC], 0);

  nvmetest::DmaBuffer metadata(b.io, 1);
  ASSERT_TRUE(metadata.ok());
  // The 16 bytes are the 4 metadata dwords. Starting from 0xCD, zeros there later must have been
  // written by the C2h command.
  std::memset(metadata.host(), 0xCD, 16);
  std::vector<uint8_t> out(8, 0xAB);
  NVME_SQ_ENTRY send = Command(0xC1, 0, 2, 4);  // C1h: host to controller, 2 data and 4 metadata dwords
  send.Mptr = metadata.bus();
  EXPECT_EQ(Sc(AdminData(b, send, out, nvmetest::Direction::kToDevice)), 0);
  std::vector<uint8_t> in(8, 0xEE);
  NVME_SQ_ENTRY receive = Command(0xC2, 0, 2, 4);  // C2h: controller to host
  receive.Mptr = metadata.bus();
  EXPECT_EQ(Sc(AdminData(b, receive, in, nvmetest::Direction::kFromDevice)), 0);
  EXPECT_EQ(std::vector<uint8_t>(metadata.host(), metadata.host() + 16), std::vector<uint8_t>(16, 0));
  // Must come before the faulting command below, after which Clean is false.
  EXPECT_TRUE(b.Clean()) << b.Report();

  // Without MPTR the metadata goes to bus address 0.
  receive.Mptr = 0;
  EXPECT_NE(Sc(AdminData(b, receive, in, nvmetest::Direction::kFromDevice)), 0);
  EXPECT_FALSE(b.Clean());
}

// With NVSCC 0 an I/O vendor command moves nothing, whatever CDW10 and
// CDW11 say.
TEST(Vendor, IoCommandWithoutTheStandardFormatMovesNothing) {
  ControllerConfig c;
  c.vendor_io_commands = true;
  // The admin format is on, to show that it has no influence on the I/O queue.
  c.avscc = 1;
  c.nvscc = 0;
  Bench b(c);
  b.Up();
  NVME_CQ_ENTRY cqe{};
  // CDW10 and CDW11 ask for 1024 data and 4 metadata dwords, but Submit is given no buffer, so the
  // command can only end cleanly if both counts are ignored.
  ASSERT_EQ(b.nvme->Submit(1, Command(0x82, 1, 1024, 4), &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sc(cqe), 0);
  EXPECT_TRUE(b.Clean()) << b.Report();
}

TEST(Queues, DeleteAndRecreateIoQueues) {
  Bench b;
  b.Up();
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(b.nvme->DeleteIoQueuePair(1, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sc(cqe), 0);
  EXPECT_FALSE(b.ctrl->IoSqExists(1));
  EXPECT_FALSE(b.ctrl->IoCqExists(1));
  // Reuses ID 1, which works because both the submission and the completion queue were removed
  // above.
  ASSERT_EQ(b.nvme->CreateIoQueuePair(1, 64, &cqe), EFI_SUCCESS);
  EXPECT_EQ(Sc(cqe), 0);
  // More than 64 commands: the tail wraps and the phase flips.
  for (int i = 0; i < 130; ++i) {
    // 130 is two rounds of 64 plus 2, so the phase flips and flips back. Submit returns the
    // completion of each command before the next one goes out, so the queue cannot fill up.
    ASSERT_EQ(b.nvme->Submit(1, Command(NVME_IO_FLUSH, 1), &cqe), EFI_SUCCESS) << i;
  }
  EXPECT_TRUE(b.Clean()) << b.Report();
}

}  // namespace
}  // namespace nvmemodel
