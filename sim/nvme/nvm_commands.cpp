// The NVM command set: Read, Write, Compare (with extended or separate
// metadata and protection information), Flush, Write Zeroes, Write
// Uncorrectable, Dataset Management, and vendor specific commands.
#include <cstring>

#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
namespace {

uint16_t Media(uint8_t sc) { return NvmeStatusBuild(0, NVME_SCT_MEDIA, sc, 0, 0, 1); }

constexpr uint32_t kBroadcastNsid = 0xFFFFFFFFu;
constexpr uint64_t kLargestTransfer = uint64_t{256} << 20;  // refuse larger buffers even without MDTS

constexpr uint32_t kCdw12Pract = 1u << 29;

// A result other than the three check failures maps to 0, which callers take as success.
uint16_t PiStatus(PiResult r) {
  switch (r) {
    case PiResult::kGuard: return Media(NVME_SC_GUARD_CHECK);
    case PiResult::kAppTag: return Media(NVME_SC_APP_TAG_CHECK);
    case PiResult::kRefTag: return Media(NVME_SC_REF_TAG_CHECK);
    default: return 0;
  }
}

}  // namespace

// Checks run from the opcode to the namespace: vendor commands leave first, before any namespace
// lookup, then unsupported opcodes are refused, and only then must the namespace exist and be
// attached. The handlers can therefore rely on an attached namespace.
Controller::Result Controller::ExecuteIo(Command &cmd) {
  Result r;
  const uint8_t op = cmd.sqe.Opcode;
  if (NvmeIoOpcodeIsVendor(op)) {
    if (config_.vendor_io_commands) return Vendor(cmd);
    r.status = GenericStatus(NVME_SC_INVALID_OPCODE);
    return r;
  }
  // The optional commands are gated by the same word that Identify Controller reports, so what the
  // host is told and what is accepted agree.
  const uint16_t oncs = config_.oncs;
  bool supported = false;
  switch (op) {
    case NVME_IO_FLUSH:
    case NVME_IO_WRITE:
    case NVME_IO_READ: supported = true; break;
    case NVME_IO_COMPARE: supported = oncs & NVME_ONCS_COMPARE; break;
    case NVME_IO_WRITE_UNCORRECTABLE: supported = oncs & NVME_ONCS_WRITE_UNCORRECTABLE; break;
    case NVME_IO_WRITE_ZEROES: supported = oncs & NVME_ONCS_WRITE_ZEROES; break;
    case NVME_IO_DATASET_MANAGEMENT: supported = oncs & NVME_ONCS_DATASET_MANAGEMENT; break;
    case NVME_IO_VERIFY: supported = oncs & NVME_ONCS_VERIFY; break;
    default: break;
  }
  if (!supported) {
    r.status = GenericStatus(NVME_SC_INVALID_OPCODE);
    return r;
  }
  // Has to come before the lookup, because no namespace can carry the broadcast ID:
  // Namespace::Create refuses it.
  if (op == NVME_IO_FLUSH && cmd.sqe.Nsid == kBroadcastNsid) return r;
  Namespace *ns = FindNamespace(cmd.sqe.Nsid);
  if (ns == nullptr || !ns->attached()) {
    r.status = GenericStatus(NVME_SC_INVALID_NAMESPACE);
    return r;
  }
  switch (op) {
    case NVME_IO_FLUSH: return r;
    case NVME_IO_WRITE_UNCORRECTABLE: return WriteUncorrectable(cmd, *ns);
    case NVME_IO_WRITE_ZEROES: return WriteZeroes(cmd, *ns);
    case NVME_IO_DATASET_MANAGEMENT: return DatasetManagement(cmd, *ns);
    case NVME_IO_VERIFY: return Verify(cmd, *ns);
    // Only Read, Write and Compare are left at this point.
    default: return ReadWrite(cmd, *ns);
  }
}

namespace {

// nlb is a real count here, not the zero-based value of CDW12.
struct Range {
  uint64_t slba = 0;
  uint32_t nlb = 0;
};

// Written with a subtraction because slba + nlb could wrap for a large SLBA. With 100 blocks, SLBA
// 98 accepts 2 blocks and refuses 3. The first test keeps the subtraction from going below zero.
bool RangeOk(const Namespace &ns, uint64_t slba, uint64_t nlb) { return slba < ns.blocks() && nlb <= ns.blocks() - slba; }

// The blocks an NVM command names: SLBA in CDW10/11, zero-based NLB in CDW12.
Range CommandRange(const NVME_SQ_ENTRY &q) { return {(uint64_t{q.Cdw11} << 32) | q.Cdw10, (q.Cdw12 & 0xFFFFu) + 1u}; }
// LBA Out of Range when the blocks leave the namespace, else 0.
uint16_t RangeStatus(const Namespace &ns, const Range &range) {
  return RangeOk(ns, range.slba, range.nlb) ? 0 : GenericStatus(NVME_SC_LBA_OUT_OF_RANGE);
}

// FaultKind::kCorruptData: one data byte of the middle block of a transfer
// laid out in `stride`-byte blocks (data first) is inverted.
void FlipDataByte(uint8_t *blocks, uint32_t nlb, uint64_t stride, uint32_t data_bytes) {
  // For 8 blocks of 4096 + 8 bytes this is byte 4 * 4104 + 2048 = 18464, inside the data of block
  // 4 and clear of its metadata.
  blocks[(nlb / 2) * stride + data_bytes / 2] ^= 0xFF;
}

}  // namespace

// Handles Read, Write and Compare through two pairs of buffers: host and host_meta in the layout
// the host uses, data and meta in the layout the namespace stores. A Read goes from the namespace
// through the checks and pack() to the host; Write and Compare fetch from the host and unpack()
// first. Each failure returns at once with its status in r.
Controller::Result Controller::ReadWrite(Command &cmd, Namespace &ns) {
  Result r;
  const NVME_SQ_ENTRY &q = cmd.sqe;
  const uint64_t slba = (uint64_t{q.Cdw11} << 32) | q.Cdw10;
  // NLB is zero-based, so 0 means one block and 0xFFFF means 65536. The 1u also keeps the count
  // from ever being zero.
  const uint32_t nlb = (q.Cdw12 & 0xFFFF) + 1u;
  if (!RangeOk(ns, slba, nlb)) {
    r.status = GenericStatus(NVME_SC_LBA_OUT_OF_RANGE);
    return r;
  }
  const uint32_t ds = ns.data_bytes();
  const uint32_t ms = ns.metadata_bytes();
  const bool ext = ns.extended();
  const PiFormat pf = ns.pi_format();
  const bool pi = pf.type != 0;
  PiCommand pc;
  pc.pract = (q.Cdw12 & kCdw12Pract) != 0;
  // The three check bits sit just below PRACT, in bits 26 to 28.
  pc.prchk = (q.Cdw12 >> 26) & 7u;
  pc.initial_ref = q.Cdw14;
  pc.app_tag = static_cast<uint16_t>(q.Cdw15);
  pc.app_mask = static_cast<uint16_t>(q.Cdw15 >> 16);
  // Type 1 reference tags are the blocks' LBAs: a command that inserts or
  // checks them must start from the low 32 bits of its SLBA, or the tags it
  // writes (or expects) belong to other blocks.
  if (pf.type == 1 && (pc.pract || (pc.prchk & kPrchkRefTag) != 0) && pc.initial_ref != static_cast<uint32_t>(slba)) {
    r.status = SpecificStatus(NVME_SC_INVALID_PROTECTION_INFO);
    return r;
  }
  // With exactly the 8 protection bytes and PRACT the host sees plain blocks.
  const bool strip = pi && pc.pract && ms == 8;
  // Either 0 or the full ms, never a part of it, so copies of hm bytes always move a block's whole
  // metadata.
  const uint32_t hm = (ms == 0 || strip) ? 0 : ms;  // metadata bytes per block the host moves
  // For 8 blocks of 4096 + 8 bytes, extended gives 8 * 4104 = 32832 data bytes and no separate
  // metadata. Separate gives 32768 and 64. When PRACT strips the 8 bytes, both layouts give 32768
  // and 0.
  const uint64_t host_block = ext ? uint64_t{ds} + hm : ds;
  const uint64_t data_len = uint64_t{nlb} * host_block;
  const uint64_t meta_len = ext ? 0 : uint64_t{nlb} * hm;
  // Extended metadata counts towards the transfer limit because it is part of data_len; separate
  // metadata does not.
  if (!CheckMdts(cmd, data_len, &r)) return r;
  // Stands before the buffers are allocated. The largest command, 65536 blocks of 4096 bytes, is
  // exactly 256 MiB and passes, but with extended metadata it does not.
  if (data_len > kLargestTransfer) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // data and meta have the stored size even when the host moves no metadata, because protection
  // information is still checked or inserted there.
  std::vector<uint8_t> data(size_t{nlb} * ds);
  std::vector<uint8_t> meta(size_t{nlb} * ms);
  std::vector<uint8_t> host(data_len);
  std::vector<uint8_t> host_meta(meta_len);

  // Host layout <-> (data, meta). Host metadata of a block is its full
  // metadata when hm == ms; nothing when stripped.
  auto unpack = [&] {
    for (uint32_t i = 0; i < nlb; ++i) {
      const uint8_t *src = host.data() + i * host_block;
      std::memcpy(data.data() + size_t{i} * ds, src, ds);
      // When the host sends no metadata, meta keeps its zeros, and on a stripped Write PiInsert
      // fills it in later.
      if (hm != 0) {
        const uint8_t *m = ext ? src + ds : host_meta.data() + size_t{i} * hm;
        std::memcpy(meta.data() + size_t{i} * ms, m, hm);
      }
    }
  };
  auto pack = [&] {
    for (uint32_t i = 0; i < nlb; ++i) {
      uint8_t *dst = host.data() + i * host_block;
      std::memcpy(dst, data.data() + size_t{i} * ds, ds);
      if (hm != 0) {
        uint8_t *m = ext ? dst + ds : host_meta.data() + size_t{i} * hm;
        std::memcpy(m, meta.data() + size_t{i} * ms, hm);
      }
    }
  };
  auto check_pi = [&]() -> uint16_t {
    // The first block that fails decides the status. With no check bits set, the stored tags are
    // not looked at.
    if (!pi || pc.prchk == 0) return 0;
    for (uint32_t i = 0; i < nlb; ++i) {
      const PiResult res = PiCheck(pf, pc, i, data.data() + size_t{i} * ds, meta.data() + size_t{i} * ms);
      if (res != PiResult::kOk) return PiStatus(res);
    }
    return 0;
  };

  if (q.Opcode == NVME_IO_READ) {
    if (!ns.Read(slba, nlb, data.data(), meta.data())) {
      r.status = GenericStatus(NVME_SC_INTERNAL_ERROR);
      return r;
    }
    // Marks and protection are checked before anything is sent, so a failing Read moves no data to
    // the host.
    if (ns.AnyUncorrectable(slba, nlb)) {
      r.status = Media(NVME_SC_UNRECOVERED_READ);
      return r;
    }
    if (uint16_t s = check_pi()) {
      r.status = s;
      return r;
    }
    pack();
    // Flipped after check_pi and only in the host's copy: the stored block stays intact and the
    // command still succeeds, so only the host can notice.
    if (cmd.corrupt_data) FlipDataByte(host.data(), nlb, host_block, ds);
    if (!ToHost(cmd, host.data(), data_len, &r)) return r;
    if (!MetadataToHost(cmd, host_meta.data(), meta_len, &r)) return r;
    // Counted in 512-byte units for the SMART page, so 8 blocks of 4096 bytes add 64. A Read
    // counts only once both transfers have succeeded.
    blocks_read_ += nlb * (ds / 512 ? ds / 512 : 1);
    ++read_commands_;
    return r;
  }

  if (!FromHost(cmd, host.data(), data_len, &r)) return r;
  if (!MetadataFromHost(cmd, host_meta.data(), meta_len, &r)) return r;
  unpack();
  // Flipped before the protection step: with PRACT the inserted tags are computed from the altered
  // data, and without it check_pi sees the altered data. Compare is left alone.
  if (cmd.corrupt_data && q.Opcode == NVME_IO_WRITE) FlipDataByte(data.data(), nlb, ds, ds);

  if (q.Opcode == NVME_IO_COMPARE) {
    std::vector<uint8_t> stored(data.size());
    std::vector<uint8_t> stored_meta(meta.size());
    if (!ns.Read(slba, nlb, stored.data(), stored_meta.data())) {
      r.status = GenericStatus(NVME_SC_INTERNAL_ERROR);
      return r;
    }
    if (ns.AnyUncorrectable(slba, nlb)) {
      r.status = Media(NVME_SC_UNRECOVERED_READ);
      return r;
    }
    bool same = stored == data;
    // Metadata is compared only if the host sent it; stripped protection bytes are not part of the
    // result.
    for (uint32_t i = 0; same && hm != 0 && i < nlb; ++i) {
      same = std::memcmp(stored_meta.data() + size_t{i} * ms, meta.data() + size_t{i} * ms, hm) == 0;
    }
    if (!same) r.status = Media(NVME_SC_COMPARE_FAILED);
    return r;
  }

  // Write.
  if (pi) {
    // With PRACT the controller makes the tags itself, so there is nothing from the host to check.
    // Otherwise the host's tags are checked before the store is touched, and a failure leaves the
    // old blocks in place.
    if (pc.pract) {
      for (uint32_t i = 0; i < nlb; ++i) PiInsert(pf, pc, i, data.data() + size_t{i} * ds, meta.data() + size_t{i} * ms);
    } else if (uint16_t s = check_pi()) {
      r.status = s;
      return r;
    }
  }
  if (!ns.Write(slba, nlb, data.data(), meta.data())) {
    r.status = Media(NVME_SC_WRITE_FAULT);
    return r;
  }
  blocks_written_ += nlb * (ds / 512 ? ds / 512 : 1);
  ++write_commands_;
  return r;
}

// Goes through Namespace::Write with zeroed buffers rather than Erase, so it also clears
// unreadable marks and can store valid tags. No data comes from the host.
Controller::Result Controller::WriteZeroes(Command &cmd, Namespace &ns) {
  Result r;
  const NVME_SQ_ENTRY &q = cmd.sqe;
  const uint64_t slba = (uint64_t{q.Cdw11} << 32) | q.Cdw10;
  const uint32_t nlb = (q.Cdw12 & 0xFFFF) + 1u;
  if (!RangeOk(ns, slba, nlb)) {
    r.status = GenericStatus(NVME_SC_LBA_OUT_OF_RANGE);
    return r;
  }
  const PiFormat pf = ns.pi_format();
  std::vector<uint8_t> data(size_t{nlb} * ns.data_bytes(), 0);
  std::vector<uint8_t> meta(size_t{nlb} * ns.metadata_bytes(), 0);
  // Without PRACT the metadata is stored as plain zeros, protection bytes included.
  if (pf.type != 0 && (q.Cdw12 & kCdw12Pract)) {
    PiCommand pc;
    pc.initial_ref = q.Cdw14;
    pc.app_tag = static_cast<uint16_t>(q.Cdw15);
    for (uint32_t i = 0; i < nlb; ++i) {
      PiInsert(pf, pc, i, data.data() + size_t{i} * pf.data_bytes, meta.data() + size_t{i} * pf.metadata_bytes);
    }
  }
  if (!ns.Write(slba, nlb, data.data(), meta.data())) r.status = Media(NVME_SC_WRITE_FAULT);
  return r;
}

// The stored data is not changed. Later Reads, Compares and Verifies of these blocks fail until
// they are written or deallocated.
Controller::Result Controller::WriteUncorrectable(Command &cmd, Namespace &ns) {
  Result r;
  const Range range = CommandRange(cmd.sqe);
  r.status = RangeStatus(ns, range);
  if (r.status == 0) ns.MarkUncorrectable(range.slba, range.nlb);
  return r;
}

// Verify reads the blocks inside the controller and moves no data: only
// the range and unreadable blocks can fail it.
Controller::Result Controller::Verify(Command &cmd, Namespace &ns) {
  Result r;
  const Range range = CommandRange(cmd.sqe);
  r.status = RangeStatus(ns, range);
  // The marks are looked up only for a valid range, so LBA Out of Range takes precedence.
  if (r.status == 0 && ns.AnyUncorrectable(range.slba, range.nlb)) r.status = Media(NVME_SC_UNRECOVERED_READ);
  return r;
}

Controller::Result Controller::DatasetManagement(Command &cmd, Namespace &ns) {
  Result r;
  // The count is zero-based, so there are 1 to 256 ranges of 16 bytes and at most 4096 bytes to
  // fetch.
  const uint32_t ranges = (cmd.sqe.Cdw10 & 0xFF) + 1u;
  std::vector<uint8_t> data(size_t{ranges} * 16);
  if (!FromHost(cmd, data.data(), data.size(), &r)) return r;
  const bool deallocate = (cmd.sqe.Cdw11 & (1u << 2)) != 0;
  std::vector<Range> list;
  // Every range is checked before the first one is erased, so one bad range fails the command with
  // no block changed.
  for (uint32_t i = 0; i < ranges; ++i) {
    Range range;
    // Unlike NLB in CDW12 this length is a plain count. Zero is allowed: such a range skips the
    // check here and the erase below. The first 4 bytes of the entry are not used.
    range.nlb = NvmeRead32(data.data(), 16 * i + 4);
    range.slba = NvmeRead64(data.data(), 16 * i + 8);
    if (range.nlb != 0 && !RangeOk(ns, range.slba, range.nlb)) {
      r.status = GenericStatus(NVME_SC_LBA_OUT_OF_RANGE);
      return r;
    }
    list.push_back(range);
  }
  // Without the deallocate bit the command only checks its ranges and succeeds. Deallocated blocks
  // also lose their metadata and unreadable marks.
  if (deallocate) {
    for (const Range &range : list) {
      if (range.nlb != 0) ns.Erase(range.slba, range.nlb);
    }
  }
  return r;
}

}  // namespace sim::nvme
