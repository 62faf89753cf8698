/*
 * Turns PRP1 and PRP2 into an ordered list of bus ranges and copies data across such a list.
 * WalkPrps tries three layouts by length: everything within PRP1's page, one more page at PRP2, or
 * a list at PRP2 that it reads through the DMA port. A layout violation or an unreadable list is
 * recorded with the checker and ends the walk.
 */
#include "sim/nvme/prp.h"

#include "nvme/status_codes.h"
#include "sim/hex_text.h"

namespace sim::nvme {
namespace {

// Returns a fresh walk, so segments gathered before the violation are discarded and ok keeps its
// default of false.
PrpWalk Fail(const PrpContext &c, Rule rule, uint8_t sc, const std::string &what) {
  c.checker->Record(rule, c.command + ": " + what, c.now_ns);
  PrpWalk w;
  w.status_code = sc;
  return w;
}

void Add(PrpWalk &w, uint64_t address, uint64_t bytes) {
  if (!w.segments.empty()) {
    DmaSegment &last = w.segments.back();
    // Ranges that touch on the bus become one segment: 4096 bytes at 0x1000 followed by 4096 at
    // 0x2000 give 8192 at 0x1000. Comparing with the last segment only keeps the data order.
    if (last.bus_address + last.bytes == address) {
      last.bytes += bytes;
      return;
    }
  }
  w.segments.push_back(DmaSegment{address, bytes});
}

}  // namespace

PrpWalk WalkPrps(const PrpContext &c, uint64_t prp1, uint64_t prp2, uint64_t length) {
  PrpWalk w;
  // With nothing to transfer, the pointers are not examined, so even misaligned values succeed.
  if (length == 0) {
    w.ok = true;
    return w;
  }
  const uint64_t page = c.page_bytes;
  if (prp1 & 3u) {
    return Fail(c, Rule::kPrp1Alignment, NVME_SC_INVALID_PRP_OFFSET, "PRP1 " + HexText(prp1) + " is not dword-aligned");
  }
  // PRP1 may start inside a page and covers only the rest of it: with 4096-byte pages, 0x1200
  // leaves 3584 bytes. The mask arithmetic needs a power-of-two page size.
  const uint64_t first = page - (prp1 & (page - 1));
  if (length <= first) {
    Add(w, prp1, length);
    w.ok = true;
    return w;
  }
  Add(w, prp1, first);
  uint64_t rest = length - first;
  if (rest <= page) {
    if (prp2 & (page - 1)) {
      return Fail(c, Rule::kPrp2Alignment, NVME_SC_INVALID_PRP_OFFSET,
                  "PRP2 " + HexText(prp2) + " is a data pointer but not page-aligned");
    }
    Add(w, prp2, rest);
    w.ok = true;
    return w;
  }
  // PRP2 points to a list; the list may start inside its page and chains
  // through the last entry of each page while more entries are needed.
  if (prp2 & 7u) {
    return Fail(c, Rule::kPrpListAlignment, NVME_SC_INVALID_PRP_OFFSET,
                "PRP list pointer " + HexText(prp2) + " is not qword-aligned");
  }
  uint64_t list = prp2;
  while (rest > 0) {
    const uint64_t slots = (page - (list & (page - 1))) / 8;
    const uint64_t needed = (rest + page - 1) / page;
    // All slots of this page hold data entries when they are enough;
    // otherwise the last slot points to the next list page.
    const bool chain = needed > slots;
    // A list starting at page offset 0xFF0 has 2 slots. If 3 pages remain, it supplies 1 data
    // entry and 1 chain pointer. A list that starts in the last slot may supply no data entry,
    // only the chain pointer.
    const uint64_t data_entries = chain ? slots - 1 : needed;
    const uint64_t read_entries = chain ? slots : needed;
    std::vector<uint64_t> entries(read_entries);
    if (!c.dma->Read(list, entries.data(), read_entries * 8)) {
      return Fail(c, Rule::kPrpListFault, NVME_SC_DATA_TRANSFER_ERROR,
                  "PRP list at " + HexText(list) + " (" + std::to_string(read_entries) + " entries) is not readable");
    }
    for (uint64_t i = 0; i < data_entries; ++i) {
      if (entries[i] & (page - 1)) {
        return Fail(c, Rule::kPrpListEntryAlignment, NVME_SC_INVALID_PRP_OFFSET,
                    "PRP list entry " + std::to_string(i) + " at " + HexText(list + 8 * i) + " is " + HexText(entries[i]) +
                        ", not page-aligned");
      }
      // Only the final entry can cover less than a page.
      const uint64_t bytes = rest < page ? rest : page;
      Add(w, entries[i], bytes);
      rest -= bytes;
    }
    if (chain) {
      const uint64_t next = entries[slots - 1];
      // Unlike the first list pointer, a chain pointer must be page-aligned, so every later list
      // page offers its full number of slots.
      if (next & (page - 1)) {
        return Fail(c, Rule::kPrpListEntryAlignment, NVME_SC_INVALID_PRP_OFFSET,
                    "PRP list chain pointer " + HexText(next) + " is not page-aligned");
      }
      list = next;
    }
  }
  w.ok = true;
  return w;
}

// Stops at the first failed write; earlier segments have then already been written to the host.
bool CopyToHost(DmaPort &dma, const std::vector<DmaSegment> &segments, const uint8_t *src) {
  for (const DmaSegment &s : segments) {
    if (!dma.Write(s.bus_address, src, s.bytes)) return false;
    src += s.bytes;
  }
  return true;
}

// On failure, dst may already hold the data of the segments before the failed one.
bool CopyFromHost(DmaPort &dma, const std::vector<DmaSegment> &segments, uint8_t *dst) {
  for (const DmaSegment &s : segments) {
    if (!dma.Read(s.bus_address, dst, s.bytes)) return false;
    dst += s.bytes;
  }
  return true;
}

}  // namespace sim::nvme
