// The firmware environment's memory: one arena from which every pool and
// page allocation is taken, with strict bookkeeping. Each allocation is
// tracked with its memory type, its size and the code address of its caller;
// a double or foreign free is refused and recorded; live allocations can be
// listed as a leak report; allocations can be made to fail on purpose.
//
// Addresses handed out are host virtual addresses: the driver dereferences
// an EFI_PHYSICAL_ADDRESS directly, as firmware does with identity mapping.
// The arena lies below 4 GiB, as a PC firmware's memory does. EfiLoaderCode
// memory (pages, and the pages of its pool) is executable, all other memory
// is not.
// The arena is either mapped by this class or given by the owner (for
// example a device's view of guest memory); then its first 1 MiB is left
// unused and BusAddressOf translates host addresses to the owner's bus
// addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "efi/memory_types.h"
#include "efi/types.h"
#include "host/pool_chunks.h"

namespace host {

// Byte patterns written into memory so that a driver that reads memory it
// did not initialise, or touches memory it freed, sees unmistakable values.
inline constexpr uint8_t kFreshAllocationFill = 0xA5;  // new pool and pages
inline constexpr uint8_t kFreedMemoryPoison = 0xDF;    // after a free
inline constexpr uint8_t kPoolGuardFill = 0xFD;        // around each pool block

// Pool is packed as a firmware packs it: blocks are 8-byte aligned, and
// small ones share pages of their memory type (see PoolChunks), so a block
// may start anywhere in a page and straddle a page boundary. Each block has
// this much guard before it (its address is never page-aligned) and at
// least this much after it.
inline constexpr size_t kPoolFrontGuard = 8;
inline constexpr size_t kPoolBackGuard = 8;

// An external arena keeps its first 1 MiB unused (real platforms leave the
// legacy region alone, and a zero bus address is never handed out).
inline constexpr size_t kExternalArenaReserved = 1 << 20;

enum class AllocationKind : uint8_t { kPool, kPages };

struct Allocation {
  uint64_t address = 0;        // what the caller got (pool block or first page)
  size_t bytes = 0;            // pool: requested size; pages: pages * 4096
  size_t pages = 0;            // pages of arena the allocation occupies
  EFI_MEMORY_TYPE type = EfiReservedMemoryType;
  AllocationKind kind = AllocationKind::kPool;
  const void *caller = nullptr;  // code address given by the service thunk
  uint64_t serial = 0;         // 1 for the first allocation of this arena, ...
};

enum class MemoryFaultKind : uint8_t {
  kDoubleFree,        // the address was allocated once and is already freed
  kForeignFree,       // never handed out (or an interior or misaligned pointer)
  kWrongPageCount,    // FreePages with another count than was allocated
  kPoolFreedAsPages,  // FreePages on a pool block
  kPagesFreedAsPool,  // FreePool on a page allocation
  kPoolOverrun,       // guard bytes around a pool block were overwritten
};

const char *MemoryFaultKindName(MemoryFaultKind kind);

struct MemoryFault {
  MemoryFaultKind kind;
  uint64_t address = 0;
  size_t pages = 0;              // page count given to FreePages, else 0
  const void *caller = nullptr;  // caller of the refused free, when known
  std::string description;
};

struct MemoryCounters {
  uint64_t allocations = 0;          // successful pool and page allocations
  uint64_t pool_allocations = 0;
  uint64_t page_allocations = 0;
  uint64_t frees = 0;                // successful frees
  uint64_t failed_allocations = 0;   // refused, out of memory or injected
  uint64_t injected_failures = 0;    // of those, failed on purpose
  uint64_t bytes_allocated = 0;      // caller-visible bytes, summed over allocations
  uint64_t bytes_freed = 0;
  uint64_t live_bytes = 0;
  uint64_t peak_live_bytes = 0;
  uint64_t live_allocations = 0;
};

// Live allocations summed per memory type and per caller.
struct LeakReport {
  struct Sum {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  std::vector<Allocation> allocations;  // in allocation order
  std::map<EFI_MEMORY_TYPE, Sum> by_type;
  std::map<const void *, Sum> by_caller;
  bool empty() const { return allocations.empty(); }
  std::string ToString() const;
};

// One descriptor of the memory map: a page range of one type.
struct MemoryRegion {
  uint64_t start = 0;  // host address of the first page
  uint64_t pages = 0;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
};

class Memory {
 public:
  // arena_base null: maps an arena of arena_bytes (rounded up to pages) of its
  // own. Otherwise uses [arena_base, arena_base + arena_bytes), which must be
  // page-aligned, leaving its first kExternalArenaReserved bytes unused;
  // bus_base is the bus address of arena_base.
  explicit Memory(void *arena_base = nullptr, size_t arena_bytes = 256u << 20, uint64_t bus_base = 0);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // Boot-service semantics. `caller` is the code address of the service's
  // caller (the thunk passes its return address); it only labels the record.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **out, const void *caller = nullptr);
  EFI_STATUS FreePool(VOID *buffer, const void *caller = nullptr);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *inout,
                           const void *caller = nullptr);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS address, UINTN pages, const void *caller = nullptr);

  // Overlap-safe copy and fill, for the CopyMem and SetMem services.
  static void CopyMem(void *destination, const void *source, size_t length);
  static void SetMem(void *buffer, size_t length, uint8_t value);

  // Fault injection. FailNthAllocation(n): the n-th pool or page allocation
  // from now fails with EFI_OUT_OF_RESOURCES (1 = the very next one; 0
  // cancels). FailAllocationsOfSize(bytes): every pool allocation of that
  // many bytes, and every page allocation of that many bytes of pages, fails
  // until cleared.
  void FailNthAllocation(uint64_t n);
  void FailAllocationsOfSize(size_t bytes);
  void ClearFailAllocationsOfSize(size_t bytes);
  void ClearFaultInjection();

  // Inspection.
  const MemoryCounters &counters() const { return counters_; }
  const std::vector<MemoryFault> &faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }
  std::vector<Allocation> LiveAllocations() const;
  // Live allocations of the listed types only (all types when empty).
  LeakReport Leaks(const std::vector<EFI_MEMORY_TYPE> &types = {}) const;
  // The arena as a firmware's memory map shows it: disjoint page ranges in
  // address order, each with its type (free pages are
  // EfiConventionalMemory, the unused start of an external arena
  // EfiReservedMemoryType), neighbours of one type merged.
  std::vector<MemoryRegion> MemoryMap() const;
  // The live allocation that covers [p, p + n), or null.
  const Allocation *FindAllocation(const void *p, size_t n = 1) const;

  // Arena geometry and address translation.
  bool Contains(const void *p, size_t n) const;
  uint64_t BusAddressOf(const void *p) const;
  void *HostAddressOfBus(uint64_t bus_address) const;
  uint8_t *arena_base() const { return base_; }
  size_t arena_bytes() const { return bytes_; }
  uint64_t bus_base() const { return bus_base_; }
  size_t free_pages() const;

 private:
  struct Run {  // a live allocation's arena footprint
    Allocation info;
    uint64_t run_start = 0;  // first page of the arena run, or the block's first guard byte in a chunk
    size_t run_bytes = 0;    // bytes from run_start the allocation occupies, guards included
    bool chunked = false;    // a pool block in a shared chunk
  };

  bool ShouldInjectFailure(size_t bytes);
  bool TakeRun(uint64_t start, size_t pages);
  // First free run of `pages` pages that ends at or below highest_end.
  bool FindRun(size_t pages, uint64_t highest_end, uint64_t *start) const;
  void ReturnRun(uint64_t start, size_t pages);
  static void SetExecutable(uint64_t start, size_t pages, bool executable);
  void Record(MemoryFaultKind kind, uint64_t address, size_t pages, const void *caller, std::string what);
  void NoteAllocated(const Allocation &a);
  void NoteFreed(const Allocation &a);
  EFI_STATUS RefuseFree(uint64_t address, size_t pages, const void *caller, bool as_pages);
  static bool ValidType(EFI_MEMORY_TYPE type);

  uint8_t *base_ = nullptr;  // whole arena (own mapping or external)
  size_t bytes_ = 0;
  uint64_t bus_base_ = 0;
  bool owns_mapping_ = false;
  uint64_t usable_start_ = 0;  // host address of the first page that may be handed out
  uint64_t usable_end_ = 0;

  std::map<uint64_t, size_t> free_runs_;  // host address -> pages, coalesced
  PoolChunks pool_chunks_;
  std::map<uint64_t, Run> live_;          // caller address -> allocation
  std::map<uint64_t, Allocation> freed_;  // caller address -> last freed allocation there
  std::vector<MemoryFault> faults_;
  MemoryCounters counters_;
  uint64_t next_serial_ = 1;

  uint64_t fail_countdown_ = 0;
  std::vector<size_t> fail_sizes_;
};

}  // namespace host
