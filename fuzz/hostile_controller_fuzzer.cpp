// The hostile controller: the input decodes into the settings of a model
// controller (version, CAP fields, MDTS, NN, OACS, namespaces and their
// formats), patches to the Identify data it reports, CAP bits it inverts and
// rewrites of the completions it posts. The driver then connects to it
// through ConnectController, and the harness reads, writes, flushes and
// resets through Block I/O, asks Disk Info and the component names, and
// disconnects.
//
// A finding (abort) is: a sanitizer report, a refused service call, a
// memory fault, a DMA fault the driver is to blame for, a string handed out
// without its NUL, live memory after the disconnect that differs from before
// the connect, or a failed disconnect.
//
// Completion rewrites that make the awaited entry unrecognisable (phase,
// CID) cost the engine its whole command budget in polls; one input holds at
// most one of them, so that an execution stays short.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "efi/protocol/block_io.h"
#include "efi/protocol/disk_info.h"
#include "fuzz/fuzz_rig.h"
#include "nvme/identify.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"

namespace {

using fuzzrig::Require;

constexpr uint32_t kVersions[] = {NVME_VERSION_1_0_0, NVME_VERSION_1_1_0, NVME_VERSION_1_2_0, NVME_VERSION_1_2_1,
                                  NVME_VERSION_1_3_0, NVME_VERSION_1_4_0, 0x00020000u};

constexpr uint32_t kLargestScannedNn = 16;

struct IdentifyPatch {
  uint8_t cns = 0;      // 0 namespace, 1 controller, 2 active list
  uint32_t nsid = 0;    // for CNS 0: the namespace patched (0: every one)
  uint16_t offset = 0;  // into the 4096 bytes
  uint8_t value = 0;
};

enum class Rewrite : uint8_t { kStatus, kFlipDnrMore, kDw0, kDw1, kSqhd, kSucceed, kCid, kPhase };
constexpr uint8_t kRewriteKinds = 8;

struct CompletionRewrite {
  uint32_t index = 0;  // the n-th completion posted
  Rewrite kind = Rewrite::kStatus;
  uint32_t value = 0;
};

// Offsets of Identify Namespace that say what a block is: NLBAF, FLBAS, DPS
// and the format table. A patch there makes the controller move other
// amounts of data than the driver expects.
bool DescribesBlocks(uint16_t offset) {
  return offset == NVME_IDNS_NLBAF || offset == NVME_IDNS_FLBAS || offset == NVME_IDNS_DPS ||
         (offset >= NVME_IDNS_LBAF && offset < NvmeLbafOffset(NVME_IDNS_LBAF_MAX_ENTRIES));
}

struct Scenario {
  sim::nvme::ControllerConfig config;
  std::vector<IdentifyPatch> patches;
  std::vector<CompletionRewrite> rewrites;
  bool format_lie = false;
};

sim::nvme::NamespaceConfig DecodeNamespace(FuzzedDataProvider &in, uint32_t nsid, bool *format_lie) {
  sim::nvme::NamespaceConfig ns;
  ns.nsid = nsid;
  ns.blocks = in.ConsumeIntegralInRange<uint64_t>(1, 4096);
  ns.formats = sim::nvme::StandardLbaFormats();
  ns.format_index = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  ns.extended = (flags & 1) != 0;
  ns.pi_type = (flags >> 1) & 3;
  ns.pi_first = (flags & 8) != 0;
  ns.attached = (flags & 0x10) == 0;
  if ((flags & 0x20) != 0) ns.eui64 = in.ConsumeIntegral<uint64_t>();
  if ((flags & 0x40) != 0) {
    ns.reported_nlbaf = in.ConsumeIntegral<uint8_t>();
    *format_lie = true;
  }
  if ((flags & 0x80) != 0) {
    ns.reported_flbas = in.ConsumeIntegral<uint8_t>();
    *format_lie = true;
  }
  return ns;
}

// Every setting keeps the value of a well-behaved controller (two
// namespaces, 512 and 4096 bytes a block) unless its bit in the first four
// bytes is set; an empty input is that controller.
Scenario Decode(FuzzedDataProvider &in) {
  Scenario s;
  sim::nvme::ControllerConfig &c = s.config;
  c.namespaces = {sim::nvme::NamespaceConfig{}, sim::nvme::NamespaceConfig{}};
  c.namespaces[1].nsid = 2;
  c.namespaces[1].blocks = 256;
  c.namespaces[1].formats = sim::nvme::StandardLbaFormats();
  c.namespaces[1].format_index = 4;
  c.namespaces[1].eui64 = 0x0102030405060708ull;
  const uint32_t chosen = in.ConsumeIntegral<uint32_t>();
  auto pick = [&](int bit) { return (chosen & (1u << bit)) != 0; };
  if (pick(0)) c.version = in.ConsumeBool() ? in.PickValueInArray(kVersions) : in.ConsumeIntegral<uint32_t>();
  if (pick(1)) c.mqes = in.ConsumeIntegralInRange<uint16_t>(0, 1023);
  if (pick(2)) c.cqr = in.ConsumeBool();
  if (pick(3)) c.to = in.ConsumeIntegral<uint8_t>();
  if (pick(4)) c.dstrd = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  if (pick(5)) {
    c.mpsmin = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    c.mpsmax = in.ConsumeIntegralInRange<uint8_t>(c.mpsmin, 15);
  }
  if (pick(6)) c.mdts = in.ConsumeIntegralInRange<uint8_t>(0, 15);
  if (pick(7)) c.oacs = in.ConsumeIntegral<uint16_t>();
  if (pick(8)) c.oncs = in.ConsumeIntegral<uint16_t>();
  if (pick(9)) c.vwc = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  if (pick(10)) c.max_io_queues = in.ConsumeIntegralInRange<uint16_t>(0, 16);
  if (pick(11)) {
    const uint8_t namespaces = in.ConsumeIntegralInRange<uint8_t>(0, 4);
    c.namespaces.clear();
    uint32_t nsid = 0;
    for (uint8_t i = 0; i < namespaces; ++i) {
      nsid += in.ConsumeIntegralInRange<uint32_t>(1, 4);
      c.namespaces.push_back(DecodeNamespace(in, nsid, &s.format_lie));
    }
  }
  if (pick(12)) c.nn = in.ConsumeIntegral<uint32_t>();
  if (pick(13)) {
    const uint8_t entries = in.ConsumeIntegralInRange<uint8_t>(1, 6);
    for (uint8_t i = 0; i < entries; ++i) c.reported_active_namespaces.push_back(in.ConsumeIntegral<uint32_t>());
  }
  if (pick(14)) c.cap_xor = in.ConsumeIntegral<uint64_t>();
  if (pick(15)) c.admin_latency_us = in.ConsumeIntegralInRange<uint32_t>(0, 100);
  if (pick(16)) c.io_latency_us = in.ConsumeIntegralInRange<uint32_t>(0, 100);

  const uint8_t patches = pick(17) ? in.ConsumeIntegralInRange<uint8_t>(1, 16) : 0;
  for (uint8_t i = 0; i < patches; ++i) {
    IdentifyPatch p;
    p.cns = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    p.nsid = p.cns == NVME_CNS_NAMESPACE ? in.ConsumeIntegralInRange<uint32_t>(0, 16) : 0;
    p.offset = in.ConsumeIntegralInRange<uint16_t>(0, NVME_IDENTIFY_DATA_SIZE - 1);
    p.value = in.ConsumeIntegral<uint8_t>();
    if (p.cns == NVME_CNS_NAMESPACE && DescribesBlocks(p.offset)) s.format_lie = true;
    s.patches.push_back(p);
  }

  bool slow_rewrite = false;
  const uint8_t rewrites = pick(18) ? in.ConsumeIntegralInRange<uint8_t>(1, 8) : 0;
  for (uint8_t i = 0; i < rewrites; ++i) {
    CompletionRewrite r;
    r.index = in.ConsumeIntegralInRange<uint32_t>(0, 63);
    r.kind = static_cast<Rewrite>(in.ConsumeIntegralInRange<uint8_t>(0, kRewriteKinds - 1));
    r.value = in.ConsumeIntegral<uint32_t>();
    if (r.kind == Rewrite::kCid || r.kind == Rewrite::kPhase) {
      if (slow_rewrite) continue;
      slow_rewrite = true;
    }
    s.rewrites.push_back(r);
  }
  // Where the driver walks NSIDs 1 to NN (before 1.1, or when the active
  // list read may fail) every NSID costs an Identify and a namespace
  // record with its child handle, up to 1024 of them: seconds per input.
  // NN is held to 16 there, so that an execution stays short; what an NN of
  // 1024 and more does is the driver tests' concern.
  const bool list_may_fail = !s.rewrites.empty() || c.cap_xor != 0;
  if ((c.version < NVME_VERSION_1_1_0 || list_may_fail) && c.nn > kLargestScannedNn) c.nn = kLargestScannedNn;
  return s;
}

std::string Describe(const Scenario &s) {
  const sim::nvme::ControllerConfig &c = s.config;
  std::ostringstream out;
  out << std::hex << "version " << c.version << " mqes " << c.mqes << " cqr " << c.cqr << " to " << int{c.to}
      << " dstrd " << int{c.dstrd} << " mps " << int{c.mpsmin} << "-" << int{c.mpsmax} << " mdts " << int{c.mdts}
      << " nn " << c.nn << " oacs " << c.oacs << " oncs " << c.oncs << " cap_xor " << c.cap_xor << std::dec
      << (s.format_lie ? " format lie" : "") << "\n  namespaces:";
  for (const sim::nvme::NamespaceConfig &ns : c.namespaces) {
    out << " [" << ns.nsid << ": " << ns.blocks << " blocks, format " << int{ns.format_index}
        << (ns.extended ? " extended" : "") << " pi " << int{ns.pi_type} << (ns.attached ? "" : " detached")
        << " nlbaf " << ns.reported_nlbaf << " flbas " << ns.reported_flbas << "]";
  }
  out << "\n  active list:";
  for (uint32_t id : c.reported_active_namespaces) out << " " << id;
  out << "\n  identify patches (cns nsid offset=value):";
  for (const IdentifyPatch &p : s.patches) out << " " << int{p.cns} << "/" << p.nsid << "/" << p.offset << "=" << int{p.value};
  out << "\n  completion rewrites (index kind value):";
  for (const CompletionRewrite &r : s.rewrites) out << " " << r.index << "/" << int(r.kind) << "/" << r.value;
  return out.str();
}

void Apply(const CompletionRewrite &r, NVME_CQ_ENTRY *e) {
  switch (r.kind) {
    case Rewrite::kStatus:  // another status code and type, the phase kept
      e->Status = static_cast<uint16_t>((e->Status & NVME_STATUS_PHASE) | ((r.value & 0x7FFu) << 1));
      break;
    case Rewrite::kFlipDnrMore: e->Status ^= static_cast<uint16_t>(r.value & 0xC000u); break;
    case Rewrite::kDw0: e->Dw0 = r.value; break;
    case Rewrite::kDw1: e->Dw1 = r.value; break;
    case Rewrite::kSqhd: e->Sqhd = static_cast<uint16_t>(r.value); break;
    case Rewrite::kSucceed: e->Status &= NVME_STATUS_PHASE; break;
    case Rewrite::kCid: e->Cid = static_cast<uint16_t>(e->Cid ^ (r.value | 1u)); break;
    case Rewrite::kPhase: e->Status ^= NVME_STATUS_PHASE; break;
  }
}

// A buffer of `bytes` aligned to `align` (a power of two, 0 or 1 for none).
struct AlignedBuffer {
  AlignedBuffer(size_t bytes, size_t align) : storage(bytes + align + 1, 0) {
    uintptr_t p = reinterpret_cast<uintptr_t>(storage.data());
    if (align > 1) p = (p + align - 1) & ~(uintptr_t{align} - 1);
    data = reinterpret_cast<uint8_t *>(p);
  }
  std::vector<uint8_t> storage;
  uint8_t *data = nullptr;
};

constexpr size_t kLargestTransfer = 1u << 20;
constexpr size_t kLargestAlignment = 4096;

void BlockIo(FuzzedDataProvider &in, EFI_BLOCK_IO_PROTOCOL *bio) {
  Require(bio->Media != nullptr, "Block I/O without media");
  const EFI_BLOCK_IO_MEDIA media = *bio->Media;
  const uint8_t op = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  if (op == 2) {
    (void)bio->FlushBlocks(bio);
    return;
  }
  if (op == 3) {
    (void)bio->Reset(bio, in.ConsumeBool());
    return;
  }
  const size_t align = media.IoAlign;
  if (media.BlockSize == 0 || media.BlockSize > kLargestTransfer || align > kLargestAlignment ||
      (align & (align - 1)) != 0) {
    return;
  }
  const size_t blocks = in.ConsumeIntegralInRange<size_t>(0, kLargestTransfer / media.BlockSize < 64
                                                                 ? kLargestTransfer / media.BlockSize
                                                                 : 64);
  // Mostly a length of whole blocks; sometimes one that is not.
  size_t bytes = blocks * media.BlockSize;
  if (in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0) bytes += in.ConsumeIntegralInRange<size_t>(1, 511);
  const uint64_t lba = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, media.LastBlock + 1)
                                        : in.ConsumeIntegral<uint64_t>();
  const uint32_t media_id = in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0 ? media.MediaId + 1 : media.MediaId;
  AlignedBuffer buffer(bytes, align);
  if (op == 0) {
    (void)bio->ReadBlocks(bio, media_id, lba, bytes, buffer.data);
  } else {
    for (size_t i = 0; i < bytes; ++i) buffer.data[i] = static_cast<uint8_t>(i * 7 + lba);
    (void)bio->WriteBlocks(bio, media_id, lba, bytes, buffer.data);
  }
}

void DiskInfo(FuzzedDataProvider &in, EFI_DISK_INFO_PROTOCOL *info) {
  std::vector<uint8_t> buffer(8192, 0);
  UINT32 size = in.ConsumeBool() ? in.ConsumeIntegralInRange<UINT32>(0, 8192) : NVME_IDENTIFY_DATA_SIZE;
  UINT32 asked = size;
  if (EFI_ERROR(info->Identify(info, buffer.data(), &size)) == false) {
    Require(size <= asked, "Disk Info Identify reported more bytes than the buffer holds");
  }
  size = in.ConsumeIntegralInRange<UINT32>(0, 8192);
  (void)info->Inquiry(info, buffer.data(), &size);
  size = in.ConsumeIntegralInRange<UINT32>(0, 8192);
  UINT8 sense_number = 0;
  (void)info->SenseData(info, buffer.data(), &size, &sense_number);
  UINT32 channel = 0, device = 0;
  (void)info->WhichIde(info, &channel, &device);
}

void Names(fuzzrig::Platform &p, EFI_HANDLE controller, const std::vector<EFI_HANDLE> &children) {
  EFI_COMPONENT_NAME2_PROTOCOL *names = p.names();
  CHAR16 *name = nullptr;
  char language[] = "en-US";
  if (names->GetDriverName(names, language, &name) == EFI_SUCCESS) fuzzrig::CheckedString(name, 4096, "driver name");
  name = nullptr;
  if (names->GetControllerName(names, controller, nullptr, language, &name) == EFI_SUCCESS) {
    fuzzrig::CheckedString(name, 4096, "controller name");
  }
  for (EFI_HANDLE child : children) {
    name = nullptr;
    if (names->GetControllerName(names, controller, child, language, &name) == EFI_SUCCESS) {
      fuzzrig::CheckedString(name, 4096, "namespace name");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Scenario s = Decode(in);
  fuzzrig::SetContext(Describe(s));

  auto patches = std::make_shared<std::vector<IdentifyPatch>>(s.patches);
  s.config.identify_patch = [patches](uint8_t cns, uint32_t nsid, uint8_t *identify) {
    for (const IdentifyPatch &p : *patches) {
      if (p.cns != cns) continue;
      if (cns == NVME_CNS_NAMESPACE && p.nsid != 0 && p.nsid != nsid) continue;
      identify[p.offset] = p.value;
    }
  };
  auto rewrites = std::make_shared<std::vector<CompletionRewrite>>(s.rewrites);
  auto posted = std::make_shared<uint32_t>(0);
  s.config.completion_patch = [rewrites, posted](NVME_CQ_ENTRY *entry) {
    const uint32_t index = (*posted)++;
    for (const CompletionRewrite &r : *rewrites) {
      if (r.index == index) Apply(r, entry);
    }
  };

  fuzzrig::Platform p;
  host::PciFunctionRecord *function = p.AddController(s.config);
  if (function == nullptr) return 0;  // settings the model itself refuses
  p.LoadDriver();
  const EFI_HANDLE controller = function->handle();
  const fuzzrig::LiveMemory before = p.Live();
  const fuzzrig::DmaBlame blame =
      s.format_lie ? fuzzrig::DmaBlame::kControllerMayOverrun : fuzzrig::DmaBlame::kAllDriver;

  const uint8_t rounds = in.ConsumeIntegralInRange<uint8_t>(1, 2);
  for (uint8_t round = 0; round < rounds; ++round) {
    const EFI_STATUS connected = p.Connect(controller);
    const std::vector<EFI_HANDLE> children = p.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID);
    const std::vector<EFI_HANDLE> disks = p.HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID);
    const uint8_t operations = in.ConsumeIntegralInRange<uint8_t>(0, 12);
    for (uint8_t i = 0; i < operations && !children.empty(); ++i) {
      const EFI_HANDLE child = children[in.ConsumeIntegralInRange<size_t>(0, children.size() - 1)];
      BlockIo(in, static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID)));
    }
    for (EFI_HANDLE disk : disks) {
      DiskInfo(in, static_cast<EFI_DISK_INFO_PROTOCOL *>(p.Interface(disk, EFI_DISK_INFO_PROTOCOL_GUID)));
    }
    Names(p, controller, children);
    const EFI_STATUS disconnected = p.Disconnect(controller);
    if (connected == EFI_SUCCESS) Require(disconnected == EFI_SUCCESS, "disconnect failed after a connect");
    p.CheckClean(blame);
    p.CheckNothingLeft(before, "after the disconnect");
  }
  return 0;
}
