// Pass-through packets: the input decodes into a small model controller
// (version, OACS, MDTS, AVSCC and NVSCC, SANICAP, vendor commands, zero to
// three namespaces, some with separate metadata) and a series of calls to the pass-through protocol the driver
// installs on it: PassThru with every field of the packet taken from the
// input (NSID, opcode, fused bits, flags, CDW2, CDW3 and CDW10 to CDW15,
// queue type, timeout, transfer buffer and length, metadata buffer and
// length, the completion pointer, the event, null pointers among them), and
// GetNextNamespace, BuildDevicePath and GetNamespace with fuzzed arguments.
//
// A finding (abort) is: a sanitizer report; a memory fault, a refused
// service call or a DMA fault the driver causes; a mapping or a pool
// allocation left after a call; TransferBuffer not given back; the metadata
// buffer touched; EFI_SUCCESS, a command sent or the caller's data touched
// for a packet the opcode rules refuse (the reference below, written from
// those rules); an answer of the namespace members that disagrees with the
// namespaces the controller has; a failed disconnect or memory left after
// it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "efi/protocol/device_path.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "fuzz/fuzz_rig.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/namespace_list.h"
#include "nvme/identify.h"
#include "nvme/registers.h"
#include "sim/nvme/controller.h"

namespace {

using fuzzrig::Require;

constexpr uint32_t kVersions[] = {NVME_VERSION_1_0_0, NVME_VERSION_1_2_0, NVME_VERSION_1_2_1, NVME_VERSION_1_4_0};
// Opcodes of both tables, their neighbours and a few vendor ones; any byte
// is also drawn.
constexpr uint8_t kOpcodes[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x10, 0x11,
                                0x14, 0x15, 0x18, 0x19, 0x1A, 0x1C, 0x1D, 0x1E, 0x7C, 0x80, 0x81, 0x82, 0x84,
                                0xC0, 0xC1, 0xC2, 0xFF, 0x03, 0x07, 0x0B, 0x83, 0x85};
constexpr uint32_t kInterestingLengths[] = {0, 4, 8, 16, 64, 512, 1024, 4092, 4096, 4100, 8192, 12288, 65536};
constexpr size_t kLargestTransfer = 192 * 1024;
constexpr size_t kMetadataBytes = 64;
constexpr uint8_t kMetadataPattern = 0xA5;
constexpr uint8_t kDataPattern = 0x5C;
constexpr uint32_t kIoAlign = 4;
constexpr uint64_t kMinPageSize = 4096;  // MPSMIN 0

struct Settings {
  uint32_t version = NVME_VERSION_1_4_0;
  uint16_t oacs = 0;
  uint8_t mdts = 5;
  uint8_t avscc = NVME_NVSCC_STANDARD_FORMAT;  // admin vendor command format
  uint8_t nvscc = NVME_NVSCC_STANDARD_FORMAT;  // I/O vendor command format
  uint32_t sanicap = 0;
  std::vector<uint32_t> nsids;    // the namespaces configured, ascending
  std::vector<uint32_t> with_metadata;  // those of them formatted with metadata
  std::vector<uint32_t> records;  // the driver's namespace records, in list order
};

// What the opcode rules say about a packet: refused (nothing sent, no
// success) or left to the controller.
struct Packet {
  bool null_this = false;
  bool null_packet = false;
  bool null_cmd = false;
  bool null_completion = false;
  bool has_buffer = false;
  bool has_metadata = false;  // a MetadataBuffer is given
  size_t misalign = 0;  // bytes the buffer is moved off its 4-byte alignment
  uint32_t length = 0;
  uint8_t queue = 0;
  EFI_NVM_EXPRESS_COMMAND cmd{};
};

bool Flagged(const EFI_NVM_EXPRESS_COMMAND &c, uint8_t bits) { return (c.Flags & bits) == bits; }
bool HasRecord(const Settings &s, uint32_t nsid) {
  if (nsid == 0xFFFFFFFFu) return !s.records.empty();
  for (uint32_t id : s.records) {
    if (id == nsid) return true;
  }
  return false;
}
bool Oacs(const Settings &s, uint16_t bit) { return (s.oacs & bit) != 0; }
// Whether the namespace a Read, Write or Compare reaches (the first record
// for FFFFFFFFh) is formatted with metadata.
bool FormatHasMetadata(const Settings &s, uint32_t nsid) {
  if (nsid == 0xFFFFFFFFu) {
    if (s.records.empty()) return false;
    nsid = s.records.front();
  }
  for (uint32_t id : s.with_metadata) {
    if (id == nsid) return true;
  }
  return false;
}
uint64_t DwordBytes(uint64_t count) { return count * 4 + 4; }

// The data structure Get (0Ah) or Set (09h) Features moves for a feature
// that has one; 0 for the rest and for Get of the supported capabilities.
uint64_t FeatureBytes(uint8_t op, uint32_t cdw10, uint32_t cdw11) {
  const bool get = op == 0x0A;
  if (get && ((cdw10 >> 8) & 7) == 3) return 0;
  switch (cdw10 & 0xFF) {
    case 0x03: return get ? 4096 : ((cdw11 & 0x3F) + 1) * 64;
    case 0x0C: return 256;
    case 0x0D: return get ? 4096 : 0;
    case 0x0E: return 8;
    case 0x13: case 0x16: return 512;
    case 0x7D: case 0x7E: case 0x7F: return 4096;
    case 0x81: return (cdw11 & 1) != 0 ? 16 : 8;
    default: return 0;
  }
}
uint64_t MdtsLimit(const Settings &s) { return s.mdts == 0 ? ~uint64_t{0} : kMinPageSize << s.mdts; }

// True when the packet must be refused: the parameter checks (IoAlign
// constrains the buffer's address only; no fused command), the transfer
// limit of a data buffer, and the rows of the admin and I/O opcode tables.
bool MustRefuse(const Settings &s, const Packet &p) {
  if (p.null_this || p.null_packet) return true;
  if (p.length != 0 && !p.has_buffer) return true;
  if (p.null_cmd || p.queue > NVME_IO_QUEUE || p.null_completion) return true;
  if (p.has_buffer && p.misalign % kIoAlign != 0) return true;
  const EFI_NVM_EXPRESS_COMMAND &c = p.cmd;
  if (c.Cdw0.FusedOperation != 0) return true;
  const uint8_t op = static_cast<uint8_t>(c.Cdw0.Opcode);
  const uint64_t len = p.length;
  const uint32_t cdw10 = (c.Flags & CDW10_VALID) != 0 ? c.Cdw10 : 0;
  const uint32_t cdw11 = (c.Flags & CDW11_VALID) != 0 ? c.Cdw11 : 0;
  // In the standard format of the queue (AVSCC for admin, NVSCC for I/O)
  // the controller moves CDW10 dwords of data, which the buffer must hold
  // (a non-zero length must also reach bits 31:16 x 4 + 4), and CDW11
  // dwords of metadata, which nothing may ask for.
  const auto vendor = [&] {
    const uint8_t format = p.queue == NVME_ADMIN_QUEUE ? s.avscc : s.nvscc;
    return format == NVME_NVSCC_STANDARD_FORMAT &&
           (uint64_t{cdw10} * 4 > len || (len != 0 && len < DwordBytes(cdw10 >> 16)) || cdw11 != 0);
  };
  if (p.queue == NVME_ADMIN_QUEUE) {
    if (p.has_buffer && len > MdtsLimit(s)) return true;
    const uint8_t c10 = CDW10_VALID, c1011 = CDW10_VALID | CDW11_VALID;
    switch (op) {
      case 0x00: case 0x01: case 0x04: case 0x05: case 0x08: case 0x0C: case 0x7C: return true;
      case 0x02: {
        if (!Flagged(c, c10)) return true;
        if (s.version < NVME_VERSION_1_2_1 && (c.Flags & (CDW11_VALID | CDW12_VALID | CDW13_VALID)) != 0) return true;
        if (!p.has_buffer) return true;
        // NUMDU is CDW11 bits 15:0; bits 31:16 are the Log Specific Identifier.
        const uint64_t count = (uint64_t{cdw11 & 0xFFFF} << 16) | (c.Cdw10 >> 16);
        return len < DwordBytes(count);
      }
      case 0x06: return !Flagged(c, c10) || len < 4096 || !p.has_buffer;
      case 0x09: case 0x0A: {
        if (!Flagged(c, c1011) || (p.has_buffer && len == 0)) return true;
        if (op == 0x09 && (c.Cdw10 & 0xFF) == 0x0D) return true;  // the host memory buffer is the driver's
        const uint64_t needed = FeatureBytes(op, c.Cdw10, c.Cdw11);
        return needed != 0 && (!p.has_buffer || len < needed);
      }
      case 0x0D:
        if (!Oacs(s, NVME_OACS_NS_MANAGEMENT) || !Flagged(c, c10) || len != 4096) return true;
        // Deleting a namespace the driver has a record of would leave its
        // child describing nothing.
        if ((c.Cdw10 & 0xF) == 1) return HasRecord(s, c.Nsid);
        if ((c.Cdw10 & 0xF) == 0) return c.Nsid != 0 || !p.has_buffer;
        return true;
      case 0x10: return !Oacs(s, NVME_OACS_FIRMWARE) || !Flagged(c, c10) || c.Nsid != 0;
      case 0x11: return !Oacs(s, NVME_OACS_FIRMWARE) || !Flagged(c, c1011) || c.Nsid != 0 || !p.has_buffer || len == 0;
      case 0x14: return !Oacs(s, NVME_OACS_SELF_TEST) || !Flagged(c, c10);
      case 0x15:
        if (!Oacs(s, NVME_OACS_NS_MANAGEMENT) || !Flagged(c, c10) || len != 4096) return true;
        if ((c.Cdw10 & 0xF) == 0) return !p.has_buffer;
        // A detach needs a record, and a namespace with a record is not
        // detached under its child: never sent.
        return true;
      case 0x18: return s.version < NVME_VERSION_1_2_1;
      case 0x19: case 0x1A: return !Oacs(s, NVME_OACS_DIRECTIVES) || !Flagged(c, c1011) || len < DwordBytes(c.Cdw10);
      case 0x1C: return !Oacs(s, NVME_OACS_VIRTUALIZATION) || !Flagged(c, c1011);
      case 0x1D: return !Oacs(s, NVME_OACS_NVME_MI) || !Flagged(c, c1011) || len < DwordBytes(c.Cdw11);
      case 0x1E: {  // the response of CDW11 (as sent) + 1 dwords must fit
        const uint32_t cdw11 = (c.Flags & CDW11_VALID) != 0 ? c.Cdw11 : 0;
        return !Oacs(s, NVME_OACS_NVME_MI) || !Flagged(c, c10) || len < DwordBytes(cdw11);
      }
      case 0x80: return !Flagged(c, c10) || HasRecord(s, c.Nsid);  // a child's format stays as published
      case 0x81: case 0x82: return !Oacs(s, NVME_OACS_SECURITY) || !Flagged(c, c1011) || len != c.Cdw11;
      case 0x84: {
        if (!Flagged(c, c1011)) return true;
        const uint32_t action = c.Cdw10 & 7;
        if (action == 4) return (s.sanicap & 1) == 0;
        if (action == 3) return (s.sanicap & 4) == 0;
        if (action == 2) return (s.sanicap & 2) == 0;
        if (action == 1) return (s.sanicap & 7) == 0;
        return false;
      }
      default: return op >= 0xC0 ? vendor() : true;
    }
  }
  const uint8_t compare = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW14_VALID | CDW15_VALID;
  switch (op) {
    case 0x00: return false;
    // The caller's metadata is never carried: refused where the format has some.
    case 0x01: case 0x02:
      return !Flagged(c, compare | CDW13_VALID) || !HasRecord(s, c.Nsid) ||
             (p.has_metadata && FormatHasMetadata(s, c.Nsid));
    case 0x05:
      return !Flagged(c, compare) || !HasRecord(s, c.Nsid) || (p.has_metadata && FormatHasMetadata(s, c.Nsid));
    case 0x04: return !Flagged(c, CDW10_VALID | CDW11_VALID | CDW12_VALID);
    case 0x08: return !Flagged(c, compare);
    case 0x09:
      if (!Flagged(c, CDW10_VALID | CDW11_VALID)) return true;
      if (!p.has_buffer || len == 0 || len < ((c.Cdw10 & 0xFFu) + 1) * 16) return true;
      return len > MdtsLimit(s) || !HasRecord(s, c.Nsid);
    default:
      if (op < 0x80) return true;
      if (vendor()) return true;
      return p.has_buffer && len != 0 && (len > MdtsLimit(s) || !HasRecord(s, c.Nsid));
  }
}

Settings DecodeSettings(FuzzedDataProvider &in, sim::nvme::ControllerConfig *config) {
  Settings s;
  const uint8_t chosen = in.ConsumeIntegral<uint8_t>();
  s.oacs = NVME_OACS_SECURITY | NVME_OACS_FORMAT | NVME_OACS_FIRMWARE;
  if ((chosen & 1) != 0) s.version = in.PickValueInArray(kVersions);
  if ((chosen & 2) != 0) s.oacs = in.ConsumeIntegral<uint16_t>();
  if ((chosen & 4) != 0) s.mdts = in.ConsumeIntegralInRange<uint8_t>(0, 6);
  if ((chosen & 8) != 0) {
    s.avscc = in.ConsumeIntegralInRange<uint8_t>(0, 1);
    s.nvscc = in.ConsumeIntegralInRange<uint8_t>(0, 1);
  }
  if ((chosen & 16) != 0) s.sanicap = in.ConsumeIntegralInRange<uint32_t>(0, 7);
  config->vendor_admin_commands = (chosen & 32) != 0;
  config->vendor_io_commands = (chosen & 32) != 0;
  uint8_t namespaces = 1;
  if ((chosen & 64) != 0) namespaces = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  config->namespaces.clear();
  uint32_t nsid = 0;
  for (uint8_t i = 0; i < namespaces; ++i) {
    nsid += (chosen & 128) != 0 ? in.ConsumeIntegralInRange<uint32_t>(1, 3) : 1;
    sim::nvme::NamespaceConfig ns;
    ns.nsid = nsid;
    ns.blocks = 64;
    ns.formats = sim::nvme::StandardLbaFormats();
    // 512 bytes, 4096 bytes, or 512 bytes with 8 bytes of separate metadata.
    constexpr uint8_t kFormats[] = {0, 4, 1};
    ns.format_index = (chosen & 128) != 0 ? in.PickValueInArray(kFormats) : uint8_t{0};
    if (ns.format_index == 1) s.with_metadata.push_back(nsid);
    ns.eui64 = 0x0A0B0C0D00000000ull + nsid;
    config->namespaces.push_back(ns);
    s.nsids.push_back(nsid);
  }
  config->version = s.version;
  config->oacs = s.oacs;
  config->mdts = s.mdts;
  config->avscc = s.avscc;
  config->nvscc = s.nvscc;
  config->sanicap = s.sanicap;
  config->nn = nsid == 0 ? 1 : nsid;
  return s;
}

uint32_t Dword(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 3)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegral<uint8_t>();
    case 2: return in.ConsumeIntegral<uint16_t>() << 16 | in.ConsumeIntegral<uint8_t>();
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

uint32_t Nsid(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 3)) {
    case 0: return 1;
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 8);
    case 2: return 0xFFFFFFFFu;
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << std::hex << "0x" << value;
  return out.str();
}

std::string Describe(const Settings &s) {
  std::ostringstream out;
  out << std::hex << "version " << s.version << " oacs " << s.oacs << " mdts " << int{s.mdts} << " avscc "
      << int{s.avscc} << " nvscc " << int{s.nvscc} << " sanicap " << s.sanicap << std::dec << " namespaces";
  for (uint32_t id : s.nsids) out << " " << id;
  out << ", with metadata";
  for (uint32_t id : s.with_metadata) out << " " << id;
  out << ", records";
  for (uint32_t id : s.records) out << " " << id;
  return out.str();
}

std::string Describe(const Packet &p) {
  std::ostringstream out;
  out << std::hex << "packet: queue " << int{p.queue} << " opcode " << p.cmd.Cdw0.Opcode << " fuse "
      << p.cmd.Cdw0.FusedOperation << " flags " << int{p.cmd.Flags} << " nsid " << p.cmd.Nsid << " cdw10-15 "
      << p.cmd.Cdw10 << " " << p.cmd.Cdw11 << " " << p.cmd.Cdw12 << " " << p.cmd.Cdw13 << " " << p.cmd.Cdw14 << " "
      << p.cmd.Cdw15 << std::dec << " buffer " << p.has_buffer << "+" << p.misalign << " length " << p.length
      << " metadata " << p.has_metadata
      << (p.null_this ? " null This" : "") << (p.null_packet ? " null packet" : "")
      << (p.null_cmd ? " null command" : "") << (p.null_completion ? " null completion" : "");
  return out.str();
}

// Commands whose success changes what the namespaces are (formats,
// namespaces, sanitized contents): the driver's records no longer match
// the controller after them, so later transfers may move other amounts
// than the driver mapped for, by the caller's doing.
bool ChangesNamespaces(const Packet &p) {
  const uint8_t op = static_cast<uint8_t>(p.cmd.Cdw0.Opcode);
  return p.queue == NVME_ADMIN_QUEUE && (op == 0x80 || op == 0x0D || op == 0x15 || op == 0x84 || op == 0x10);
}

class Session {
 public:
  Session(fuzzrig::Platform &p, host::PciFunctionRecord *function, const Settings &s)
      : p_(p), function_(function), s_(s) {
    // The members answer from the driver's records; every namespace the
    // controller has is among them, in the order of the active list.
    const auto *record = static_cast<NVME_CONTROLLER_INFO *>(
        p.Interface(function->handle(), NVME_CONTROLLER_INFO_PROTOCOL_GUID));
    Require(record != nullptr, "no controller record on a connected controller");
    for (const NVME_NAMESPACE_INFO *ns : NvmeNamespaces(record)) s_.records.push_back(ns->NamespaceId);
    size_t at = 0;
    for (uint32_t nsid : s_.records) {
      if (at < s_.nsids.size() && s_.nsids[at] == nsid) ++at;
    }
    Require(at == s_.nsids.size(), "the records miss a namespace of the controller, or list it out of order: " +
                                       Describe(s_));
    pass_thru_ = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(
        p.Interface(function->handle(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
    Require(pass_thru_ != nullptr, "no pass-through protocol on a connected controller");
    Require(pass_thru_->Mode != nullptr && pass_thru_->Mode->IoAlign == kIoAlign, "pass-through mode without IoAlign 4");
    mappings_ = function->function().live_mappings();
  }

  void PassThru(FuzzedDataProvider &in) {
    Packet p;
    const uint8_t nulls = in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0 ? in.ConsumeIntegral<uint8_t>() : 0;
    p.null_this = (nulls & 1) != 0;
    p.null_packet = (nulls & 2) != 0;
    p.null_cmd = (nulls & 4) != 0;
    p.null_completion = (nulls & 8) != 0;
    const bool null_buffer_with_length = (nulls & 16) != 0;
    p.queue = in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0 ? in.ConsumeIntegral<uint8_t>() : in.ConsumeBool();
    p.cmd.Cdw0.Opcode = in.ConsumeBool() ? in.PickValueInArray(kOpcodes) : in.ConsumeIntegral<uint8_t>();
    p.cmd.Cdw0.FusedOperation = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    p.cmd.Flags = in.ConsumeIntegral<uint8_t>();
    p.cmd.Nsid = Nsid(in);
    uint32_t *dwords[] = {&p.cmd.Cdw2, &p.cmd.Cdw3, &p.cmd.Cdw10, &p.cmd.Cdw11,
                          &p.cmd.Cdw12, &p.cmd.Cdw13, &p.cmd.Cdw14, &p.cmd.Cdw15};
    for (uint32_t *d : dwords) *d = Dword(in);
    uint64_t timeout = 0;
    switch (in.ConsumeIntegralInRange<uint8_t>(0, 3)) {
      case 0: timeout = 10000000; break;  // 1 s
      case 1: timeout = 0; break;
      case 2: timeout = in.ConsumeIntegralInRange<uint64_t>(1, 20000); break;
      default: timeout = in.ConsumeIntegralInRange<uint64_t>(0, 100000000); break;  // up to 10 s
    }
    const uint8_t buffer_kind = in.ConsumeIntegralInRange<uint8_t>(0, 3);  // none, aligned, misaligned, aligned
    p.has_buffer = buffer_kind != 0 && !null_buffer_with_length;
    p.misalign = buffer_kind == 2 ? in.ConsumeIntegralInRange<size_t>(1, 3) : 0;
    if (in.ConsumeBool()) {
      p.length = in.PickValueInArray(kInterestingLengths);
    } else {
      p.length = in.ConsumeIntegralInRange<uint32_t>(0, kLargestTransfer);
      if (in.ConsumeIntegralInRange<uint8_t>(0, 3) != 0) p.length &= ~3u;
    }
    if (buffer_kind == 0 && !null_buffer_with_length) p.length = 0;
    // The cases of the protocol's buffer-size correction: keep the length
    // of the packet's Security CDW11 in step with the buffer at times.
    if (in.ConsumeBool() && (p.cmd.Cdw0.Opcode == 0x81 || p.cmd.Cdw0.Opcode == 0x82)) p.cmd.Cdw11 = p.length;
    const bool with_metadata = in.ConsumeBool();
    p.has_metadata = with_metadata;
    const uint32_t metadata_length = in.ConsumeIntegral<uint32_t>();
    const bool with_event = in.ConsumeBool();

    // The caller's memory, with room for what the length names and guard
    // bytes on both sides; the data has a pattern so that a refusal can be
    // seen to leave it alone.
    std::vector<uint8_t> storage(p.length + 16 + 8, kDataPattern);
    uintptr_t base = (reinterpret_cast<uintptr_t>(storage.data()) + 8 + 7) & ~uintptr_t{7};
    uint8_t *buffer = p.has_buffer ? reinterpret_cast<uint8_t *>(base + p.misalign) : nullptr;
    std::vector<uint8_t> metadata(kMetadataBytes, kMetadataPattern);

    EFI_NVM_EXPRESS_COMMAND cmd = p.cmd;
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.CommandTimeout = timeout;
    packet.TransferBuffer = buffer;
    packet.TransferLength = p.length;
    packet.MetadataBuffer = with_metadata ? metadata.data() : nullptr;
    packet.MetadataLength = with_metadata ? metadata_length : 0;
    packet.QueueType = p.queue;
    packet.NvmeCmd = p.null_cmd ? nullptr : &cmd;
    packet.NvmeCompletion = p.null_completion ? nullptr : &completion;
    // The driver blocks in every call and never uses the event: a value no
    // service knows shows any use of it as a refused call.
    const EFI_EVENT event = with_event ? reinterpret_cast<EFI_EVENT>(uintptr_t{0xE7E7E000}) : nullptr;

    fuzzrig::SetContext(Describe(s_) + "\n  " + Describe(p));
    sim::nvme::Controller *model = function_->nvme();
    const size_t traced = model->trace().entries().size();
    const uint64_t live = p_.env.memory().counters().live_allocations;
    const EFI_STATUS status = pass_thru_->PassThru(p.null_this ? nullptr : pass_thru_, Nsid(in),
                                                   p.null_packet ? nullptr : &packet, event);
    const bool sent = model->trace().entries().size() != traced;

    Require(p_.env.memory().counters().live_allocations == live, "the call left pool behind");
    Require(function_->function().live_mappings() == mappings_, "the call left a mapping behind");
    Require(packet.TransferBuffer == buffer, "TransferBuffer not given back");
    bool metadata_kept = true;
    for (uint8_t b : metadata) metadata_kept = metadata_kept && b == kMetadataPattern;
    Require(metadata_kept, "the metadata buffer was touched");
    if (MustRefuse(s_, p)) {
      Require(status != EFI_SUCCESS, "EFI_SUCCESS for a packet the opcode rules refuse");
      Require(!sent, "a command the opcode rules refuse reached the controller");
      bool data_kept = true;
      for (size_t i = 0; i < p.length && buffer != nullptr; ++i) data_kept = data_kept && buffer[i] == kDataPattern;
      Require(data_kept, "the caller's data changed for a refused packet");
    }
    if (status == EFI_SUCCESS && ChangesNamespaces(p)) namespaces_changed_ = true;
    p_.CheckClean(namespaces_changed_ ? fuzzrig::DmaBlame::kControllerMayOverrun : fuzzrig::DmaBlame::kAllDriver);
  }

  // GetNextNamespace from a fuzzed NSID: the next record of the list, the
  // first for FFFFFFFFh, EFI_NOT_FOUND after the last, and
  // EFI_INVALID_PARAMETER for an NSID without a record or a null argument.
  void NextNamespace(FuzzedDataProvider &in) {
    const bool null_this = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    const bool null_id = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    uint32_t id = Nsid(in);
    const uint32_t given = id;
    fuzzrig::SetContext(Describe(s_) + "\n  GetNextNamespace from " + std::to_string(given));
    const EFI_STATUS status = pass_thru_->GetNextNamespace(null_this ? nullptr : pass_thru_, null_id ? nullptr : &id);
    EFI_STATUS expected = EFI_INVALID_PARAMETER;
    uint32_t next = given;
    if (!null_this && !null_id) {
      bool take = given == 0xFFFFFFFFu;
      expected = take ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
      for (uint32_t nsid : s_.records) {
        if (take) {
          expected = EFI_SUCCESS;
          next = nsid;
          break;
        }
        if (nsid == given) {
          take = true;
          expected = EFI_NOT_FOUND;
        }
      }
    }
    Require(status == expected, "GetNextNamespace answered " + Hex(status) + " where the namespace list gives " +
                                    Hex(expected) + (null_this ? " (null This)" : "") + (null_id ? " (null NSID)" : "") + ", NSID " + Hex(id));
    Require(id == next, "GetNextNamespace stored another NSID than the next one of the list");
    p_.CheckClean();
  }

  // BuildDevicePath for a fuzzed NSID: the 16-byte namespace node of a
  // record, or nothing allocated and a null path.
  void BuildDevicePath(FuzzedDataProvider &in) {
    const bool null_this = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    const bool null_out = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    const uint32_t nsid = Nsid(in);
    fuzzrig::SetContext(Describe(s_) + "\n  BuildDevicePath for " + std::to_string(nsid));
    EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(uintptr_t{0xDEAD0000});
    const uint64_t live = p_.env.memory().counters().live_allocations;
    const EFI_STATUS status = pass_thru_->BuildDevicePath(null_this ? nullptr : pass_thru_, nsid,
                                                          null_out ? nullptr : &path);
    const bool known = nsid != 0xFFFFFFFFu && HasRecord(s_, nsid);
    if (null_this || null_out) {
      Require(status == EFI_INVALID_PARAMETER, "BuildDevicePath accepted a null argument");
    } else if (!known) {
      Require(status == EFI_NOT_FOUND, "BuildDevicePath answered other than EFI_NOT_FOUND for an unknown NSID");
      Require(path == nullptr, "BuildDevicePath left a path for an unknown NSID");
    } else {
      Require(status == EFI_SUCCESS, "BuildDevicePath failed for a namespace the controller has");
      Require(path != nullptr, "BuildDevicePath succeeded without a path");
      NVME_NAMESPACE_DEVICE_PATH node;
      std::memcpy(&node, path, sizeof(node));
      Require(node.Header.Type == MESSAGING_DEVICE_PATH && node.Header.SubType == MSG_NVME_NAMESPACE_DP &&
                  node.Header.Length[0] == sizeof(node) && node.Header.Length[1] == 0,
              "BuildDevicePath built another node than a namespace node");
      Require(node.NamespaceId == nsid, "BuildDevicePath built the node of another namespace");
      Require(p_.env.BootServices()->FreePool(path) == EFI_SUCCESS, "the built path is not pool");
    }
    Require(p_.env.memory().counters().live_allocations == live, "BuildDevicePath left pool behind");
    p_.CheckClean();
  }

  // GetNamespace of a fuzzed node, an end node after it: the NSID of a
  // namespace node of Length 16 naming a record, else a refusal.
  void GetNamespace(FuzzedDataProvider &in) {
    const bool null_this = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    const bool null_path = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    const bool null_id = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    std::vector<uint8_t> bytes(4 + 16, 0);
    bytes[0] = in.ConsumeBool() ? MESSAGING_DEVICE_PATH : in.ConsumeIntegral<uint8_t>();
    bytes[1] = in.ConsumeBool() ? MSG_NVME_NAMESPACE_DP : in.ConsumeIntegral<uint8_t>();
    const uint16_t length = in.ConsumeBool() ? 16 : in.ConsumeIntegralInRange<uint16_t>(0, 20);
    bytes[2] = static_cast<uint8_t>(length);
    bytes[3] = static_cast<uint8_t>(length >> 8);
    const uint32_t nsid = Nsid(in);
    std::memcpy(bytes.data() + 4, &nsid, sizeof(nsid));
    const uint64_t eui = in.ConsumeIntegral<uint64_t>();
    std::memcpy(bytes.data() + 8, &eui, sizeof(eui));
    // A node shorter than 16 still has its end node straight after it.
    const size_t end_at = length >= 4 && length <= 16 ? length : 16;
    bytes.resize(end_at);
    bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
    fuzzrig::SetContext(Describe(s_) + "\n  GetNamespace of a node " + std::to_string(bytes[0]) + "/" +
                        std::to_string(bytes[1]) + " length " + std::to_string(length) + " nsid " +
                        std::to_string(nsid));
    uint32_t id = 0x5A5A5A5Au;
    const EFI_STATUS status =
        pass_thru_->GetNamespace(null_this ? nullptr : pass_thru_,
                                 null_path ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()),
                                 null_id ? nullptr : &id);
    const bool node = bytes[0] == MESSAGING_DEVICE_PATH && bytes[1] == MSG_NVME_NAMESPACE_DP && length == 16;
    const bool known = nsid != 0xFFFFFFFFu && HasRecord(s_, nsid);
    EFI_STATUS expected = EFI_SUCCESS;
    if (null_this || null_path || null_id) {
      expected = EFI_INVALID_PARAMETER;
    } else if (!node) {
      expected = EFI_UNSUPPORTED;
    } else if (!known) {
      expected = EFI_NOT_FOUND;
    }
    Require(status == expected, "GetNamespace answered " + Hex(status) + " where the node and the list give " +
                                    Hex(expected));
    Require(id == (status == EFI_SUCCESS ? nsid : 0x5A5A5A5Au), "GetNamespace stored a wrong NSID");
    p_.CheckClean();
  }

  bool namespaces_changed() const { return namespaces_changed_; }

 private:
  fuzzrig::Platform &p_;
  host::PciFunctionRecord *function_;
  Settings s_;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pass_thru_ = nullptr;
  size_t mappings_ = 0;
  bool namespaces_changed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::nvme::ControllerConfig config;
  const Settings s = DecodeSettings(in, &config);
  fuzzrig::SetContext(Describe(s));

  fuzzrig::Platform p;
  host::PciFunctionRecord *function = p.AddController(config);
  Require(function != nullptr, "the model refused its settings");
  p.LoadDriver();
  const EFI_HANDLE controller = function->handle();
  const fuzzrig::LiveMemory before = p.Live();
  Require(p.Connect(controller) == EFI_SUCCESS, "connect failed");
  bool namespaces_changed = false;
  {
    Session session(p, function, s);
    const uint8_t calls = in.ConsumeIntegralInRange<uint8_t>(1, 8);
    for (uint8_t i = 0; i < calls; ++i) {
      switch (in.ConsumeIntegralInRange<uint8_t>(0, 7)) {
        case 5: session.NextNamespace(in); break;
        case 6: session.BuildDevicePath(in); break;
        case 7: session.GetNamespace(in); break;
        default: session.PassThru(in); break;
      }
    }
    namespaces_changed = session.namespaces_changed();
  }
  fuzzrig::SetContext(Describe(s) + "\n  disconnect");
  Require(p.Disconnect(controller) == EFI_SUCCESS, "disconnect failed");
  p.CheckClean(namespaces_changed ? fuzzrig::DmaBlame::kControllerMayOverrun : fuzzrig::DmaBlame::kAllDriver);
  p.CheckNothingLeft(before, "after the disconnect");
  return 0;
}
