/*
 * Serves pool and page allocations from one contiguous arena, which is either mapped here or
 * supplied by the caller. free_runs_ holds the free page ranges by start address: FindRun picks
 * one, TakeRun cuts it out, and ReturnRun puts it back and joins it with its neighbours. Small
 * pool blocks are carved from shared chunks of one memory type, while larger pool blocks and page
 * allocations own whole pages. A successful allocation is entered in live_ under the address the
 * caller received. Freeing moves that record to freed_, so a later bad free can be classified and
 * logged. The memory map, the leak report and the address lookups are all computed from these
 * tables.
 */
#include "host/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/hex_text.h"
#include "sim/low_mapping.h"

namespace host {
namespace {

constexpr uint64_t kPage = EFI_PAGE_SIZE;

const char *TypeName(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiReservedMemoryType: return "EfiReservedMemoryType";
    case EfiLoaderCode: return "EfiLoaderCode";
    case EfiLoaderData: return "EfiLoaderData";
    case EfiBootServicesCode: return "EfiBootServicesCode";
    case EfiBootServicesData: return "EfiBootServicesData";
    case EfiRuntimeServicesCode: return "EfiRuntimeServicesCode";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    case EfiACPIReclaimMemory: return "EfiACPIReclaimMemory";
    case EfiACPIMemoryNVS: return "EfiACPIMemoryNVS";
    // Callers print the numeric type next to this name, so types that share "other" can still be
    // told apart.
    default: return "other";
  }
}

// Bytes a pool block of `size` bytes occupies with its guards: the block
// rounded up to whole granules, so that the next one is 8-byte aligned too.
size_t PoolFootprint(size_t size) {
  // A request of 0 bytes gives just the two guards, which still makes a block with an address of
  // its own. The sum can wrap for a huge size, so AllocatePool refuses anything larger than the
  // arena before calling this.
  return kPoolFrontGuard + (size + kPoolGranule - 1) / kPoolGranule * kPoolGranule + kPoolBackGuard;
}

// Pages [address, address + bytes) touches.
size_t PagesTouched(uint64_t address, size_t bytes) {
  // An empty range counts as one byte and so touches one page. Sixteen bytes at 0x1FF8 end at
  // 0x2007, so first is 1, last is 2 and the result is 2 pages.
  const uint64_t first = address / kPage;
  const uint64_t last = (address + (bytes == 0 ? 1 : bytes) - 1) / kPage;
  return static_cast<size_t>(last - first + 1);
}

bool GuardIntact(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != kPoolGuardFill) return false;
  return true;
}

}  // namespace

const char *MemoryFaultKindName(MemoryFaultKind kind) {
  switch (kind) {
    case MemoryFaultKind::kDoubleFree: return "double free";
    case MemoryFaultKind::kForeignFree: return "foreign free";
    case MemoryFaultKind::kWrongPageCount: return "wrong page count";
    case MemoryFaultKind::kPoolFreedAsPages: return "pool freed as pages";
    case MemoryFaultKind::kPagesFreedAsPool: return "pages freed as pool";
    case MemoryFaultKind::kPoolOverrun: return "pool guard overwritten";
  }
  return "unknown";
}

// Prints the totals by type, then by caller, then one line per allocation in the order the report
// holds them, which is allocation order when Leaks built it.
std::string LeakReport::ToString() const {
  std::string out;
  out += std::to_string(allocations.size()) + " live allocation(s)\n";
  for (const auto &[type, sum] : by_type)
    out += std::string("  type ") + TypeName(type) + " (" + std::to_string(type) + "): " + std::to_string(sum.count) +
           " allocation(s), " + std::to_string(sum.bytes) + " bytes\n";
  for (const auto &[caller, sum] : by_caller)
    out += "  caller " + sim::HexText(reinterpret_cast<uintptr_t>(caller)) + ": " + std::to_string(sum.count) +
           " allocation(s), " + std::to_string(sum.bytes) + " bytes\n";
  for (const Allocation &a : allocations)
    out += "  #" + std::to_string(a.serial) + " " + (a.kind == AllocationKind::kPool ? "pool " : "pages ") +
           sim::HexText(a.address) + " " + std::to_string(a.bytes) + " bytes " + TypeName(a.type) + " from " +
           sim::HexText(reinterpret_cast<uintptr_t>(a.caller)) + "\n";
  return out;
}

// With a null arena_base the object maps its own memory and unmaps it in the destructor. Otherwise
// the memory stays the caller's, must outlive this object, and its first kExternalArenaReserved
// bytes are never handed out.
Memory::Memory(void *arena_base, size_t arena_bytes, uint64_t bus_base) : bus_base_(bus_base) {
  if (arena_base == nullptr) {
    // The size is rounded up here because the mapping is made to fit. An external arena is rounded
    // down instead, since the bytes after its last whole page are not ours to use.
    bytes_ = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(arena_bytes));
    if (bytes_ == 0) throw std::invalid_argument("memory arena of zero bytes");
    base_ = static_cast<uint8_t *>(sim::MapBelow4GiB(bytes_));
    owns_mapping_ = true;
    usable_start_ = reinterpret_cast<uintptr_t>(base_);
  } else {
    if ((reinterpret_cast<uintptr_t>(arena_base) & EFI_PAGE_MASK) != 0)
      throw std::invalid_argument("external memory arena is not page-aligned");
    bytes_ = arena_bytes & ~static_cast<size_t>(EFI_PAGE_MASK);
    if (bytes_ <= kExternalArenaReserved) throw std::invalid_argument("external memory arena too small");
    base_ = static_cast<uint8_t *>(arena_base);
    usable_start_ = reinterpret_cast<uintptr_t>(base_) + kExternalArenaReserved;
  }
  usable_end_ = reinterpret_cast<uintptr_t>(base_) + bytes_;
  // The whole usable range starts as a single free run. From here on the runs never overlap and,
  // thanks to the joining in ReturnRun, never touch each other.
  free_runs_[usable_start_] = (usable_end_ - usable_start_) / kPage;
}

Memory::~Memory() {
  if (owns_mapping_) munmap(base_, bytes_);
}

bool Memory::ValidType(EFI_MEMORY_TYPE type) {
  // The unsigned copy matters for values from 0x80000000 up: in a signed enum they would be
  // negative and fall on the wrong side of the comparison. Values from EfiMaxMemoryType up to
  // 0x6FFFFFFF are refused.
  const uint32_t t = type;
  if (t >= EfiMaxMemoryType && t < 0x70000000u) return false;
  return type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

// Counts from the next allocation that passes its parameter checks: 1 fails that one, 3 lets two
// through and fails the third. It fires once and then stays off; 0 switches it off at once.
void Memory::FailNthAllocation(uint64_t n) { fail_countdown_ = n; }

void Memory::FailAllocationsOfSize(size_t bytes) {
  if (std::find(fail_sizes_.begin(), fail_sizes_.end(), bytes) == fail_sizes_.end()) fail_sizes_.push_back(bytes);
}

void Memory::ClearFailAllocationsOfSize(size_t bytes) {
  fail_sizes_.erase(std::remove(fail_sizes_.begin(), fail_sizes_.end(), bytes), fail_sizes_.end());
}

void Memory::ClearFaultInjection() {
  fail_countdown_ = 0;
  fail_sizes_.clear();
}

// Call this exactly once per allocation request, because each call uses up one step of the
// countdown. A size listed in fail_sizes_ keeps failing until it is cleared. When both causes hit
// the same request, it is still counted as one failure.
bool Memory::ShouldInjectFailure(size_t bytes) {
  bool fail = false;
  if (fail_countdown_ != 0 && --fail_countdown_ == 0) fail = true;
  if (std::find(fail_sizes_.begin(), fail_sizes_.end(), bytes) != fail_sizes_.end()) fail = true;
  if (fail) {
    ++counters_.injected_failures;
    ++counters_.failed_allocations;
  }
  return fail;
}

// First fit from the lowest address; highest_end is the exclusive limit for the end of the
// allocation. Nothing is reserved here, so the caller must follow up with TakeRun.
bool Memory::FindRun(size_t pages, uint64_t highest_end, uint64_t *start) const {
  const uint64_t need = EFI_PAGES_TO_SIZE(pages);
  for (const auto &[run_start, run_pages] : free_runs_) {
    if (run_pages < pages) continue;
    if (run_start + need > highest_end) return false;  // runs are sorted: later ones start higher
    *start = run_start;
    return true;
  }
  return false;
}

// Removes exactly [start, start + pages) from the free runs and returns false, changing nothing,
// unless one run contains the whole range. Since runs are kept joined, a range that spans two runs
// has a used gap in it. The start may come straight from an AllocateAddress caller, so the first
// check keeps the end from wrapping.
bool Memory::TakeRun(uint64_t start, size_t pages) {
  if (start > UINT64_MAX - EFI_PAGES_TO_SIZE(pages)) return false;
  const uint64_t end = start + EFI_PAGES_TO_SIZE(pages);
  // upper_bound gives the first run that starts after `start`, so the one before it is the only
  // run that can contain it.
  auto it = free_runs_.upper_bound(start);
  if (it == free_runs_.begin()) return false;
  --it;
  const uint64_t run_start = it->first;
  const uint64_t run_end = run_start + EFI_PAGES_TO_SIZE(it->second);
  if (start < run_start || end > run_end) return false;
  // Up to two remainders go back. Taking 3 pages at 0x12000 from a run of 10 pages at 0x10000
  // leaves 2 pages at 0x10000 and 5 pages at 0x15000.
  free_runs_.erase(it);
  if (run_start < start) free_runs_[run_start] = (start - run_start) / kPage;
  if (end < run_end) free_runs_[end] = (run_end - end) / kPage;
  // A new allocation here retires stale records of frees in the same range.
  freed_.erase(freed_.lower_bound(start), freed_.lower_bound(end));
  return true;
}

// The range must not be free already, as nothing here checks for overlap. With free runs of 2
// pages at 0x10000 and 1 page at 0x13000, returning 1 page at 0x12000 first absorbs the run after
// it, then the one before it, and leaves a single run of 4 pages at 0x10000.
void Memory::ReturnRun(uint64_t start, size_t pages) {
  uint64_t s = start;
  uint64_t n = pages;
  auto next = free_runs_.lower_bound(s);
  if (next != free_runs_.end() && next->first == s + EFI_PAGES_TO_SIZE(n)) {
    n += next->second;
    // erase returns the following run, so stepping back from `next` below still lands on the run
    // before `s`.
    next = free_runs_.erase(next);
  }
  if (next != free_runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + EFI_PAGES_TO_SIZE(prev->second) == s) {
      s = prev->first;
      n += prev->second;
      free_runs_.erase(prev);
    }
  }
  free_runs_[s] = n;
}

size_t Memory::free_pages() const {
  size_t n = 0;
  for (const auto &[start, pages] : free_runs_) n += pages;
  return n;
}

// Counts the bytes the caller asked for, without pool guards or rounding. NoteFreed must later get
// the same Allocation exactly once, or the live totals drift.
void Memory::NoteAllocated(const Allocation &a) {
  ++counters_.allocations;
  ++(a.kind == AllocationKind::kPool ? counters_.pool_allocations : counters_.page_allocations);
  counters_.bytes_allocated += a.bytes;
  counters_.live_bytes += a.bytes;
  ++counters_.live_allocations;
  counters_.peak_live_bytes = std::max(counters_.peak_live_bytes, counters_.live_bytes);
}

void Memory::NoteFreed(const Allocation &a) {
  ++counters_.frees;
  counters_.bytes_freed += a.bytes;
  counters_.live_bytes -= a.bytes;
  --counters_.live_allocations;
}

void Memory::Record(MemoryFaultKind kind, uint64_t address, size_t pages, const void *caller, std::string what) {
  faults_.push_back(MemoryFault{kind, address, pages, caller, std::move(what)});
}

// On failure *out is left as it was. A size of 0 is valid and yields a distinct address that must
// be freed like any other.
EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **out, const void *caller) {
  if (out == nullptr || !ValidType(type)) {
    ++counters_.failed_allocations;
    return EFI_INVALID_PARAMETER;
  }
  if (ShouldInjectFailure(size)) return EFI_OUT_OF_RESOURCES;
  if (size > bytes_) {
    ++counters_.failed_allocations;
    return EFI_OUT_OF_RESOURCES;
  }
  Run r;
  r.run_bytes = PoolFootprint(size);
  r.chunked = r.run_bytes <= kPoolLargestChunked;
  uint64_t start = 0;
  if (r.chunked) {
    start = pool_chunks_.Take(type, r.run_bytes);
    // A new chunk: of the usual size, or as small as the block needs when
    // the arena has no such run left.
    uint64_t chunk = 0;
    // The second, smaller size is tried only if the first produced no block. The new chunk is
    // registered with pool_chunks_ first and the block is then taken from it in the usual way, so
    // the rest of the chunk can serve later requests of the same type.
    for (size_t pages : {kPoolChunkPages, EFI_SIZE_TO_PAGES(r.run_bytes)}) {
      if (start != 0 || !FindRun(pages, UINT64_MAX, &chunk) || !TakeRun(chunk, pages)) continue;
      pool_chunks_.AddChunk(chunk, pages, type);
      if (type == EfiLoaderCode) SetExecutable(chunk, pages, true);
      start = pool_chunks_.Take(type, r.run_bytes);
    }
    // A block reused here retires stale records of frees inside it.
    if (start != 0) freed_.erase(freed_.lower_bound(start), freed_.lower_bound(start + r.run_bytes));
  } else {
    const size_t pages = EFI_SIZE_TO_PAGES(r.run_bytes);
    if (!FindRun(pages, UINT64_MAX, &start) || !TakeRun(start, pages)) start = 0;
    if (start != 0 && type == EfiLoaderCode) SetExecutable(start, pages, true);
    // The block owns its pages to the end, so the space after the data up to the page boundary
    // becomes back guard as well. FreePool derives the length of the back guard from this value.
    r.run_bytes = EFI_PAGES_TO_SIZE(pages);
  }
  if (start == 0) {
    ++counters_.failed_allocations;
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *run = reinterpret_cast<uint8_t *>(start);
  // The guard fill covers the whole run before the data area is overwritten. The bytes added by
  // rounding therefore hold the guard value too, and a write just one byte past `size` shows up
  // when the block is freed.
  std::memset(run, kPoolGuardFill, r.run_bytes);
  std::memset(run + kPoolFrontGuard, kFreshAllocationFill, size);
  r.run_start = start;
  const uint64_t address = start + kPoolFrontGuard;
  r.info = Allocation{address, size, PagesTouched(address, size), type, AllocationKind::kPool, caller,
                      next_serial_++};
  // The key is the address the caller holds, not run_start, because that is what FreePool will
  // look up.
  live_[r.info.address] = r;
  NoteAllocated(r.info);
  *out = reinterpret_cast<VOID *>(r.info.address);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *inout, const void *caller) {
  if (inout == nullptr || how >= MaxAllocateType || !ValidType(type) || pages == 0 ||
      (how == AllocateAddress && (*inout & EFI_PAGE_MASK) != 0)) {
    ++counters_.failed_allocations;
    return EFI_INVALID_PARAMETER;
  }
  // Bounding the count by the arena keeps EFI_PAGES_TO_SIZE from overflowing. An oversized request
  // is still passed to the fault injection, as SIZE_MAX, so it takes its turn in the countdown
  // like any other request.
  const bool too_many = pages > bytes_ / kPage;
  if (ShouldInjectFailure(too_many ? SIZE_MAX : EFI_PAGES_TO_SIZE(pages)))
    return how == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  uint64_t start = 0;
  bool found = false;
  if (!too_many) {
    switch (how) {
      case AllocateAnyPages: found = FindRun(pages, UINT64_MAX, &start); break;
      case AllocateMaxAddress:
        // The last byte of the allocation may lie at *inout at most.
        found = *inout != UINT64_MAX ? FindRun(pages, *inout + 1, &start) : FindRun(pages, UINT64_MAX, &start);
        break;
      // AllocateAddress does no search: TakeRun below decides whether the requested range is free.
      // An address outside the arena or in its reserved part lies in no free run and ends as
      // EFI_NOT_FOUND.
      default: start = *inout; found = true; break;
    }
  }
  if (!found || !TakeRun(start, pages)) {
    ++counters_.failed_allocations;
    return how == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  std::memset(reinterpret_cast<void *>(start), kFreshAllocationFill, EFI_PAGES_TO_SIZE(pages));
  if (type == EfiLoaderCode) SetExecutable(start, pages, true);
  Run r;
  r.run_start = start;
  r.info = Allocation{start, EFI_PAGES_TO_SIZE(pages), pages, type, AllocationKind::kPages, caller, next_serial_++};
  live_[start] = r;
  NoteAllocated(r.info);
  *inout = start;
  return EFI_SUCCESS;
}

// Reached only when no live allocation starts at the address. The record in freed_ is looked up
// first, but it exists only until its memory is handed out again; after that, the same stale
// pointer is reported as foreign. A null pointer ends up as never allocated.
EFI_STATUS Memory::RefuseFree(uint64_t address, size_t pages, const void *caller, bool as_pages) {
  const char *service = as_pages ? "FreePages" : "FreePool";
  if (freed_.count(address) != 0) {
    Record(MemoryFaultKind::kDoubleFree, address, pages, caller,
           std::string(service) + " of " + sim::HexText(address) + ", already freed");
  } else if (const Allocation *a = FindAllocation(reinterpret_cast<const void *>(address))) {
    Record(MemoryFaultKind::kForeignFree, address, pages, caller,
           std::string(service) + " of " + sim::HexText(address) + ", inside the allocation at " + sim::HexText(a->address));
  } else {
    Record(MemoryFaultKind::kForeignFree, address, pages, caller,
           std::string(service) + " of " + sim::HexText(address) + ", never allocated");
  }
  return EFI_INVALID_PARAMETER;
}

// A wrong address or kind is recorded and refused, and the allocation stays live. Damaged guards
// are recorded as well, but the block is still freed and the call succeeds.
EFI_STATUS Memory::FreePool(VOID *buffer, const void *caller) {
  const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
  auto it = live_.find(address);
  if (it == live_.end()) return RefuseFree(address, 0, caller, false);
  const Run &r = it->second;
  if (r.info.kind != AllocationKind::kPool) {
    Record(MemoryFaultKind::kPagesFreedAsPool, address, 0, caller,
           "FreePool of the page allocation at " + sim::HexText(address));
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *run = reinterpret_cast<const uint8_t *>(r.run_start);
  const size_t run_bytes = r.run_bytes;
  const size_t back = run_bytes - kPoolFrontGuard - r.info.bytes;
  if (!GuardIntact(run, kPoolFrontGuard) || !GuardIntact(run + kPoolFrontGuard + r.info.bytes, back))
    Record(MemoryFaultKind::kPoolOverrun, address, 0, caller,
           "guard bytes around the " + std::to_string(r.info.bytes) + "-byte pool block at " + sim::HexText(address) +
               " were overwritten");
  // `r` refers into live_, so everything needed later is copied before the erase.
  const Allocation info = r.info;
  const uint64_t run_start = r.run_start;
  const bool chunked = r.chunked;
  live_.erase(it);
  std::memset(reinterpret_cast<void *>(run_start), kFreedMemoryPoison, run_bytes);
  if (!chunked) {
    if (info.type == EfiLoaderCode) SetExecutable(run_start, run_bytes / kPage, false);
    ReturnRun(run_start, run_bytes / kPage);
  } else {
    size_t chunk_pages = 0;
    // A nonzero result is a chunk to hand back to the arena whole. Otherwise the block stays with
    // pool_chunks_ for reuse and the free runs do not change.
    if (const uint64_t chunk = pool_chunks_.Give(run_start, run_bytes, &chunk_pages)) {
      if (info.type == EfiLoaderCode) SetExecutable(chunk, chunk_pages, false);
      ReturnRun(chunk, chunk_pages);
    }
  }
  freed_[address] = info;
  NoteFreed(info);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS address, UINTN pages, const void *caller) {
  auto it = live_.find(address);
  if (it == live_.end()) return RefuseFree(address, pages, caller, true);
  const Run &r = it->second;
  if (r.info.kind != AllocationKind::kPages) {
    Record(MemoryFaultKind::kPoolFreedAsPages, address, pages, caller,
           "FreePages of the pool block at " + sim::HexText(address));
    return EFI_INVALID_PARAMETER;
  }
  // Only the whole allocation can be freed. Freeing 2 pages of a 4-page allocation is recorded and
  // refused, and all 4 stay live.
  if (r.info.pages != pages) {
    Record(MemoryFaultKind::kWrongPageCount, address, pages, caller,
           "FreePages of " + std::to_string(pages) + " page(s) at " + sim::HexText(address) + ", allocated with " +
               std::to_string(r.info.pages));
    return EFI_INVALID_PARAMETER;
  }
  const Allocation info = r.info;
  live_.erase(it);
  if (info.type == EfiLoaderCode) SetExecutable(address, pages, false);
  std::memset(reinterpret_cast<void *>(address), kFreedMemoryPoison, EFI_PAGES_TO_SIZE(pages));
  ReturnRun(address, pages);
  freed_[address] = info;
  NoteFreed(info);
  return EFI_SUCCESS;
}

// ---- Loader code and the memory map ----------------------------------------

void Memory::SetExecutable(uint64_t start, size_t pages, bool executable) {
  // Boot loaders run code from EfiLoaderCode pages (their own modules);
  // every other page stays non-executable. Freed loader code is made
  // writable again (an image may have protected parts of it) and loses its
  // execute right before it is poisoned.
  const int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
  if (mprotect(reinterpret_cast<void *>(start), EFI_PAGES_TO_SIZE(pages), prot) != 0)
    throw std::runtime_error("cannot change the protection of loader code pages");
}

// Builds the map afresh from the current tables, sorted by address, so a copy taken earlier goes
// stale with the next allocation or free.
std::vector<MemoryRegion> Memory::MemoryMap() const {
  std::vector<MemoryRegion> regions;
  const uint64_t base = reinterpret_cast<uintptr_t>(base_);
  if (usable_start_ > base) regions.push_back({base, (usable_start_ - base) / kPage, EfiReservedMemoryType});
  for (const auto &[start, pages] : free_runs_) regions.push_back({start, pages, EfiConventionalMemory});
  // Pages of their own (page allocations and large pool blocks), and the
  // shared pool chunks as a whole, each of one type.
  for (const auto &[address, r] : live_) {
    // Blocks in shared chunks are left out because the chunk extents added below already cover
    // them; listing both would describe the same memory twice.
    if (r.chunked) continue;
    const uint64_t pages = r.info.kind == AllocationKind::kPages ? r.info.pages : r.run_bytes / kPage;
    regions.push_back({r.run_start, pages, r.info.type});
  }
  for (const PoolChunks::Extent &c : pool_chunks_.Extents()) regions.push_back({c.start, c.pages, c.type});
  std::sort(regions.begin(), regions.end(),
            [](const MemoryRegion &a, const MemoryRegion &b) { return a.start < b.start; });
  // Neighbours of one type are one descriptor, as in a firmware's map.
  std::vector<MemoryRegion> merged;
  for (const MemoryRegion &r : regions) {
    // Only regions that touch are joined. With one type, 4 pages at 0x100000 and 2 pages at
    // 0x104000 become 6 pages at 0x100000, while a gap between them keeps two entries.
    if (!merged.empty() && merged.back().type == r.type &&
        merged.back().start + EFI_PAGES_TO_SIZE(merged.back().pages) == r.start) {
      merged.back().pages += r.pages;
      continue;
    }
    merged.push_back(r);
  }
  return merged;
}

void Memory::CopyMem(void *destination, const void *source, size_t length) {
  // The length check lets a zero-length call pass null pointers, and memmove allows the two ranges
  // to overlap.
  if (length != 0) std::memmove(destination, source, length);
}

void Memory::SetMem(void *buffer, size_t length, uint8_t value) {
  if (length != 0) std::memset(buffer, value, length);
}

std::vector<Allocation> Memory::LiveAllocations() const {
  std::vector<Allocation> out;
  out.reserve(live_.size());
  for (const auto &[address, r] : live_) out.push_back(r.info);
  // live_ is ordered by address; sorting by serial gives the order in which the allocations were
  // made.
  std::sort(out.begin(), out.end(), [](const Allocation &a, const Allocation &b) { return a.serial < b.serial; });
  return out;
}

// An empty `types` selects every live allocation.
LeakReport Memory::Leaks(const std::vector<EFI_MEMORY_TYPE> &types) const {
  LeakReport report;
  for (const Allocation &a : LiveAllocations()) {
    if (!types.empty() && std::find(types.begin(), types.end(), a.type) == types.end()) continue;
    report.allocations.push_back(a);
    auto &t = report.by_type[a.type];
    ++t.count;
    t.bytes += a.bytes;
    auto &c = report.by_caller[a.caller];
    ++c.count;
    c.bytes += a.bytes;
  }
  return report;
}

// Finds the live allocation that holds all of [p, p + n), or null. Pool guards are outside the
// range, so a pointer into a guard is not found.
const Allocation *Memory::FindAllocation(const void *p, size_t n) const {
  const uint64_t address = reinterpret_cast<uintptr_t>(p);
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return nullptr;
  --it;
  const Allocation &a = it->second.info;
  // A zero-byte block counts as one byte so that its own address is found. Comparing n with the
  // room left, rather than adding it to the address, avoids overflow for a huge n.
  const uint64_t end = a.address + std::max<uint64_t>(a.bytes, 1);
  if (address < a.address || address >= end || n > end - address) return nullptr;
  return &a;
}

bool Memory::Contains(const void *p, size_t n) const {
  const uint64_t address = reinterpret_cast<uintptr_t>(p);
  const uint64_t base = reinterpret_cast<uintptr_t>(base_);
  // The reserved start of an external arena counts as inside. The address just past the end is
  // accepted only with n equal to 0.
  return address >= base && address - base <= bytes_ && n <= bytes_ - (address - base);
}

uint64_t Memory::BusAddressOf(const void *p) const {
  // This is a plain offset with no range check, so the pointer must lie in the arena. With a bus
  // base of 0x80000000, a pointer 0x1234 bytes into the arena gives 0x80001234; HostAddressOfBus
  // reverses this and returns null outside the arena.
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base_) + bus_base_;
}

void *Memory::HostAddressOfBus(uint64_t bus_address) const {
  if (bus_address < bus_base_ || bus_address - bus_base_ >= bytes_) return nullptr;
  return base_ + (bus_address - bus_base_);
}

}  // namespace host
