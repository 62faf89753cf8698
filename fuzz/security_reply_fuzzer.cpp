// Security replies: the input decides what a model drive answers to the
// three Security Receive commands the driver's boot-time security code
// sends — the supported protocol list (protocol 00h), the ATA device server
// password status (EFh) and TCG Level 0 discovery (01h) — each as the
// drive's personality gives it, replaced by the input's bytes, or failed.
// The driver connects (with a memory-overwrite request pending when the
// input says so, which runs discovery and the TPer reset during Start),
// the ready-to-boot event group is signalled twice, and the driver
// disconnects. The Level 0 bytes also go straight into the parser, in a
// buffer of exactly its 512 bytes, on a record holding input bytes.
//
// A finding (abort) is: a sanitizer report (a read beyond the 512-byte
// reply included); a memory fault or refused service call; a parsed record
// that differs from a reference walk written from the layout; a FREEZE
// LOCK, Block SID or TPer reset count that differs from what the replies
// call for; a second ready-to-boot that sends anything; a failed disconnect
// or memory left after it other than the driver's note of the drive, kept
// for the boot. A hang ends as libFuzzer's timeout.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "fuzz/fuzz_rig.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/tcg_discovery.h"
#include "platform/platform.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/security_personality.h"

namespace {

using fuzzrig::Require;

constexpr uint8_t kList = 0x00;
constexpr uint8_t kLevel0 = 0x01;
constexpr uint8_t kTcgReset = 0x02;
constexpr uint8_t kAta = 0xEF;
constexpr uint16_t kComIdTperReset = 0x0004;
constexpr uint16_t kComIdBlockSid = 0x0005;
constexpr uint16_t kAtaFreezeLock = 0x0005;
constexpr size_t kReplyBytes = 512;
constexpr size_t kAtaBytes = 16;
constexpr size_t kListMaxEntries = 504;
constexpr size_t kRecordBytes = 115;
constexpr size_t kLongestReply = 700;

enum class Mode : uint8_t { kDrive, kBytes, kFail };

// What the drive answers to one protocol.
struct Answer {
  Mode mode = Mode::kDrive;
  std::vector<uint8_t> bytes;
};

uint16_t Be16(const uint8_t *b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
uint32_t Be32(const uint8_t *b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The Level 0 walk from the reply layout: descriptors from byte 48, each
// 4 bytes of header and its data length; the first one always read, the
// next while inside the length the header announces, and none whose first
// six bytes leave the 512-byte reply. Locking (0002h) copies its byte 4;
// Block SID (0402h) sets the code field and copies bits 0-1 of byte 4 and
// bit 0 of byte 5, keeping the record's other bits.
void ReferenceParse(uint8_t *record, const uint8_t *reply) {
  const uint64_t end = 4 + uint64_t{Be32(reply)};
  uint64_t at = 48;
  do {
    if (at + 6 > kReplyBytes) return;
    const uint8_t *d = reply + at;
    const uint16_t code = Be16(d);
    if (code == 0x0002) {
      record[25] = d[4];
    } else if (code == 0x0402) {
      record[78] = 0x02;
      record[79] = 0x04;
      record[82] = static_cast<uint8_t>((record[82] & ~3u) | (d[4] & 3u));
      record[83] = static_cast<uint8_t>((record[83] & ~1u) | (d[5] & 1u));
    }
    at += 4 + uint64_t{d[3]};
  } while (at < end);
}

std::string Hex(const std::vector<uint8_t> &bytes, size_t limit = 64) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) out << (bytes[i] < 16 ? "0" : "") << int{bytes[i]};
  if (bytes.size() > limit) out << "... (" << std::dec << bytes.size() << " bytes)";
  return out.str();
}

// Sends the drive recorded from `first` on, by kind.
struct Sends {
  size_t freeze_locks = 0;
  size_t block_sids = 0;
  size_t tper_resets = 0;
  size_t others = 0;
};

Sends CountSends(const sim::nvme::Controller &model, size_t first) {
  Sends s;
  const auto &commands = model.security().commands();
  for (size_t i = first; i < commands.size(); ++i) {
    const sim::nvme::SecurityCommand &c = commands[i];
    if (!c.send) continue;
    if (c.protocol == kAta && c.specific == kAtaFreezeLock) {
      ++s.freeze_locks;
    } else if (c.protocol == kTcgReset && c.specific == kComIdBlockSid) {
      ++s.block_sids;
    } else if (c.protocol == kTcgReset && c.specific == kComIdTperReset) {
      ++s.tper_resets;
    } else {
      ++s.others;
    }
  }
  return s;
}

// The replies the driver saw last, by protocol, as the drive sent them
// (cut or zero-padded to what the driver asked for), and whether each
// failed.
struct Seen {
  std::vector<uint8_t> reply[256];
  bool failed[256] = {};
};

// What the ready-to-boot actions send for these replies: the list (count
// at most 504) walked in order, one ATA status read and one Level 0
// discovery for the first EFh and 01h entries, nothing when one of them
// failed, then one FREEZE LOCK when EFh is listed and the status word says
// neither locked nor frozen, and one Block SID when 01h is listed and the
// record has the feature with SID neither changed nor blocked (locked or
// not).
Sends Expected(const Seen &seen) {
  Sends s;
  if (seen.failed[kList]) return s;
  std::vector<uint8_t> list = seen.reply[kList];
  list.resize(kReplyBytes, 0);
  size_t count = Be16(list.data() + 6);
  if (count > kListMaxEntries) count = kListMaxEntries;
  if (count == 0) return s;
  uint16_t ata = 0;
  bool listed[256] = {};
  std::array<uint8_t, kRecordBytes> record{};
  for (size_t i = 0; i < count; ++i) {
    const uint8_t protocol = list[8 + i];
    if ((protocol != kAta && protocol != kLevel0) || listed[protocol]) continue;
    listed[protocol] = true;
    if (seen.failed[protocol]) return s;
    std::vector<uint8_t> reply = seen.reply[protocol];
    reply.resize(protocol == kAta ? kAtaBytes : kReplyBytes, 0);
    if (protocol == kAta) {
      ata = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
    } else {
      ReferenceParse(record.data(), reply.data());
    }
  }
  const bool block_sid = record[78] == 0x02 && record[79] == 0x04 && (record[82] & 3) == 0;
  if (listed[kAta] && (ata & 0x000C) == 0) s.freeze_locks = 1;
  if (listed[kLevel0] && block_sid) s.block_sids = 1;
  return s;
}

Answer DecodeAnswer(FuzzedDataProvider &in) {
  Answer a;
  a.mode = static_cast<Mode>(in.ConsumeIntegralInRange<uint8_t>(0, 2));
  if (a.mode == Mode::kBytes) a.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kLongestReply));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::vector<std::string> personalities = sim::nvme::SecurityPersonalityNames();
  const std::string personality = personalities[in.ConsumeIntegralInRange<size_t>(0, personalities.size() - 1)];
  const bool overwrite_requested = in.ConsumeBool();
  Answer answers[256];
  answers[kList] = DecodeAnswer(in);
  answers[kAta] = DecodeAnswer(in);
  answers[kLevel0] = DecodeAnswer(in);

  // The parser on its own, with ASan watching every byte past the 512.
  {
    std::vector<uint8_t> reply(answers[kLevel0].bytes);
    reply.resize(kReplyBytes, 0);
    const std::vector<uint8_t> initial = in.ConsumeBytes<uint8_t>(kRecordBytes);
    auto record = std::make_unique<uint8_t[]>(kRecordBytes);
    std::memset(record.get(), 0, kRecordBytes);
    if (!initial.empty()) std::memcpy(record.get(), initial.data(), initial.size());
    std::array<uint8_t, kRecordBytes> expected{};
    std::memcpy(expected.data(), record.get(), kRecordBytes);
    ReferenceParse(expected.data(), reply.data());
    auto exact = std::make_unique<uint8_t[]>(kReplyBytes);
    std::memcpy(exact.get(), reply.data(), kReplyBytes);
    NvmeParseLevel0Discovery(reinterpret_cast<TCG_DISCOVERY_RECORD *>(record.get()), exact.get());
    fuzzrig::SetContext("Level 0 reply " + Hex(reply, 96));
    Require(std::memcmp(record.get(), expected.data(), kRecordBytes) == 0,
            "the parsed record differs from the reference walk");
  }

  std::ostringstream context;
  context << "personality " << personality << (overwrite_requested ? ", memory overwrite requested" : "");
  for (uint8_t protocol : {kList, kAta, kLevel0}) {
    const Answer &a = answers[protocol];
    context << "\n  protocol " << std::hex << int{protocol} << std::dec << ": "
            << (a.mode == Mode::kDrive ? "the drive's" : a.mode == Mode::kFail ? "fails" : Hex(a.bytes, 96));
  }
  fuzzrig::SetContext(context.str());

  sim::nvme::ControllerConfig config;
  Require(sim::nvme::ApplySecurityPersonality(personality, &config), "unknown personality");
  auto seen = std::make_shared<Seen>();
  auto replies = std::make_shared<std::vector<Answer>>(std::begin(answers), std::end(answers));
  config.security_reply_patch = [replies, seen](uint8_t protocol, uint16_t, std::vector<uint8_t> *reply) {
    const Answer &a = (*replies)[protocol];
    const bool refused_by_drive = reply->empty();
    bool answered = true;
    if (a.mode == Mode::kBytes) {
      *reply = a.bytes;
    } else if (a.mode == Mode::kFail) {
      answered = false;
    } else {
      answered = !refused_by_drive;
    }
    seen->reply[protocol] = *reply;
    seen->failed[protocol] = !answered;
    return answered;
  };

  fuzzrig::Platform p;
  if (overwrite_requested) {
    const uint8_t mor = 0x01;
    p.env.variables().Set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          &mor, sizeof(mor));
  }
  host::PciFunctionRecord *function = p.AddController(config);
  Require(function != nullptr, "the model refused its settings");
  p.LoadDriver();
  const EFI_HANDLE controller = function->handle();
  fuzzrig::LiveMemory before = p.Live();
  // Ready to boot releases the pool set aside for the SMM handoff.
  for (const void *pool : {gSmmCommBuffer, gIdentifyRuntimeCopy, gMediaRuntimeCopy}) {
    before.erase(reinterpret_cast<uint64_t>(pool));
  }
  Require(p.Connect(controller) == EFI_SUCCESS, "connect failed");
  sim::nvme::Controller &model = *function->nvme();
  const bool capable = (config.oacs & NVME_OACS_SECURITY) != 0;

  // During Start: a memory-overwrite request runs discovery into a
  // temporary record and resets the TPer when locking is enabled and the
  // list (read again) names protocol 02h.
  const Sends at_start = CountSends(model, 0);
  size_t tper_resets = 0;
  if (overwrite_requested && capable && !seen->failed[kLevel0]) {
    std::vector<uint8_t> reply = seen->reply[kLevel0];
    reply.resize(kReplyBytes, 0);
    std::array<uint8_t, kRecordBytes> record{};
    ReferenceParse(record.data(), reply.data());
    if ((record[25] & 0x02) != 0 && !seen->failed[kList]) {
      std::vector<uint8_t> list = seen->reply[kList];
      list.resize(kReplyBytes, 0);
      size_t count = Be16(list.data() + 6);
      if (count > kListMaxEntries) count = kListMaxEntries;
      for (size_t i = 0; i < count && tper_resets == 0; ++i) tper_resets = list[8 + i] == kTcgReset ? 1 : 0;
    }
  }
  Require(at_start.tper_resets == tper_resets, "TPer resets during Start: " + std::to_string(at_start.tper_resets) +
                                                   ", the replies call for " + std::to_string(tper_resets));
  Require(at_start.freeze_locks + at_start.block_sids + at_start.others == 0, "security sends during Start");
  p.CheckClean();

  *seen = Seen{};
  const size_t first = model.security().commands().size();
  p.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  const Sends sent = CountSends(model, first);
  const Sends expected = capable ? Expected(*seen) : Sends{};
  Require(sent.freeze_locks == expected.freeze_locks,
          "FREEZE LOCK sent " + std::to_string(sent.freeze_locks) + " times, the replies call for " +
              std::to_string(expected.freeze_locks));
  Require(sent.block_sids == expected.block_sids, "Block SID sent " + std::to_string(sent.block_sids) +
                                                      " times, the replies call for " +
                                                      std::to_string(expected.block_sids));
  Require(sent.tper_resets + sent.others == 0, "other security sends at ready to boot");
  p.CheckClean();

  const size_t after_first = model.security().commands().size();
  p.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  Require(model.security().commands().size() == after_first, "a second ready to boot sent security commands again");

  Require(p.Disconnect(controller) == EFI_SUCCESS, "disconnect failed");
  p.CheckClean();
  // The drive's note stays for the boot, so that a reconnect knows it.
  for (LIST_ENTRY *link = gTcgBootDriveList.ForwardLink; link != &gTcgBootDriveList; link = link->ForwardLink) {
    before.insert(reinterpret_cast<uint64_t>(NVME_RECORD_FROM(link, NVME_TCG_BOOT_DRIVE, Link)));
  }
  p.CheckNothingLeft(before, "after the disconnect");
  return 0;
}
