/*
 * Gives host buffers device-visible addresses and checks device accesses against the mappings
 * behind them. Map files a Mapping in live_ under its first bus byte and in token_to_bus_ under
 * its id; Unmap finds it through that id, copies device data back where needed and leaves a
 * Retired record. Read and Write both go through Access, which moves bytes only after its last
 * check passes and otherwise adds a fault to faults_. No lock guards this state, so calls must not
 * overlap.
 */
#include "sim/iommu.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace sim {
namespace {

// Ended mappings remembered for describing late accesses; the oldest are
// forgotten beyond this (their addresses still fault, as kUnmapped).
constexpr size_t kRetiredKept = 8192;

const char *OperationName(DmaOperation op) {
  switch (op) {
    case DmaOperation::kBusMasterRead: return "BusMasterRead";
    case DmaOperation::kBusMasterWrite: return "BusMasterWrite";
    case DmaOperation::kCommonBuffer: return "CommonBuffer";
  }
  return "?";
}

// Text beyond 319 characters is cut off, since vsnprintf keeps the last byte for the terminator.
// The attribute lets the compiler check arguments against the format.
__attribute__((format(printf, 1, 2))) std::string Format(const char *fmt, ...) {
  char text[320];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Rounds up over the offset as well as the length: 0x200 bytes at offset 0xF00 cross a page
// boundary, and (0xF00 + 0x200 + 0xFFF) / 0x1000 gives 2 pages, not 1.
uint64_t PagesFor(uint64_t offset_in_page, size_t bytes) {
  return (offset_in_page + bytes + kIovaPageSize - 1) / kIovaPageSize;
}

}  // namespace

// The base is rounded down to a page so that adding a buffer's in-page offset keeps that offset.
// next_bus_ reads iova_base_, which works because iova_base_ is declared first.
Iommu::Iommu(uint64_t iova_base, bool revoke_pages_on_unmap)
    : iova_base_(iova_base & ~uint64_t{kIovaPageSize - 1}),
      revoke_pages_(revoke_pages_on_unmap),
      next_bus_(iova_base_) {}

Iommu::~Iommu() = default;

uint64_t Iommu::TakeLowRange(uint64_t pages) {
  const uint64_t need = (pages + 1) * kIovaPageSize;  // with its guard page
  // A request larger than the whole 2 GiB range could never fit, however often the search wrapped.
  // Zero can mean failure because the range starts at kLowIovaBase.
  if (need > kLowIovaEnd - kLowIovaBase) return 0;
  // Addresses are handed out upwards and wrap once at the top; a range that
  // a live mapping still covers is skipped.
  bool wrapped = false;
  for (;;) {
    if (next_low_bus_ + need > kLowIovaEnd) {
      if (wrapped) return 0;
      wrapped = true;
      next_low_bus_ = kLowIovaBase;
    }
    const uint64_t start = next_low_bus_;
    // Only two neighbours can collide with the candidate: the last mapping that starts below it,
    // whose pages or guard may reach into it, and the first that starts at or after it. On a
    // collision the search resumes just past that mapping's guard page.
    auto it = live_.lower_bound(start);
    if (it != live_.begin()) {
      auto prev = std::prev(it);
      const Mapping &p = *prev->second;
      const uint64_t prev_end =
          (p.bus & ~uint64_t{kIovaPageSize - 1}) + (PagesFor(p.bus & (kIovaPageSize - 1), p.bytes) + 1) * kIovaPageSize;
      if (prev_end > start) {
        next_low_bus_ = prev_end;
        continue;
      }
    }
    if (it != live_.end() && it->first < start + need) {
      const Mapping &n = *it->second;
      next_low_bus_ =
          (n.bus & ~uint64_t{kIovaPageSize - 1}) + (PagesFor(n.bus & (kIovaPageSize - 1), n.bytes) + 1) * kIovaPageSize;
      continue;
    }
    next_low_bus_ = start + need;
    return start;
  }
}

EFI_STATUS Iommu::Map(DmaOperation op, void *host, size_t bytes, uint64_t *bus_address, void **token,
                      bool dual_address_cycle) {
  if (host == nullptr || bytes == 0 || bus_address == nullptr || token == nullptr) return EFI_INVALID_PARAMETER;
  if (op != DmaOperation::kBusMasterRead && op != DmaOperation::kBusMasterWrite &&
      op != DmaOperation::kCommonBuffer)
    return EFI_INVALID_PARAMETER;
  // The bus address keeps the buffer's offset within its page, so a buffer at 0x7F00 with range
  // 0x80000000 is mapped at 0x80000F00.
  const uint64_t in_page = reinterpret_cast<uintptr_t>(host) & (kIovaPageSize - 1);
  const uint64_t pages = PagesFor(in_page, bytes);
  uint64_t range = next_bus_;
  if (!dual_address_cycle) {
    range = TakeLowRange(pages);
    if (range == 0) return EFI_OUT_OF_RESOURCES;
  }
  auto m = std::make_unique<Mapping>();
  m->id = next_id_++;
  m->op = op;
  m->bus = range + in_page;
  m->bytes = bytes;
  m->host = static_cast<uint8_t *>(host);
  // The copy is filled for BusMasterWrite too. Unmap copies all of it back, so bytes the device
  // never wrote must already hold the host's data.
  if (op != DmaOperation::kCommonBuffer) {
    m->bounce.reset(new uint8_t[bytes]);
    std::memcpy(m->bounce.get(), host, bytes);
  }
  // The low range was already advanced by TakeLowRange, so only the high cursor moves here. A
  // 2-page mapping moves it by 0x3000.
  if (dual_address_cycle) next_bus_ += (pages + 1) * kIovaPageSize;  // one guard page after every mapping
  if (!revoked_pages_.empty()) {
    const uint64_t first_page = reinterpret_cast<uintptr_t>(host) / kIovaPageSize;
    // Erases the half-open page range [first_page, first_page + pages), which restores access for
    // older live mappings of those pages as well.
    revoked_pages_.erase(revoked_pages_.lower_bound(first_page), revoked_pages_.lower_bound(first_page + pages));
  }
  *bus_address = m->bus;
  *token = reinterpret_cast<void *>(static_cast<uintptr_t>(m->id));
  token_to_bus_[m->id] = m->bus;
  live_[m->bus] = std::move(m);
  return EFI_SUCCESS;
}

EFI_STATUS Iommu::Unmap(void *token) {
  const uint64_t id = reinterpret_cast<uintptr_t>(token);
  auto t = token_to_bus_.find(id);
  // Ids start at 1, so a null token never names a mapping. A second Unmap of the same token also
  // ends here, because the first one removed its id.
  if (token == nullptr || t == token_to_bus_.end()) {
    RecordFault(DmaFaultKind::kUnknownUnmap, 0, 0, false,
                Format("Unmap of mapping token 0x%" PRIx64 " that is not a live mapping", id));
    return EFI_INVALID_PARAMETER;
  }
  auto it = live_.find(t->second);
  // m refers to the object owned by the live_ entry, so the copy back, the revocation and the
  // Retired record must all come before live_.erase.
  Mapping &m = *it->second;
  if (m.op == DmaOperation::kBusMasterWrite) std::memcpy(m.host, m.bounce.get(), m.bytes);
  if (revoke_pages_) {
    // The pages this mapping covered that another live mapping covers too.
    const uint64_t first = reinterpret_cast<uintptr_t>(m.host) / kIovaPageSize;
    const uint64_t end = first + PagesFor(reinterpret_cast<uintptr_t>(m.host) & (kIovaPageSize - 1), m.bytes);
    for (const auto &[bus, other] : live_) {
      if (other.get() == &m) continue;
      const uint64_t other_first = reinterpret_cast<uintptr_t>(other->host) / kIovaPageSize;
      const uint64_t other_end =
          other_first + PagesFor(reinterpret_cast<uintptr_t>(other->host) & (kIovaPageSize - 1), other->bytes);
      // The overlap of two page ranges runs from the larger start to the smaller end and is empty
      // when they are disjoint. Pages 4 to 6 against pages 6 to 8 revoke only page 6.
      for (uint64_t page = std::max(first, other_first); page < std::min(end, other_end); ++page)
        revoked_pages_[page] = m.id;
    }
  }
  retired_[m.bus] = Retired{m.bus, m.bytes, m.id};
  if (retired_.size() > kRetiredKept) retired_.erase(retired_.begin());
  live_.erase(it);
  token_to_bus_.erase(t);
  return EFI_SUCCESS;
}

// Stepping back from upper_bound gives the mapping with the highest start at or below the address.
// An address in the guard page is still found, which lets Access report an overrun of that mapping
// instead of an unmapped address.
Iommu::Mapping *Iommu::FindLive(uint64_t bus_address) const {
  auto it = live_.upper_bound(bus_address);
  if (it == live_.begin()) return nullptr;
  --it;
  Mapping *m = it->second.get();
  // The window of a mapping: from the start of its first page to the end of
  // its guard page; an address in it is "near" this mapping.
  const uint64_t window_start = m->bus & ~uint64_t{kIovaPageSize - 1};
  const uint64_t window_end = window_start + (PagesFor(m->bus - window_start, m->bytes) + 1) * kIovaPageSize;
  return bus_address >= window_start && bus_address < window_end ? m : nullptr;
}

// The order of the checks decides which fault is recorded, and each failure records one and
// returns false. Live mappings are consulted before retired ones, so a low address that was handed
// out again is judged by its current mapping.
bool Iommu::Access(uint64_t bus_address, uint8_t *data, size_t size, bool device_write) {
  const char *verb = device_write ? "write" : "read";
  if (size == 0) return true;
  // Without this check the sum could wrap past zero. An access whose end is exactly 2^64 is
  // refused too, as the sum is then 0.
  if (bus_address + size < bus_address) {
    RecordFault(DmaFaultKind::kUnmapped, bus_address, size, device_write,
                Format("device %s of %zu bytes at 0x%" PRIx64 " wraps the address space", verb, size, bus_address));
    return false;
  }
  Mapping *m = FindLive(bus_address);
  if (m == nullptr || bus_address < m->bus) {
    // Was it inside a mapping that has ended?
    auto r = retired_.upper_bound(bus_address);
    if (r != retired_.begin()) {
      --r;
      if (bus_address >= r->second.bus && bus_address < r->second.bus + r->second.bytes) {
        RecordFault(DmaFaultKind::kAfterUnmap, bus_address, size, device_write,
                    Format("device %s of %zu bytes at 0x%" PRIx64 " into mapping #%" PRIu64
                           " after its Unmap (it covered %zu bytes)",
                           verb, size, bus_address, r->second.id, r->second.bytes));
        return false;
      }
    }
    RecordFault(DmaFaultKind::kUnmapped, bus_address, size, device_write,
                Format("device %s of %zu bytes at 0x%" PRIx64 ": no mapping covers this address", verb, size,
                       bus_address));
    return false;
  }
  const uint64_t offset = bus_address - m->bus;
  // Comparing with the bytes left avoids adding offset and size. For a 512-byte mapping, 8 bytes
  // at offset 508 fail because only 4 remain.
  if (offset >= m->bytes || size > m->bytes - offset) {
    RecordFault(DmaFaultKind::kPastLength, bus_address, size, device_write,
                Format("device %s of %zu bytes at offset %" PRIu64 " of mapping #%" PRIu64
                       " runs past its %zu mapped bytes",
                       verb, size, offset, m->id, m->bytes));
    return false;
  }
  // A BusMasterRead mapping may only be read by the device and a BusMasterWrite mapping only
  // written; a common buffer allows both.
  const bool allowed = device_write ? m->op != DmaOperation::kBusMasterRead : m->op != DmaOperation::kBusMasterWrite;
  if (!allowed) {
    RecordFault(DmaFaultKind::kWrongDirection, bus_address, size, device_write,
                Format("device %s of %zu bytes at 0x%" PRIx64 " in mapping #%" PRIu64 " mapped as %s", verb, size,
                       bus_address, m->id, OperationName(m->op)));
    return false;
  }
  if (!revoked_pages_.empty() && !PagesGranted(*m, offset, size, bus_address, device_write)) return false;
  uint8_t *mem = m->device_view() + offset;
  if (device_write)
    std::memcpy(mem, data, size);
  else
    std::memcpy(data, mem, size);
  return true;
}

// Works on host page numbers even when the mapping bounces, because revocation is kept per host
// page. size must not be zero, which Access ensures, or the last page would be computed from the
// byte before the range.
bool Iommu::PagesGranted(const Mapping &m, uint64_t offset, size_t size, uint64_t bus_address, bool device_write) {
  const uint64_t first = (reinterpret_cast<uintptr_t>(m.host) + offset) / kIovaPageSize;
  const uint64_t last = (reinterpret_cast<uintptr_t>(m.host) + offset + size - 1) / kIovaPageSize;
  // One lookup covers the whole range: the first revoked page at or after first matters only if it
  // is not beyond last. Only that page is named in the fault.
  auto it = revoked_pages_.lower_bound(first);
  if (it != revoked_pages_.end() && it->first <= last) {
    const uint64_t page = it->first;
    const uint64_t revoker = it->second;
    RecordFault(DmaFaultKind::kPageRevoked, bus_address, size, device_write,
                Format("device %s of %zu bytes at 0x%" PRIx64 " in mapping #%" PRIu64 ": its host page 0x%" PRIx64
                       " was revoked by the Unmap of mapping #%" PRIu64,
                       device_write ? "write" : "read", size, bus_address, m.id, page * kIovaPageSize, revoker));
    return false;
  }
  return true;
}

bool Iommu::Read(uint64_t bus_address, void *dst, size_t size) {
  return Access(bus_address, static_cast<uint8_t *>(dst), size, false);
}

bool Iommu::Write(uint64_t bus_address, const void *src, size_t size) {
  // Dropping const is harmless here, since Access only reads from data when device_write is true.
  return Access(bus_address, static_cast<uint8_t *>(const_cast<void *>(src)), size, true);
}

void Iommu::RecordFault(DmaFaultKind kind, uint64_t bus_address, size_t size, bool device_write, std::string what) {
  faults_.push_back(DmaFault{kind, bus_address, size, device_write, std::move(what)});
}

// Checks only that the address lies within the mapped bytes. Direction and revoked pages are
// ignored and no fault is recorded.
void *Iommu::HostAddressOf(uint64_t bus_address) const {
  Mapping *m = FindLive(bus_address);
  if (m == nullptr || bus_address < m->bus || bus_address - m->bus >= m->bytes) return nullptr;
  return m->device_view() + (bus_address - m->bus);
}

}  // namespace sim
