// The storage security command protocol of a namespace child: its presence
// (on every child of a controller with Security Send and Receive, from
// discovery on, and on none otherwise), the commands its two members build
// (opcode, NSID 0, CDW10 with the byte-swapped protocol specific field,
// CDW11 the payload length, the time limit), the data they carry through
// the model's security responder, and the calls they refuse with nothing
// sent and nothing mapped. For the linked driver and the image.
#include <algorithm>
#include <functional>

#include "driver_cases.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"
#include "nvmebus/command_request.h"
#include "sim/nvme/faults.h"
#include "tests/spine/service_patch.h"

namespace nstest {
namespace {

using sim::nvme::TraceEntry;

constexpr UINTN kUntouched = 0xC0FFEEu;  // PayloadTransferSize before a call
constexpr uint8_t kFill = 0xA5;          // the caller's buffer before a call

EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *SecurityOn(host::HandleDatabase &handles, EFI_HANDLE child) {
  return static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(
      handles.Interface(child, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID));
}

// The suites' common set-up: one controller with one namespace, connected,
// and the storage security interface of its child.
template <typename Base>
class WithSecurity : public Base {
 protected:
  void Start(DriverKind kind, ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0)})) {
    this->Boot(config, kind);
    ASSERT_EQ(this->Connect(), EFI_SUCCESS);
    ns_ = this->Namespace(1);
    ASSERT_NE(ns_, nullptr);
    security_ = SecurityOn(this->handles(), ns_->ChildHandle);
    ASSERT_NE(security_, nullptr);
  }
  size_t Traced() const { return this->model()->trace().entries().size(); }
  const TraceEntry &Last() const { return this->model()->trace().entries().back(); }
  size_t Mappings() const { return this->function().function().live_mappings(); }

  EFI_STATUS Receive(UINT64 timeout, UINT8 protocol, UINT16 specific, Bytes *buffer, UINTN *transferred) {
    return security_->ReceiveData(security_, 0, timeout, protocol, specific, buffer->size(),
                                  buffer->empty() ? nullptr : buffer->data(), transferred);
  }

  NVME_NAMESPACE_INFO *ns_ = nullptr;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *security_ = nullptr;
};

using StorageSecurity = WithSecurity<DriverKindTest>;
template <typename Case>
using StorageSecurityCases = WithSecurity<DriverCaseTest<Case>>;

// ---- Refused calls -------------------------------------------------------------

enum class Member { kReceive, kSend };
enum class Target { kRecord, kNull, kForeign };

struct RefusalCase {
  const char *name;
  Member member;
  Target target;     // This: the child's interface, null, or one outside a record
  UINT32 media_id;
  UINTN size;        // PayloadBufferSize
  bool buffer;       // a buffer of min(size, 4 MiB + 8) bytes is passed
  size_t offset;     // of the payload in that buffer
  bool transferred;  // PayloadTransferSize is passed
  EFI_STATUS status;
};

constexpr UINTN kFourMiB = UINTN{4} << 20;
constexpr UINTN kBeyondCdw11 = (UINTN{1} << 32) + 512;

const RefusalCase kRefusals[] = {
    // The checks in their order: This, then the pointers a size needs, then
    // the record's signature, then the medium.
    {"ReceiveNullThis", Member::kReceive, Target::kNull, 1, 512, false, 0, false, EFI_INVALID_PARAMETER},
    {"ReceiveSizeWithoutBuffer", Member::kReceive, Target::kRecord, 1, 512, false, 0, true, EFI_INVALID_PARAMETER},
    {"ReceiveSizeWithoutTransferSize", Member::kReceive, Target::kRecord, 1, 512, true, 0, false,
     EFI_INVALID_PARAMETER},
    {"ReceiveOutsideARecord", Member::kReceive, Target::kForeign, 1, 512, true, 0, true, EFI_INVALID_PARAMETER},
    {"ReceiveMediaChanged", Member::kReceive, Target::kRecord, 1, 512, true, 0, true, EFI_MEDIA_CHANGED},
    {"ReceiveMediaChangedWithoutPayload", Member::kReceive, Target::kRecord, 1, 0, false, 0, false,
     EFI_MEDIA_CHANGED},
    {"SendNullThis", Member::kSend, Target::kNull, 1, 512, false, 0, false, EFI_INVALID_PARAMETER},
    {"SendSizeWithoutBuffer", Member::kSend, Target::kRecord, 1, 512, false, 0, false, EFI_INVALID_PARAMETER},
    {"SendOutsideARecord", Member::kSend, Target::kForeign, 1, 512, true, 0, false, EFI_INVALID_PARAMETER},
    {"SendMediaChanged", Member::kSend, Target::kRecord, 1, 512, true, 0, false, EFI_MEDIA_CHANGED},
    // Payloads the controller cannot be told of: refused before anything
    // is mapped or sent.
    {"ReceiveBeyondOneListPage", Member::kReceive, Target::kRecord, 0, kFourMiB, true, 0, true, EFI_DEVICE_ERROR},
    {"SendBeyondOneListPage", Member::kSend, Target::kRecord, 0, kFourMiB, true, 0, false, EFI_DEVICE_ERROR},
    // A length CDW11 cannot hold: the buffer is not touched.
    {"ReceiveBeyondCdw11", Member::kReceive, Target::kRecord, 0, kBeyondCdw11, true, 0, true, EFI_DEVICE_ERROR},
    {"SendBeyondCdw11", Member::kSend, Target::kRecord, 0, kBeyondCdw11, true, 0, false, EFI_DEVICE_ERROR},
};

using Refusals = StorageSecurityCases<RefusalCase>;

TEST_P(Refusals, ReturnTheirStatusWithNothingSentLeftMappedOrWritten) {
  const RefusalCase &c = param();
  Start(kind());
  if (HasFatalFailure()) return;

  // A record-sized block that is no namespace record: its interface
  // carries the real members, its signature is not "NVME".
  std::vector<uint8_t> foreign(sizeof(NVME_NAMESPACE_INFO), 0);
  auto *fake = reinterpret_cast<NVME_NAMESPACE_INFO *>(foreign.data());
  fake->StorageSecurity = *security_;
  fake->Controller = Record();
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *target = c.target == Target::kRecord ? security_
                                                  : c.target == Target::kNull ? nullptr
                                                                              : &fake->StorageSecurity;

  Bytes buffer(c.buffer ? std::min<UINTN>(c.size, kFourMiB) + 8 : 0, kFill);
  VOID *payload = c.buffer ? buffer.data() + c.offset : nullptr;
  UINTN transferred = kUntouched;
  const size_t traced = Traced();
  const size_t mappings = Mappings();
  const size_t responder = model()->security().commands().size();

  const EFI_STATUS status =
      c.member == Member::kReceive
          ? security_->ReceiveData(target, c.media_id, 0, 0x01, 0x0100, c.size, payload,
                                   c.transferred ? &transferred : nullptr)
          : security_->SendData(target, c.media_id, 0, 0x02, 0x0400, c.size, payload);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(Traced(), traced) << "a command reached the controller";
  EXPECT_EQ(model()->security().commands().size(), responder);
  EXPECT_EQ(Mappings(), mappings);
  EXPECT_EQ(transferred, kUntouched);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kFill; }));
  EXPECT_EQ(Record()->SharedRequestInUse, 0);

  // The refusal left the protocol usable.
  Bytes level0(512, 0);
  EXPECT_EQ(Receive(0, 0x01, 0x0100, &level0, &transferred), EFI_SUCCESS);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, spinetest::BothDriversWith(kRefusals), nvmetest::CaseName());

// ---- Security Receive ----------------------------------------------------------

// The supported-protocol list of protocol 00h: 6 reserved bytes, the
// big-endian count, the protocol identifiers.
Bytes ProtocolList(const sim::nvme::SecurityResponder &responder) {
  const std::vector<uint8_t> &ids = responder.state().protocols;
  Bytes out(8, 0);
  out[6] = static_cast<uint8_t>(ids.size() >> 8);
  out[7] = static_cast<uint8_t>(ids.size());
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}
Bytes Level0(const sim::nvme::SecurityResponder &responder) { return responder.Level0Discovery(); }
Bytes AtaSecurity(const sim::nvme::SecurityResponder &) {
  Bytes out(16, 0);
  out[9] = 0x01;  // supported, not enabled, locked or frozen
  return out;
}
Bytes Nothing(const sim::nvme::SecurityResponder &) { return {}; }

struct ReceiveCase {
  const char *name;
  UINT8 protocol;
  UINT16 specific;   // as the caller passes it
  UINTN size;
  UINT32 cdw10;      // what the controller is sent
  UINT16 comid;      // the SP Specific field the responder reads
  Bytes (*reply)(const sim::nvme::SecurityResponder &);  // before zero padding
};

const ReceiveCase kReceives[] = {
    // ComID 0001h is passed big-endian as 0100h.
    {"TcgLevel0Discovery", 0x01, 0x0100, 2048, 0x01000100, 0x0001, Level0},
    {"TcgLevel0DiscoveryOverAPrpList", 0x01, 0x0100, 12288, 0x01000100, 0x0001, Level0},
    {"SupportedProtocolList", 0x00, 0x0000, 512, 0x00000000, 0x0000, ProtocolList},
    {"AtaSecurityInformation", 0xEF, 0x0000, 16, 0xEF000000, 0x0000, AtaSecurity},
    {"NoPayload", 0x00, 0x0000, 0, 0x00000000, 0x0000, Nothing},
};

using Receives = StorageSecurityCases<ReceiveCase>;

TEST_P(Receives, SendOneSecurityReceiveAndReturnTheReply) {
  const ReceiveCase &c = param();
  Start(kind());
  if (HasFatalFailure()) return;
  Bytes expected = c.reply(model()->security());
  expected.resize(c.size, 0);
  Bytes buffer(c.size, kFill);
  UINTN transferred = kUntouched;
  const size_t traced = Traced();
  const size_t mappings = Mappings();

  ASSERT_EQ(Receive(0, c.protocol, c.specific, &buffer, c.size == 0 ? nullptr : &transferred), EFI_SUCCESS);
  ASSERT_EQ(Traced(), traced + 1);
  const TraceEntry &e = Last();
  EXPECT_TRUE(e.admin);
  EXPECT_EQ(e.opcode, NVME_ADMIN_SECURITY_RECEIVE);
  EXPECT_EQ(e.dwords[0] & 0xFF00u, 0u) << "FUSE and PSDT";
  EXPECT_EQ(e.nsid, 0u);
  EXPECT_EQ(e.dwords[10], c.cdw10);
  EXPECT_EQ(e.dwords[11], c.size);
  for (int dw : {2, 3, 4, 5, 12, 13, 14, 15}) EXPECT_EQ(e.dwords[dw], 0u) << "CDW" << dw;
  if (c.size == 0) {
    EXPECT_EQ(e.dwords[6], 0u);
    EXPECT_EQ(e.dwords[7], 0u);
  }
  EXPECT_EQ(e.data_length, c.size);
  EXPECT_EQ(e.status, 0u);
  const sim::nvme::SecurityCommand &seen = model()->security().commands().back();
  EXPECT_FALSE(seen.send);
  EXPECT_EQ(seen.protocol, c.protocol);
  EXPECT_EQ(seen.specific, c.comid);
  EXPECT_EQ(seen.length, c.size);
  EXPECT_EQ(buffer, expected);
  if (c.size != 0) {
    EXPECT_EQ(transferred, c.size);
  }
  EXPECT_EQ(Mappings(), mappings);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(Mappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Receives, spinetest::BothDriversWith(kReceives), nvmetest::CaseName());

// ---- Security Send -------------------------------------------------------------

struct SendCase {
  const char *name;
  UINT8 protocol;
  UINT16 specific;
  UINTN size;
  UINT32 cdw10;
  uint32_t sim::nvme::SecurityState::*counter;  // the responder counts the command here
};

const SendCase kSends[] = {
    // Protocol 02h, ComID 0004h (TPer reset), passed as 0400h, no payload.
    {"TperResetWithoutPayload", 0x02, 0x0400, 0, 0x02000400, &sim::nvme::SecurityState::tper_resets},
    // Block SID (ComID 0005h) with its payload: byte 0 bit 0 asks the
    // block to be cleared on hardware reset.
    {"BlockSidWithPayload", 0x02, 0x0500, 512, 0x02000500, &sim::nvme::SecurityState::block_sid_commands},
    {"AtaFreezeLock", 0xEF, 0x0500, 0, 0xEF000500, &sim::nvme::SecurityState::freeze_locks},
};

using Sends = StorageSecurityCases<SendCase>;

TEST_P(Sends, SendOneSecuritySendWithThePayload) {
  const SendCase &c = param();
  Start(kind());
  if (HasFatalFailure()) return;
  Bytes payload(c.size, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  const Bytes sent = payload;
  const size_t traced = Traced();

  ASSERT_EQ(security_->SendData(security_, 0, 0, c.protocol, c.specific, payload.size(),
                                payload.empty() ? nullptr : payload.data()),
            EFI_SUCCESS);
  ASSERT_EQ(Traced(), traced + 1);
  const TraceEntry &e = Last();
  EXPECT_TRUE(e.admin);
  EXPECT_EQ(e.opcode, NVME_ADMIN_SECURITY_SEND);
  EXPECT_EQ(e.nsid, 0u);
  EXPECT_EQ(e.dwords[10], c.cdw10);
  EXPECT_EQ(e.dwords[11], c.size);
  EXPECT_EQ(e.data_length, c.size);
  EXPECT_EQ(model()->security().state().*c.counter, 1u);
  const sim::nvme::SecurityCommand &seen = model()->security().commands().back();
  EXPECT_TRUE(seen.send);
  EXPECT_EQ(seen.payload, sent);
  EXPECT_EQ(payload, sent) << "the caller's payload is left as it was";
  if (c.counter == &sim::nvme::SecurityState::block_sid_commands) {
    EXPECT_TRUE(model()->security().state().hardware_reset);
  }
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sends, spinetest::BothDriversWith(kSends), nvmetest::CaseName());

// The protocol sets no alignment: a payload that does not start on a
// dword travels through an aligned copy, both ways, and the bytes around it
// stay as they were.
TEST_P(StorageSecurity, UnalignedPayloadTravelsThroughAnAlignedCopy) {
  Start(GetParam());
  if (HasFatalFailure()) return;
  const uint64_t live = env().memory().counters().live_allocations;
  const size_t mappings = Mappings();
  for (size_t offset : {1, 2, 3}) {
    SCOPED_TRACE(offset);
    Bytes expected = Level0(model()->security());
    expected.resize(2048, 0);
    Bytes buffer(2048 + 8, kFill);
    UINTN transferred = kUntouched;
    ASSERT_EQ(security_->ReceiveData(security_, 0, 0, 0x01, 0x0100, 2048, buffer.data() + offset, &transferred),
              EFI_SUCCESS);
    EXPECT_EQ(transferred, 2048u);
    EXPECT_EQ(Bytes(buffer.begin() + offset, buffer.begin() + offset + 2048), expected);
    for (size_t i = 0; i < offset; ++i) EXPECT_EQ(buffer[i], kFill);
    for (size_t i = offset + 2048; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kFill);
    EXPECT_EQ(Last().dwords[6] & 3u, 0u) << "PRP1 is dword aligned";

    Bytes payload(512 + 8, 0);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes sent(payload.begin() + offset, payload.begin() + offset + 512);
    ASSERT_EQ(security_->SendData(security_, 0, 0, 0x02, 0x0500, 512, payload.data() + offset), EFI_SUCCESS);
    EXPECT_EQ(model()->security().commands().back().payload, sent);
    EXPECT_EQ(Bytes(payload.begin() + offset, payload.begin() + offset + 512), sent);
  }
  EXPECT_EQ(env().memory().counters().live_allocations, live) << "the aligned copy was left behind";
  EXPECT_EQ(Mappings(), mappings);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// ---- Time limits ---------------------------------------------------------------

struct TimeoutCase {
  const char *name;
  UINT64 timeout;  // 100 ns units
  UINT32 limit_ms;
};

const TimeoutCase kTimeouts[] = {
    {"ZeroIsNoLimit", 0, 0},
    {"HalfAMillisecondIsOne", 5000, 1},
    {"OneMillisecond", 10000, 1},
    {"TruncatedToWholeMilliseconds", 29999, 2},
    {"TenSeconds", 100000000, 10000},
    {"LongestIsCappedNotWrapped", 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
    {"JustBeyond32BitMillisecondsIsCapped", (UINT64{1} << 32) * 10000, 0xFFFFFFFFu},
};

using Timeouts = StorageSecurityCases<TimeoutCase>;

TEST_P(Timeouts, BecomeTheCommandsMillisecondLimit) {
  const TimeoutCase &c = param();
  Start(kind());
  if (HasFatalFailure()) return;
  Bytes buffer(512);
  UINTN transferred = 0;
  // The shared request the command went out in keeps its fields.
  ASSERT_EQ(Receive(c.timeout, 0x01, 0x0100, &buffer, &transferred), EFI_SUCCESS);
  EXPECT_EQ(Record()->CommandRequest->Timeout, c.limit_ms);
  EXPECT_EQ(Record()->CommandRequest->Opcode, NVME_ADMIN_SECURITY_RECEIVE);
  ASSERT_EQ(security_->SendData(security_, 0, c.timeout, 0x02, 0x0400, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Record()->CommandRequest->Timeout, c.limit_ms);
  EXPECT_EQ(Record()->CommandRequest->Opcode, NVME_ADMIN_SECURITY_SEND);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Timeouts, spinetest::BothDriversWith(kTimeouts), nvmetest::CaseName());

// A controller that never answers: the short limit ends the call with
// EFI_TIMEOUT, PayloadTransferSize untouched, and the protocol works again.
TEST_P(StorageSecurity, UnansweredCommandTimesOutAtItsLimit) {
  Start(GetParam());
  if (HasFatalFailure()) return;
  model()->InjectFault(sim::nvme::Fault::DropOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SECURITY_RECEIVE));
  Bytes buffer(512, kFill);
  UINTN transferred = kUntouched;
  EXPECT_EQ(Receive(20000, 0x01, 0x0100, &buffer, &transferred), EFI_TIMEOUT);
  EXPECT_EQ(transferred, kUntouched);
  EXPECT_EQ(Record()->SharedRequestInUse, 0);
  EXPECT_EQ(Receive(0, 0x01, 0x0100, &buffer, &transferred), EFI_SUCCESS);
  EXPECT_EQ(transferred, 512u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// Controllers of version 1.1 and older take no PRP list for the security
// commands: a payload that would need one is refused unsent, one that
// PRP1 and PRP2 describe goes out.
TEST_P(StorageSecurity, OlderControllerTakesNoPrpListForTheSecurityCommands) {
  ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0)});
  config.version = NVME_VERSION_1_1_0;
  Start(GetParam(), config);
  if (HasFatalFailure()) return;
  const size_t traced = Traced();
  Bytes three_pages(3 * 4096, kFill);
  UINTN transferred = kUntouched;
  EXPECT_EQ(Receive(0, 0x01, 0x0100, &three_pages, &transferred), EFI_DEVICE_ERROR);
  EXPECT_EQ(security_->SendData(security_, 0, 0, 0x01, 0x0100, three_pages.size(), three_pages.data()),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Traced(), traced);
  EXPECT_EQ(transferred, kUntouched);
  Bytes one_page(4096, kFill);
  EXPECT_EQ(Receive(0, 0x01, 0x0100, &one_page, &transferred), EFI_SUCCESS);
  EXPECT_EQ(Traced(), traced + 1);
  EXPECT_EQ(transferred, one_page.size());
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// ---- Error completions and short mappings --------------------------------------

TEST_P(StorageSecurity, ErrorCompletionIsADeviceErrorAndLeavesTheTransferSize) {
  Start(GetParam());
  if (HasFatalFailure()) return;
  Bytes buffer(512, kFill);
  UINTN transferred = kUntouched;
  // Protocol 05h is not in the controller's list: Invalid Field in Command.
  const size_t traced = Traced();
  EXPECT_EQ(Receive(0, 0x05, 0x0000, &buffer, &transferred), EFI_DEVICE_ERROR);
  ASSERT_EQ(Traced(), traced + 1);
  EXPECT_EQ(Last().status_name, "INVALID_FIELD");
  EXPECT_EQ(transferred, kUntouched);
  // Security Send to protocol 00h is refused by the controller the same way.
  EXPECT_EQ(security_->SendData(security_, 0, 0, 0x00, 0x0000, buffer.size(), buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Traced(), traced + 2);
  // An error the controller reports for a supported protocol as well.
  model()->InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_SECURITY_RECEIVE,
                                                      0, NVME_SC_INTERNAL_ERROR));
  EXPECT_EQ(Receive(0, 0x01, 0x0100, &buffer, &transferred), EFI_DEVICE_ERROR);
  EXPECT_EQ(transferred, kUntouched);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

struct ShortMap {
  EFI_PCI_IO_PROTOCOL_MAP original = nullptr;
  int cut = 0;
};
ShortMap g_short;

EFI_STATUS EFIAPI HalvingMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                             UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  if (Operation != EfiPciIoOperationBusMasterCommonBuffer && *NumberOfBytes > 1) {
    *NumberOfBytes /= 2;
    ++g_short.cut;
  }
  return g_short.original(This, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

// A payload that Map covers only in part is never sent: the controller
// would be told of bytes nobody mapped.
TEST_P(StorageSecurity, PayloadThatMapsShortIsNotSent) {
  Start(GetParam());
  if (HasFatalFailure()) return;
  const size_t traced = Traced();
  const size_t mappings = Mappings();
  Bytes buffer(2048, kFill);
  UINTN transferred = kUntouched;
  {
    spinetest::MemberPatch<EFI_PCI_IO_PROTOCOL_MAP> map(&Record()->PciIo->Map, HalvingMap);
    g_short = ShortMap{map.original(), 0};
    EXPECT_EQ(Receive(0, 0x01, 0x0100, &buffer, &transferred), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(security_->SendData(security_, 0, 0, 0x02, 0x0500, buffer.size(), buffer.data()),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(g_short.cut, 2);
  }
  EXPECT_EQ(Traced(), traced);
  EXPECT_EQ(Mappings(), mappings);
  EXPECT_EQ(transferred, kUntouched);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kFill; }));
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// ---- Calls that overlap --------------------------------------------------------

// Runs `inner` at TPL_NOTIFY from inside the first data Map after it is
// armed, as a notification of that level would interrupt the caller.
struct MapInterrupt {
  EFI_PCI_IO_PROTOCOL_MAP original = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  std::function<EFI_STATUS()> inner;
  bool ran = false;
  EFI_STATUS status = EFI_SUCCESS;
};
MapInterrupt g_interrupt;

EFI_STATUS EFIAPI InterruptingMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                  VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                  VOID **Mapping) {
  if (Operation != EfiPciIoOperationBusMasterCommonBuffer && !g_interrupt.ran && g_interrupt.inner) {
    g_interrupt.ran = true;
    const EFI_TPL previous = g_interrupt.bs->RaiseTPL(TPL_NOTIFY);
    g_interrupt.status = g_interrupt.inner();
    g_interrupt.bs->RestoreTPL(previous);
  }
  return g_interrupt.original(This, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

enum class Call { kRead, kReceive, kSend };

struct OverlapCase {
  const char *name;
  Call outer;
  Call inner;
};

const OverlapCase kOverlaps[] = {
    {"ReceiveDuringRead", Call::kRead, Call::kReceive},
    {"SendDuringRead", Call::kRead, Call::kSend},
    {"ReadDuringReceive", Call::kReceive, Call::kRead},
    {"ReceiveDuringReceive", Call::kReceive, Call::kReceive},
    {"ReceiveDuringSend", Call::kSend, Call::kReceive},
};

using Overlaps = StorageSecurityCases<OverlapCase>;

// The shared request is the controller's: a call that comes in from a
// higher TPL while another holds it is refused with EFI_NOT_READY and sends
// nothing, and the call it interrupted ends as it would have.
TEST_P(Overlaps, CallFromAHigherTplIsRefusedWhileAnotherHoldsTheRequest) {
  const OverlapCase &c = param();
  Start(kind());
  if (HasFatalFailure()) return;
  Bytes inner_data(512, kFill);
  Bytes outer_data(2048, 0);
  UINTN inner_transferred = kUntouched;
  UINTN outer_transferred = 0;
  auto run = [&](Call call, Bytes *data, UINTN *transferred) -> EFI_STATUS {
    switch (call) {
      case Call::kRead: return ns_->BlockIo.ReadBlocks(&ns_->BlockIo, 0, 0, data->size(), data->data());
      case Call::kReceive: return Receive(0, 0x01, 0x0100, data, transferred);
      default: return security_->SendData(security_, 0, 0, 0x01, 0x0100, data->size(), data->data());
    }
  };
  size_t traced_inner = 0;
  const size_t traced = Traced();
  {
    spinetest::MemberPatch<EFI_PCI_IO_PROTOCOL_MAP> map(&Record()->PciIo->Map, InterruptingMap);
    g_interrupt = MapInterrupt{map.original(), bs(), nullptr, false, EFI_SUCCESS};
    g_interrupt.inner = [&] {
      const size_t before = Traced();
      const EFI_STATUS status = run(c.inner, &inner_data, &inner_transferred);
      traced_inner = Traced() - before;
      return status;
    };
    EXPECT_EQ(run(c.outer, &outer_data, &outer_transferred), EFI_SUCCESS);
    g_interrupt.inner = nullptr;
  }
  ASSERT_TRUE(g_interrupt.ran);
  EXPECT_EQ(g_interrupt.status, EFI_NOT_READY);
  EXPECT_EQ(traced_inner, 0u) << "the refused call sent a command";
  EXPECT_EQ(Traced(), traced + 1);
  EXPECT_EQ(inner_transferred, kUntouched);
  EXPECT_TRUE(std::all_of(inner_data.begin(), inner_data.end(), [](uint8_t b) { return b == kFill; }));
  if (c.outer == Call::kReceive) {
    Bytes expected = model()->security().Level0Discovery();
    expected.resize(outer_data.size(), 0);
    EXPECT_EQ(outer_data, expected);
    EXPECT_EQ(outer_transferred, outer_data.size());
  }
  EXPECT_EQ(Record()->SharedRequestInUse, 0);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Overlaps, spinetest::BothDriversWith(kOverlaps), nvmetest::CaseName());

// ---- Presence ------------------------------------------------------------------

TEST_P(StorageSecurity, EveryChildOfASecurityCapableControllerCarriesIt) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 4), FormattedNamespace(3, 7)}), GetParam());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  const std::vector<NVME_NAMESPACE_INFO *> records = Namespaces();
  ASSERT_EQ(records.size(), 3u);
  for (NVME_NAMESPACE_INFO *ns : records) {
    SCOPED_TRACE(testing::Message() << "NSID " << ns->NamespaceId);
    EXPECT_EQ(ns->Published, 1);
    EXPECT_EQ(SecurityOn(handles(), ns->ChildHandle), &ns->StorageSecurity);
  }
  EXPECT_EQ(handles().HandlesWith(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID).size(), 3u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(handles().HandlesWith(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID).empty());
}

TEST_P(StorageSecurity, ControllerWithoutSecurityCommandsGetsNone) {
  ControllerConfig config = WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)});
  config.oacs = static_cast<uint16_t>(config.oacs & ~NVME_OACS_SECURITY);
  Boot(config, GetParam());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Children().size(), 2u);
  for (EFI_HANDLE child : Children()) {
    EXPECT_EQ(SecurityOn(handles(), child), nullptr);
    EXPECT_EQ(handles().Protocols(child).size(), 3u);
  }
  EXPECT_TRUE(handles().HandlesWith(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID).empty());
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// Stopping one child takes its storage security protocol with it; the
// other child keeps its own and it still works.
TEST_P(StorageSecurity, ReleaseOfAChildRemovesItsProtocol) {
  Boot(WithNamespaces({FormattedNamespace(1, 0), FormattedNamespace(2, 0)}), GetParam());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NVME_NAMESPACE_INFO *first = Namespace(1);
  NVME_NAMESPACE_INFO *second = Namespace(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const EFI_HANDLE released = first->ChildHandle;
  ASSERT_EQ(Disconnect(0, released), EFI_SUCCESS);
  EXPECT_FALSE(handles().IsHandle(released));
  EXPECT_EQ(handles().HandlesWith(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID),
            std::vector<EFI_HANDLE>{second->ChildHandle});
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *left = SecurityOn(handles(), second->ChildHandle);
  ASSERT_NE(left, nullptr);
  Bytes buffer(512);
  UINTN transferred = 0;
  EXPECT_EQ(left->ReceiveData(left, 0, 0, 0x01, 0x0100, buffer.size(), buffer.data(), &transferred), EFI_SUCCESS);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

// Discovery announces the protocol before publication: a consumer that
// hears of it from a protocol notification finds a handle with that one
// protocol, and the members already work from inside the notification.
struct DiscoveryProbe {
  EFI_BOOT_SERVICES *bs = nullptr;
  VOID *registration = nullptr;
  int handles = 0;
  UINTN protocols = 0;
  EFI_STATUS status = EFI_NOT_STARTED;
  UINTN transferred = 0;
  Bytes data;
};

VOID EFIAPI UseNewStorageSecurity(EFI_EVENT, VOID *context) {
  auto *p = static_cast<DiscoveryProbe *>(context);
  EFI_HANDLE found[4] = {};
  UINTN size = sizeof(found);
  if (p->bs->LocateHandle(ByRegisterNotify, nullptr, p->registration, &size, found) != EFI_SUCCESS) return;
  for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
    ++p->handles;
    EFI_GUID **guids = nullptr;
    UINTN count = 0;
    if (p->bs->ProtocolsPerHandle(found[i], &guids, &count) == EFI_SUCCESS) {
      p->protocols = count;
      p->bs->FreePool(guids);
    }
    VOID *interface = nullptr;
    if (p->bs->HandleProtocol(found[i], &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &interface) != EFI_SUCCESS) {
      continue;
    }
    auto *security = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(interface);
    p->data.assign(2048, kFill);
    p->status = security->ReceiveData(security, 0, 0, 0x01, 0x0100, p->data.size(), p->data.data(),
                                      &p->transferred);
  }
}

TEST_P(StorageSecurity, DiscoveryAnnouncesAWorkingProtocolOnANewHandle) {
  Boot(WithNamespaces({FormattedNamespace(1, 0)}), GetParam());
  DiscoveryProbe probe;
  probe.bs = bs();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UseNewStorageSecurity, &probe, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, event, &probe.registration),
            EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(probe.handles, 1);
  EXPECT_EQ(probe.protocols, 1u) << "the handle carried more than the storage security protocol at discovery";
  EXPECT_EQ(probe.status, EFI_SUCCESS);
  EXPECT_EQ(probe.transferred, 2048u);
  Bytes expected = model()->security().Level0Discovery();
  expected.resize(2048, 0);
  EXPECT_EQ(probe.data, expected);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(handles().Protocols(ns->ChildHandle).size(), 4u);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageSecurity, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
