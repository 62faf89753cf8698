// The admin opcode rules, one row each: commands the driver keeps to
// itself, commands the controller does not offer (OACS, SANICAP, version),
// missing required dwords, every length correction with the TransferLength
// written back, the NSID rules, the transfer limit and the PRP limits, and
// the dwords the driver puts in place of the caller's. A row that is not
// sent leaves the caller's buffer as it was; no row leaves a mapping or
// pool behind (Send checks). A row that is sent gets the model's answer:
// EFI_DEVICE_ERROR where the model refuses what it was sent (Format NVM on
// a controller without it, a firmware slot or a namespace it does not
// have). For the linked driver and the image.
#include "nvme/registers.h"
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

constexpr uint8_t k10 = CDW10_VALID;
constexpr uint8_t k10_11 = CDW10_VALID | CDW11_VALID;
constexpr int kDefault = -1;

// What the controller of a row offers.
struct Offers {
  uint32_t version = NVME_VERSION_1_4_0;
  int oacs = kDefault;
  uint32_t sanicap = 0;
  int nvscc = kDefault;
  int avscc = kDefault;
  uint8_t mdts = 5;
  bool no_namespaces = false;
  uint32_t hmpre = 0;  // a host memory buffer preference: Get Features 0Dh returns its 4096-byte attributes
  bool host_metadata = false;  // features 7Dh-7Fh
};

constexpr Offers kV120{.version = NVME_VERSION_1_2_0};
constexpr Offers kV121{.version = NVME_VERSION_1_2_1};
constexpr Offers kNoOacs{.oacs = 0};
constexpr Offers kAllOacs{.oacs = 0x1FF};
constexpr Offers kBlockErase{.sanicap = NVME_SANICAP_BLOCK_ERASE};
constexpr Offers kNoAvscc{.avscc = 0};
// The I/O vendor format alone: admin vendor commands use their own.
constexpr Offers kNvsccOnly{.nvscc = 1, .avscc = 0};
constexpr Offers kMdts1{.mdts = 1};
constexpr Offers kNoNamespaces{.no_namespaces = true};
constexpr Offers kHostMemoryBuffer{.hmpre = 16};
constexpr Offers kHostMetadata{.host_metadata = true};

struct RuleCase {
  const char *name;
  Offers offers;
  uint8_t opcode;
  uint8_t flags;
  uint32_t nsid;
  uint32_t cdw10;
  uint32_t cdw11;
  bool buffer;          // a TransferBuffer is given
  uint32_t length;      // TransferLength
  size_t page_offset;   // of the buffer
  EFI_STATUS expected;
  uint32_t length_after;
  bool sent;
  int dword = 0;        // a dword of the sent entry to check (0: none) ...
  uint32_t value = 0;   // ... and its value
};

const RuleCase kCases[] = {
    // Kept by the driver.
    {"DeleteIoSubmissionQueue", {}, 0x00, k10_11, 0, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"CreateIoSubmissionQueue", {}, 0x01, k10_11, 0, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"DeleteIoCompletionQueue", {}, 0x04, k10_11, 0, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"CreateIoCompletionQueue", {}, 0x05, k10_11, 0, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"Abort", {}, 0x08, k10, 0, 0, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"AsynchronousEventRequest", {}, 0x0C, 0, 0, 0, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"DoorbellBufferConfig", kAllOacs, 0x7C, 0, 0, 0, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    // Opcodes without a row.
    {"OpcodeThree", {}, 0x03, k10, 0, 0, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"OpcodeTwenty", {}, 0x20, k10, 0, 0, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    // Identify.
    {"IdentifyShortIsCorrectedTo4096", {}, 0x06, k10, 0, 1, 0, true, 512, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"IdentifyWithoutCdw10", {}, 0x06, 0, 0, 1, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096, false},
    {"IdentifyWithoutBuffer", {}, 0x06, k10, 0, 1, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"IdentifyAcrossTwoPages", {}, 0x06, k10, 0, 1, 0, true, 4096, 2048, EFI_SUCCESS, 4096, true},
    {"IdentifyNeedingAListIsCut", {}, 0x06, k10, 0, 1, 0, true, 8192, 4, EFI_BAD_BUFFER_SIZE, 8188, false},
    // A controller without namespaces: the controller's own PRP-list page.
    {"IdentifyWithoutNamespaces", kNoNamespaces, 0x06, k10, 0, 1, 0, true, 4096, 0, EFI_SUCCESS, 4096, true},
    {"ListWithoutNamespaces", kNoNamespaces, 0x02, k10, 0xFFFFFFFF, 0x0BFF0002, 0, true, 12288, 0, EFI_SUCCESS,
     12288, true},
    // Get Log Page.
    {"LogPageCdw11OnVersion120", kV120, 0x02, k10_11, 0, 0x007F0002, 0, true, 512, 0, EFI_INVALID_PARAMETER, 512,
     false},
    {"LogPageCdw11OnVersion121", kV121, 0x02, k10_11, 0, 0x007F0002, 0, true, 512, 0, EFI_SUCCESS, 512, true},
    {"LogPageWithoutCdw11OnVersion120", kV120, 0x02, k10, 0, 0x007F0002, 0, true, 512, 0, EFI_SUCCESS, 512, true},
    // A refusal for the length leaves in TransferLength the bytes the command needs.
    {"LogPageWithoutBuffer", {}, 0x02, k10, 0, 0x007F0002, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 512, false},
    {"LogPageBufferWithoutLength", {}, 0x02, k10, 0, 0x00000002, 0, true, 0, 0, EFI_BAD_BUFFER_SIZE, 4, false},
    {"LogPageShorterThanNumd", {}, 0x02, k10, 0, 0x007F0002, 0, true, 256, 0, EFI_BAD_BUFFER_SIZE, 512, false},
    {"LogPageNumduCounts", {}, 0x02, k10_11, 0, 0x007F0002, 1, true, 512, 0, EFI_BAD_BUFFER_SIZE, 0x10080 * 4,
     false},
    // CDW11 bits 31:16 are the Log Specific Identifier, no part of the length.
    {"LogSpecificIdentifierIsNoLength", {}, 0x02, k10_11, 0, 0x007F0002, 0x00010000, true, 512, 0, EFI_SUCCESS, 512,
     true, 11, 0x00010000},
    {"LogPageBeyondMdtsIsCut", kMdts1, 0x02, k10, 0, 0x0BFF0002, 0, true, 12288, 0, EFI_BAD_BUFFER_SIZE, 8192,
     false},
    // Set and Get Features.
    {"GetFeaturesWithoutCdw11", {}, 0x0A, k10, 0, 0x80, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"SetFeaturesBufferWithoutLength", {}, 0x09, k10_11, 0, 0x80, 1, true, 0, 0, EFI_BAD_BUFFER_SIZE, 0, false},
    {"StructureBufferWithoutLength", {}, 0x09, k10_11, 0, 0x0C, 1, true, 0, 0, EFI_BAD_BUFFER_SIZE, 256, false},
    // A feature whose value is a data structure needs a buffer that holds it
    // (the controller moves all of it); the length is corrected to its size.
    {"FeatureStructureWithoutBuffer", {}, 0x0A, k10_11, 0, 0x0E, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 8, false},
    {"FeatureStructureOfItsSizeSent", {}, 0x0A, k10_11, 0, 0x0E, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true},
    {"LbaRangeTypeGetShort", {}, 0x0A, k10_11, 0, 0x03, 0, true, 512, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"LbaRangeTypeSetOfNumPlusOneRanges", {}, 0x09, k10_11, 0, 0x03, 1, true, 64, 0, EFI_BAD_BUFFER_SIZE, 128, false},
    {"LbaRangeTypeSetThatHoldsItsRanges", {}, 0x09, k10_11, 0, 0x03, 1, true, 128, 0, EFI_DEVICE_ERROR, 128, true},
    {"ApstShort", {}, 0x09, k10_11, 0, 0x0C, 1, true, 128, 0, EFI_BAD_BUFFER_SIZE, 256, false},
    {"HostBehaviorWithoutBuffer", {}, 0x09, k10_11, 0, 0x16, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 512, false},
    {"PredictableLatencyShort", {}, 0x0A, k10_11, 0, 0x13, 0, true, 256, 0, EFI_BAD_BUFFER_SIZE, 512, false},
    {"HostIdentifierExtendedShort", {}, 0x0A, k10_11, 0, 0x81, 1, true, 8, 0, EFI_BAD_BUFFER_SIZE, 16, false},
    {"HostIdentifierOfItsSizeSent", {}, 0x0A, k10_11, 0, 0x81, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true},
    {"HmbAttributesShort", kHostMemoryBuffer, 0x0A, k10_11, 0, 0x0D, 0, true, 16, 0, EFI_BAD_BUFFER_SIZE, 4096,
     false},
    {"HmbAttributesSent", kHostMemoryBuffer, 0x0A, k10_11, 0, 0x0D, 0, true, 4096, 0, EFI_SUCCESS, 4096, true},
    // Set Features of the host memory buffer is the driver's own.
    {"HmbSetIsKeptByTheDriver", kHostMemoryBuffer, 0x09, k10_11, 0, 0x0D, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"HmbDisableIsKeptByTheDriver", kHostMemoryBuffer, 0x09, k10_11, 0, 0x8000000D, 0, false, 0, 0, EFI_UNSUPPORTED,
     0, false},
    // The host metadata features carry a 4096-byte structure.
    {"HostMetadataGetWithoutBuffer", kHostMetadata, 0x0A, k10_11, 0, 0x7D, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE,
     4096, false},
    {"HostMetadataSetShort", kHostMetadata, 0x09, k10_11, 0, 0x7E, 0, true, 512, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"HostMetadataGetOfItsSize", kHostMetadata, 0x0A, k10_11, 1, 0x7F, 0, true, 4096, 0, EFI_SUCCESS, 4096, true},
    {"HostMetadataSetOfItsSize", kHostMetadata, 0x09, k10_11, 0, 0x7E, 0, true, 4096, 0, EFI_SUCCESS, 4096, true},
    // Get Features of the supported capabilities answers in DW0 alone.
    {"StructureCapabilitiesWithoutBuffer", {}, 0x0A, k10_11, 0, 0x30E, 0, false, 0, 0, EFI_DEVICE_ERROR, 0, true},
    // Namespace Management and Attachment.
    {"ManagementNotOffered", {}, 0x0D, k10, 0, 0, 0, true, 4096, 0, EFI_UNSUPPORTED, 4096, false},
    {"ManagementShortIsCorrected", kAllOacs, 0x0D, k10, 0, 0, 0, true, 512, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"ManagementCreateWithNsid", kAllOacs, 0x0D, k10, 1, 0, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096, false},
    // A command that would leave a child describing a namespace, or a
    // format, that is gone is refused for a namespace with a record.
    {"ManagementDeleteOfARecord", kAllOacs, 0x0D, k10, 1, 1, 0, true, 4096, 0, EFI_UNSUPPORTED, 4096, false},
    {"ManagementDeleteOfEveryNamespace", kAllOacs, 0x0D, k10, 0xFFFFFFFF, 1, 0, true, 4096, 0, EFI_UNSUPPORTED, 4096,
     false},
    {"ManagementDeleteWithoutRecordSent", kAllOacs, 0x0D, k10, 9, 1, 0, true, 4096, 0, EFI_DEVICE_ERROR, 4096, true},
    {"ManagementCreateSent", kAllOacs, 0x0D, k10, 0, 0, 0, true, 4096, 0, EFI_DEVICE_ERROR, 4096, true},
    {"ManagementSelectTwo", kAllOacs, 0x0D, k10, 0, 2, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096, false},
    {"AttachmentDetachOfUnknownNsid", kAllOacs, 0x15, k10, 9, 1, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096,
     false},
    {"AttachmentWithoutBuffer", kAllOacs, 0x15, k10, 1, 0, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 4096, false},
    {"AttachmentDetachOfARecord", kAllOacs, 0x15, k10, 1, 1, 0, true, 4096, 0, EFI_UNSUPPORTED, 4096, false},
    {"AttachmentAttachOfAnyNsidSent", kAllOacs, 0x15, k10, 9, 0, 0, true, 4096, 0, EFI_DEVICE_ERROR, 4096, true},
    {"AttachmentSelectThree", kAllOacs, 0x15, k10, 1, 3, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096, false},
    // Firmware.
    {"FirmwareCommitNotOffered", kNoOacs, 0x10, k10, 0, 0x08, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"FirmwareCommitSent", {}, 0x10, k10, 0, 0x08, 0, false, 0, 0, EFI_DEVICE_ERROR, 0, true},
    {"FirmwareCommitWithNsid", {}, 0x10, k10, 1, 0x08, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"DownloadCountIsTheDescribedOne", {}, 0x11, k10_11, 0, 0x5, 0, true, 8192, 0, EFI_SUCCESS, 8192, true, 10,
     8192 / 4 - 1},
    {"DownloadWithoutBuffer", {}, 0x11, k10_11, 0, 0, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"DownloadBufferWithoutLength", {}, 0x11, k10_11, 0, 0, 0, true, 0, 0, EFI_BAD_BUFFER_SIZE, 4, false},
    {"DownloadWithNsid", {}, 0x11, k10_11, 1, 0, 0, true, 4096, 0, EFI_INVALID_PARAMETER, 4096, false},
    {"DownloadNotOffered", kNoOacs, 0x11, k10_11, 0, 0, 0, true, 4096, 0, EFI_UNSUPPORTED, 4096, false},
    // Device Self-test, Keep Alive, Directives, Virtualization, NVMe-MI.
    {"SelfTestNotOffered", {}, 0x14, k10, 0xFFFFFFFF, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"SelfTestSent", kAllOacs, 0x14, k10, 0xFFFFFFFF, 1, 0, false, 0, 0, EFI_SUCCESS, 0, true},
    {"SelfTestWithoutCdw10", kAllOacs, 0x14, 0, 0xFFFFFFFF, 1, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"KeepAliveOnVersion120", kV120, 0x18, 0, 0, 0, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"KeepAliveOnVersion121", kV121, 0x18, 0, 0, 0, 0, false, 0, 0, EFI_SUCCESS, 0, true},
    {"DirectiveNotOffered", {}, 0x1A, k10_11, 0, 3, 0, true, 16, 0, EFI_UNSUPPORTED, 16, false},
    {"DirectiveShorterThanNumd", kAllOacs, 0x1A, k10_11, 0, 3, 0, true, 8, 0, EFI_BAD_BUFFER_SIZE, 16, false},
    {"DirectiveReceiveSent", kAllOacs, 0x1A, k10_11, 0, 3, 0x0101, true, 16, 0, EFI_DEVICE_ERROR, 16, true},
    {"DirectiveNumdDoesNotWrap", kAllOacs, 0x19, k10_11, 0, 0x3FFFFFFF, 0, true, 4, 0, EFI_BAD_BUFFER_SIZE,
     0xFFFFFFFF, false},
    {"VirtualizationNotOffered", {}, 0x1C, k10_11, 0, 0, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"MiSendNotOffered", {}, 0x1D, k10_11, 0, 0, 1, true, 8, 0, EFI_UNSUPPORTED, 8, false},
    {"MiSendShorterThanCdw11", kAllOacs, 0x1D, k10_11, 0, 0, 1, true, 4, 0, EFI_BAD_BUFFER_SIZE, 8, false},
    {"MiReceiveSent", kAllOacs, 0x1E, k10, 0, 0, 0, true, 64, 0, EFI_SUCCESS, 64, true},
    {"MiReceiveBufferWithoutLength", kAllOacs, 0x1E, k10, 0, 0, 0, true, 0, 0, EFI_BAD_BUFFER_SIZE, 4, false},
    // Format NVM, Security, Sanitize.
    {"FormatSentWithoutOacsTest", kNoOacs, 0x80, k10, 9, 0, 0, false, 0, 0, EFI_DEVICE_ERROR, 0, true},
    {"FormatOfARecord", {}, 0x80, k10, 1, 4, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"FormatOfEveryNamespace", {}, 0x80, k10, 0xFFFFFFFF, 4, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"FormatWithoutCdw10", {}, 0x80, 0, 1, 0, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    {"SecurityNotOffered", kNoOacs, 0x82, k10_11, 0, 0, 512, true, 512, 0, EFI_UNSUPPORTED, 512, false},
    {"SecurityLengthNotCdw11", {}, 0x82, k10_11, 0, 0, 256, true, 512, 0, EFI_BAD_BUFFER_SIZE, 256, false},
    {"SecurityReceiveGetsDescribedLength", {}, 0x82, k10_11, 0, 0x00000000, 512, true, 512, 0, EFI_SUCCESS, 512,
     true},
    {"SanitizeCryptoEraseNotOffered", kBlockErase, 0x84, k10_11, 0, 4, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"SanitizeOverwriteNotOffered", kBlockErase, 0x84, k10_11, 0, 3, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"SanitizeExitFailureWithoutAny", {}, 0x84, k10_11, 0, 1, 0, false, 0, 0, EFI_UNSUPPORTED, 0, false},
    {"SanitizeBlockEraseOffered", kBlockErase, 0x84, k10_11, 0, 2, 0, false, 0, 0, EFI_SUCCESS, 0, true},
    {"SanitizeWithoutCdw11", kBlockErase, 0x84, k10, 0, 2, 0, false, 0, 0, EFI_INVALID_PARAMETER, 0, false},
    // Vendor specific.
    {"VendorShorterThanNumd", {}, 0xC1, k10, 0, 3u << 16, 0, true, 8, 0, EFI_BAD_BUFFER_SIZE, 3u << 18, false},
    {"VendorNumdNotFlaggedIsNotSent", {}, 0xC1, 0, 0, 3u << 16, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true, 10, 0},
    {"VendorWithoutStandardFormat", kNoAvscc, 0xC1, k10, 0, 3u << 16, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true},
    // Admin vendor commands follow AVSCC (byte 264), not the I/O format.
    {"VendorFollowsAvsccNotNvscc", kNvsccOnly, 0xC1, k10, 0, 3u << 16, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true},
    // Metadata dwords (CDW11) would go through a metadata pointer of 0.
    {"VendorMetadataDwordsRefused", {}, 0xC1, k10_11, 0, 2, 4, true, 8, 0, EFI_UNSUPPORTED, 8, false},
    {"VendorMetadataDwordsOfOtherFormatSent", kNoAvscc, 0xC1, k10_11, 0, 2, 4, true, 8, 0, EFI_DEVICE_ERROR, 8, true},
    {"VendorBufferWithoutLengthGetsNoPointer", {}, 0xC0, 0, 0, 0, 0, true, 0, 0, EFI_DEVICE_ERROR, 0, true, 6, 0},
    // NVMe-MI Receive: the response of CDW11 + 1 dwords needs a buffer that holds it.
    {"MiReceiveWithoutBuffer", kAllOacs, 0x1E, k10, 0, 0, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 4, false},
    {"MiReceiveShorterThanItsResponse", kAllOacs, 0x1E, k10_11, 0, 0, 3, true, 8, 0, EFI_BAD_BUFFER_SIZE, 16, false},
    {"MiReceiveOfItsResponse", kAllOacs, 0x1E, k10_11, 0, 0, 1, true, 8, 0, EFI_SUCCESS, 8, true, 11, 1},
    // The controller moves CDW10 dwords: never more than the buffer holds.
    {"VendorDwordsWithoutBuffer", {}, 0xC1, k10, 0, 0xED, 0, false, 0, 0, EFI_BAD_BUFFER_SIZE, 0xED * 4, false},
    {"VendorDwordsBeyondBuffer", {}, 0xC1, k10, 0, 4, 0, true, 8, 0, EFI_BAD_BUFFER_SIZE, 16, false},
    {"VendorDwordsWithinBuffer", {}, 0xC1, k10, 0, 2, 0, true, 8, 0, EFI_DEVICE_ERROR, 8, true, 10, 2},
};

using AdminRules = PassThruCaseTest<RuleCase>;

TEST_P(AdminRules, StatusLengthAndWhatReachesTheController) {
  const RuleCase &c = param();
  ControllerConfig config = OneNamespaceController();
  config.version = c.offers.version;
  if (c.offers.oacs != kDefault) config.oacs = static_cast<uint16_t>(c.offers.oacs);
  if (c.offers.nvscc != kDefault) config.nvscc = static_cast<uint8_t>(c.offers.nvscc);
  if (c.offers.avscc != kDefault) config.avscc = static_cast<uint8_t>(c.offers.avscc);
  config.host_metadata_features = c.offers.host_metadata;
  config.sanicap = c.offers.sanicap;
  config.mdts = c.offers.mdts;
  if (c.offers.hmpre != 0) config.hmpre = c.offers.hmpre;
  if (c.offers.no_namespaces) {
    config.namespaces = {};
    config.nn = 1;
    config.reported_active_namespaces = {0};
  }
  Boot(config);
  if (HasFatalFailure()) return;

  HostBuffer data(16384, c.page_offset, 0x5A);
  Command cmd{.opcode = c.opcode, .flags = c.flags, .nsid = c.nsid};
  cmd.cdw[10] = c.cdw10;
  cmd.cdw[11] = c.cdw11;
  Sent s = Send(cmd, kAdmin, c.buffer ? data.data() : nullptr, c.length);
  EXPECT_EQ(s.status, c.expected);
  EXPECT_EQ(s.transfer_length, c.length_after);
  ASSERT_EQ(s.commands.size(), c.sent ? 1u : 0u);
  if (!c.sent) {
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data.data()[i], 0x5A) << "caller's buffer touched at " << i;
    return;
  }
  const TraceEntry &e = s.commands[0];
  EXPECT_TRUE(e.admin);
  EXPECT_EQ(e.opcode, c.opcode);
  EXPECT_EQ(e.nsid, c.nsid);
  if (c.dword != 0) {
    EXPECT_EQ(e.dwords[c.dword], c.value) << "dword " << c.dword;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdminRules, spinetest::BothDriversWith(kCases), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
