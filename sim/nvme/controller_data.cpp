// Data movement for commands: the MDTS limit, the PRP walk and the metadata
// pointer, with every refused access recorded.
#include "nvme/status_codes.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
// Built afresh for each transfer, so the walk uses the page size that CC.MPS gives at that moment.
PrpContext Controller::Prp(const Command &cmd) {
  PrpContext c;
  c.dma = dma_;
  c.checker = &checker_;
  c.now_ns = clock_.NowNs();
  c.page_bytes = PageBytes();
  c.command = cmd.label;
  return c;
}

// An MDTS of 0 means no limit. Otherwise the limit is the minimum page shifted left by MDTS: 4096
// bytes and MDTS 5 give 131072, and a transfer of exactly that length still passes.
bool Controller::CheckMdts(Command &cmd, uint64_t length, Result *r) {
  if (config_.mdts == 0) return true;
  // A page size shifted beyond 64 bits is no practical limit.
  const uint64_t page = MinPageBytes();
  // The first test must come first, since it keeps the shift count 64 - mdts in range. With a
  // 4096-byte page, MDTS 51 still yields a limit of 2^63, while MDTS 52 would overflow and counts
  // as unlimited.
  if (config_.mdts >= 64 || (page >> (64 - config_.mdts)) != 0) return true;
  const uint64_t limit = page << config_.mdts;
  if (length <= limit) return true;
  Violation(Rule::kTransferOverMdts, cmd.label + ": " + std::to_string(length) + " bytes exceed MDTS (" +
                                         std::to_string(limit) + " bytes)");
  r->status = GenericStatus(NVME_SC_INVALID_FIELD);
  return false;
}

// The length is checked before the PRP walk, and the walk before any copy. On false, r->status
// holds the error to complete with; on true, r is left untouched.
bool Controller::ToHost(Command &cmd, const uint8_t *src, uint64_t length, Result *r) {
  if (!CheckMdts(cmd, length, r)) return false;
  PrpWalk w = WalkPrps(Prp(cmd), cmd.sqe.Prp1, cmd.sqe.Prp2, length);
  if (!w.ok) {
    r->status = GenericStatus(w.status_code);
    return false;
  }
  if (length != 0 && (dma_ == nullptr || !CopyToHost(*dma_, w.segments, src))) {
    Violation(Rule::kDataTransferFault, cmd.label + ": the data buffer (PRP1 " + HexText(cmd.sqe.Prp1) + ", " +
                                            std::to_string(length) + " bytes) is not writable by the controller");
    r->status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
    return false;
  }
  // The bytes are copied because Post sends them again later, when src may no longer exist.
  if (cmd.again != nullptr && length != 0) {
    cmd.again->transfers.push_back({w.segments, true, std::vector<uint8_t>(src, src + length)});
  }
  // Counts successful transfers only. DueTime turns the sum into link time.
  cmd.data_length += length;
  return true;
}

bool Controller::FromHost(Command &cmd, uint8_t *dst, uint64_t length, Result *r) {
  if (!CheckMdts(cmd, length, r)) return false;
  PrpWalk w = WalkPrps(Prp(cmd), cmd.sqe.Prp1, cmd.sqe.Prp2, length);
  if (!w.ok) {
    r->status = GenericStatus(w.status_code);
    return false;
  }
  if (length != 0 && (dma_ == nullptr || !CopyFromHost(*dma_, w.segments, dst))) {
    Violation(Rule::kDataTransferFault, cmd.label + ": the data buffer (PRP1 " + HexText(cmd.sqe.Prp1) + ", " +
                                            std::to_string(length) + " bytes) is not readable by the controller");
    r->status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
    return false;
  }
  // Only the segments are kept: Post reads them again into a scratch buffer and discards the
  // result.
  if (cmd.again != nullptr && length != 0) cmd.again->transfers.push_back({w.segments, false, {}});
  cmd.data_length += length;
  return true;
}

// Metadata is one contiguous buffer at MPTR, so there is no PRP walk. It is neither checked
// against MDTS nor added to data_length.
bool Controller::MetadataToHost(Command &cmd, const uint8_t *src, uint64_t length, Result *r) {
  if (length == 0) return true;
  if (cmd.sqe.Mptr & 3u) {
    Violation(Rule::kMetadataPointer, cmd.label + ": MPTR " + HexText(cmd.sqe.Mptr) + " is not dword-aligned");
    r->status = GenericStatus(NVME_SC_INVALID_FIELD);
    return false;
  }
  if (dma_ == nullptr || !dma_->Write(cmd.sqe.Mptr, src, length)) {
    Violation(Rule::kDataTransferFault, cmd.label + ": the metadata buffer (MPTR " + HexText(cmd.sqe.Mptr) + ", " +
                                            std::to_string(length) + " bytes) is not writable by the controller");
    r->status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
    return false;
  }
  return true;
}

bool Controller::MetadataFromHost(Command &cmd, uint8_t *dst, uint64_t length, Result *r) {
  // Returns before MPTR is looked at, so a command without metadata may carry any value there.
  if (length == 0) return true;
  if (cmd.sqe.Mptr & 3u) {
    Violation(Rule::kMetadataPointer, cmd.label + ": MPTR " + HexText(cmd.sqe.Mptr) + " is not dword-aligned");
    r->status = GenericStatus(NVME_SC_INVALID_FIELD);
    return false;
  }
  if (dma_ == nullptr || !dma_->Read(cmd.sqe.Mptr, dst, length)) {
    Violation(Rule::kDataTransferFault, cmd.label + ": the metadata buffer (MPTR " + HexText(cmd.sqe.Mptr) + ", " +
                                            std::to_string(length) + " bytes) is not readable by the controller");
    r->status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
    return false;
  }
  return true;
}

}  // namespace sim::nvme
