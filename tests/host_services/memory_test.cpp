/*
 * Drives the pool and page allocator directly and checks the addresses, fill bytes, fault records,
 * leak reports and counters it gives back. The fixture supplies a 16 MiB arena and two helpers
 * that allocate and report a failure; tests that need another arena, or a clean record for each
 * case, build their own Memory. Faults and counters add up over the life of one Memory, so an
 * expected total often depends on the calls made earlier in the same test. Some tests read memory
 * after freeing it, which works only because the arena stays mapped.
 */
#include "host/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace host {
namespace {

// Made-up addresses that serve as tags to tell two callers apart in the leak report; the tests
// never read through them.
const void *const kCallerA = reinterpret_cast<const void *>(0x1000);
const void *const kCallerB = reinterpret_cast<const void *>(0x2000);

class MemoryTest : public ::testing::Test {
 protected:
  Memory mem{nullptr, 16 << 20};

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
  // the test goes on with a null pointer, so check the result before writing through it where that
  // matters.
  void *Pool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData, const void *caller = kCallerA) {
    void *p = nullptr;
    EXPECT_EQ(mem.AllocatePool(type, size, &p, caller), EFI_SUCCESS);
    return p;
  }
  // Returns 0 after a failed allocation, for the same reason as Pool.
  EFI_PHYSICAL_ADDRESS Pages(size_t n, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, type, n, &a, kCallerA), EFI_SUCCESS);
    return a;
  }
};

TEST_F(MemoryTest, PoolBlocksAreAlignedFilledAndDisjoint) {
  // Covers zero, sizes that do and don't need rounding to 8 bytes, and blocks of a page and more.
  const size_t sizes[] = {0, 1, 7, 8, 48, 4096, 4952, 10000};
  std::vector<std::pair<uint8_t *, size_t>> blocks;
  for (size_t s : sizes) {
    auto *p = static_cast<uint8_t *>(Pool(s));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << s;
    EXPECT_NE(reinterpret_cast<uintptr_t>(p) % EFI_PAGE_SIZE, 0u) << "pool must not look page-aligned";
    EXPECT_TRUE(mem.Contains(p, s));
    for (size_t i = 0; i < s; ++i) ASSERT_EQ(p[i], kFreshAllocationFill) << "size " << s << " byte " << i;
    // A block of size zero counts as one byte, so that it too must have an address of its own.
    blocks.emplace_back(p, std::max<size_t>(s, 1));
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      // The ranges are half-open: two blocks that merely touch are disjoint.
      const bool disjoint = blocks[i].first + blocks[i].second <= blocks[j].first ||
                            blocks[j].first + blocks[j].second <= blocks[i].first;
      EXPECT_TRUE(disjoint) << i << " overlaps " << j;
    }
  for (auto &[p, s] : blocks) EXPECT_EQ(mem.FreePool(p), EFI_SUCCESS);
  EXPECT_TRUE(mem.faults().empty());
  EXPECT_TRUE(mem.Leaks().empty());
}

// Pool is packed as a firmware packs it: small blocks of one memory type
// lie back to back (8-byte aligned) in shared pages, so some block straddles
// a page boundary; another type never shares their pages; a block larger
// than a chunk's share gets pages of its own; and the shared pages go back
// to the arena once their last block is freed.
TEST_F(MemoryTest, SmallPoolBlocksSharePagesAndStraddleThem) {
  // The baseline for the last check: freeing everything must bring the arena back to this number
  // of pages.
  const size_t free_before = mem.free_pages();
  std::vector<uint8_t *> blocks;
  bool straddles = false;
  for (int i = 0; i < 64; ++i) {
    // Sizes cycle through 500, 508, 516, 524 and 532 bytes.
    auto *p = static_cast<uint8_t *>(Pool(500 + 8 * (i % 5)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) / EFI_PAGE_SIZE;
    // Uses the smallest size for every block, so a straddle found here is real for the larger ones
    // too.
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + 500 - 1) / EFI_PAGE_SIZE;
    straddles |= first != last;
    blocks.push_back(p);
  }
  EXPECT_TRUE(straddles);
  // 64 blocks of about 500 bytes take about eight pages, not 64.
  EXPECT_LE(free_before - mem.free_pages(), 16u);
  // Consecutive small blocks sit back to back: the first rounded up to
  // whole granules, then the guards.
  EXPECT_EQ(blocks[1] - blocks[0], 504 + kPoolBackGuard + kPoolFrontGuard);

  auto *other_type = static_cast<uint8_t *>(Pool(64, EfiRuntimeServicesData));
  for (uint8_t *p : blocks) {
    // Compares the pages in which the blocks start.
    EXPECT_NE(reinterpret_cast<uintptr_t>(p) / EFI_PAGE_SIZE, reinterpret_cast<uintptr_t>(other_type) / EFI_PAGE_SIZE);
  }
  // Six pages' worth of bytes, too large for a shared chunk. Its front guard opens its first page,
  // so the block begins exactly one guard past the page boundary.
  auto *large = static_cast<uint8_t *>(Pool(3 * EFI_PAGE_SIZE * 2));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % EFI_PAGE_SIZE, kPoolFrontGuard);

  // An overrun into the rounding and the guard is still seen.
  blocks[0][500] = 0;
  // The damaged block was asked for with 500 bytes and rounded to 504, so byte 500 lies in the
  // rounding, before the guard. Its free still succeeds; the damage shows only as a fault.
  for (uint8_t *p : blocks) EXPECT_EQ(mem.FreePool(p), EFI_SUCCESS);
  ASSERT_EQ(mem.faults().size(), 1u);
  EXPECT_EQ(mem.faults()[0].kind, MemoryFaultKind::kPoolOverrun);
  EXPECT_EQ(mem.FreePool(other_type), EFI_SUCCESS);
  EXPECT_EQ(mem.FreePool(large), EFI_SUCCESS);
  // Holds only once both types have freed their last block, as shared pages aren't returned one
  // block at a time.
  EXPECT_EQ(mem.free_pages(), free_before);
  EXPECT_TRUE(mem.Leaks().empty());
}

TEST_F(MemoryTest, FreedMemoryIsPoisoned) {
  auto *p = static_cast<uint8_t *>(Pool(64));
  // Cleared first, so that the poison found later can only come from the free.
  std::memset(p, 0, 64);
  ASSERT_EQ(mem.FreePool(p), EFI_SUCCESS);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], kFreedMemoryPoison);  // the arena stays mapped

  const EFI_PHYSICAL_ADDRESS a = Pages(2);
  std::memset(reinterpret_cast<void *>(a), 0, 2 * EFI_PAGE_SIZE);
  ASSERT_EQ(mem.FreePages(a, 2), EFI_SUCCESS);
  const auto *q = reinterpret_cast<const uint8_t *>(a);
  // Samples the first and the last byte, which shows that both pages were filled.
  EXPECT_EQ(q[0], kFreedMemoryPoison);
  EXPECT_EQ(q[2 * EFI_PAGE_SIZE - 1], kFreedMemoryPoison);
}

TEST_F(MemoryTest, PagesAreAlignedAndHonourTheAllocationType) {
  const EFI_PHYSICAL_ADDRESS any = Pages(3);
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(any)[3 * EFI_PAGE_SIZE - 1], kFreshAllocationFill);

  // AllocateAddress at a free, page-aligned address gives exactly that address.
  EFI_PHYSICAL_ADDRESS at = any + 8 * EFI_PAGE_SIZE;
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  // Eight pages up is clear of the first allocation, which covers pages 0 to 2 from `any`.
  EXPECT_EQ(at, any + 8 * EFI_PAGE_SIZE);
  // The same address again is taken.
  EFI_PHYSICAL_ADDRESS again = at;
  EXPECT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &again), EFI_NOT_FOUND);
  // Overlapping the first allocation is taken too.
  EFI_PHYSICAL_ADDRESS overlap = any + EFI_PAGE_SIZE;
  EXPECT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &overlap), EFI_NOT_FOUND);

  // AllocateMaxAddress keeps the whole allocation at or below the limit.
  const uint64_t top = reinterpret_cast<uintptr_t>(mem.arena_base()) + 64 * EFI_PAGE_SIZE - 1;
  // Goes in as an inclusive limit, the last byte of the arena's 64th page, and comes back as the
  // start of the block. That is why the check below subtracts one from the block's end.
  EFI_PHYSICAL_ADDRESS max = top;
  ASSERT_EQ(mem.AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &max), EFI_SUCCESS);
  EXPECT_EQ(max % EFI_PAGE_SIZE, 0u);
  EXPECT_LE(max + 4 * EFI_PAGE_SIZE - 1, top);
  // A limit just under the arena leaves no page that could satisfy it.
  EFI_PHYSICAL_ADDRESS below_arena = reinterpret_cast<uintptr_t>(mem.arena_base()) - 1;
  EXPECT_EQ(mem.AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &below_arena), EFI_NOT_FOUND);

  for (EFI_PHYSICAL_ADDRESS a : {any, at, max}) {
    // The record supplies the page count, here 3, 1 and 4, which FreePages must be given exactly.
    const Allocation *rec = mem.FindAllocation(reinterpret_cast<void *>(a));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(mem.FreePages(a, rec->pages), EFI_SUCCESS);
  }
  EXPECT_TRUE(mem.Leaks().empty());
  EXPECT_TRUE(mem.faults().empty());
}

TEST_F(MemoryTest, BadAllocationArgumentsAreRefused) {
  // A marker value rather than null, so that a failed call that clears the pointer would be
  // noticed.
  void *p = reinterpret_cast<void *>(1);
  EFI_PHYSICAL_ADDRESS a = 0;
  EFI_PHYSICAL_ADDRESS unaligned = reinterpret_cast<uintptr_t>(mem.arena_base()) + 12;
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> call;
  } cases[] = {
      {"pool null out", [&] { return mem.AllocatePool(EfiBootServicesData, 8, nullptr); }},
      {"pool type past max", [&] { return mem.AllocatePool(EfiMaxMemoryType, 8, &p); }},
      {"pool persistent", [&] { return mem.AllocatePool(EfiPersistentMemory, 8, &p); }},
      {"pages null out", [&] { return mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr); }},
      {"pages bad how", [&] { return mem.AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &a); }},
      {"pages zero count", [&] { return mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &a); }},
      {"pages bad type",
       [&] { return mem.AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x100), 1, &a); }},
      {"pages unaligned address",
       [&] { return mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &unaligned); }},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(p, reinterpret_cast<void *>(1)) << "out pointer untouched on failure";
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(mem.counters().allocations, 0u);
  // A call refused for its arguments counts as a failed allocation, and none of the eight counts
  // as an allocation.
  EXPECT_EQ(mem.counters().failed_allocations, std::size(cases));

  // Too large for the arena.
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, SIZE_MAX - 8, &p), EFI_OUT_OF_RESOURCES);
  // This many pages is more bytes than 64 bits can hold, so the size must be checked before it is
  // multiplied out.
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, SIZE_MAX / 2, &a), EFI_OUT_OF_RESOURCES);
  // The last page of the address space, 0xFFFFFFFFFFFFF000. Two pages from there would end at
  // 0x1000 after wrapping, which a plain comparison of the end could take for a small address.
  EFI_PHYSICAL_ADDRESS wrap = ~static_cast<uint64_t>(EFI_PAGE_MASK);
  EXPECT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 2, &wrap), EFI_NOT_FOUND);
  EXPECT_TRUE(mem.Leaks().empty());
}

// Every bad free is refused with EFI_INVALID_PARAMETER, recorded with its
// kind, and leaves the live allocations as they were.
TEST_F(MemoryTest, BadFreesAreRefusedAndRecorded) {
  struct Case {
    const char *what;
    MemoryFaultKind kind;
    std::function<EFI_STATUS(Memory &)> bad_free;
  } cases[] = {
      {"pool freed twice", MemoryFaultKind::kDoubleFree,
       [](Memory &m) {
         void *p = nullptr;
         m.AllocatePool(EfiBootServicesData, 32, &p);
         m.FreePool(p);
         return m.FreePool(p);
       }},
      {"pages freed twice", MemoryFaultKind::kDoubleFree,
       [](Memory &m) {
         EFI_PHYSICAL_ADDRESS a = 0;
         m.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a);
         m.FreePages(a, 2);
         return m.FreePages(a, 2);
       }},
      {"pool never allocated", MemoryFaultKind::kForeignFree,
       [](Memory &m) {
         // Static, so it is a real object that lies outside the arena.
         static uint64_t outside;
         return m.FreePool(&outside);
       }},
      {"interior pool pointer", MemoryFaultKind::kForeignFree,
       [](Memory &m) {
         void *p = nullptr;
         m.AllocatePool(EfiBootServicesData, 64, &p);
         // Eight bytes in is still properly aligned, so only the allocator's records can tell that
         // no block starts there.
         return m.FreePool(static_cast<uint8_t *>(p) + 8);
       }},
      {"null pool", MemoryFaultKind::kForeignFree, [](Memory &m) { return m.FreePool(nullptr); }},
      {"pages never allocated", MemoryFaultKind::kForeignFree,
       [](Memory &m) { return m.FreePages(reinterpret_cast<uintptr_t>(m.arena_base()) + (1 << 20), 1); }},
      {"wrong page count", MemoryFaultKind::kWrongPageCount,
       [](Memory &m) {
         EFI_PHYSICAL_ADDRESS a = 0;
         m.AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &a);
         // Two of three pages: the whole request is refused, and no part of the allocation is
         // released.
         return m.FreePages(a, 2);
       }},
      {"pool freed as pages", MemoryFaultKind::kPoolFreedAsPages,
       [](Memory &m) {
         void *p = nullptr;
         // The size of a full page makes the mix-up plausible. The fault must name it as pool,
         // although the address isn't page-aligned.
         m.AllocatePool(EfiBootServicesData, 4096, &p);
         return m.FreePages(reinterpret_cast<uintptr_t>(p), 1);
       }},
      {"pages freed as pool", MemoryFaultKind::kPagesFreedAsPool,
       [](Memory &m) {
         EFI_PHYSICAL_ADDRESS a = 0;
         m.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
         return m.FreePool(reinterpret_cast<void *>(a));
       }},
  };
  for (const Case &c : cases) {
    // A new arena for each case keeps the fault list down to one entry. Its size of 1 MiB is also
    // the offset used by "pages never allocated", which therefore names the first page past the
    // end.
    Memory m(nullptr, 1 << 20);
    const EFI_STATUS status = c.bad_free(m);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER) << c.what;
    ASSERT_EQ(m.faults().size(), 1u) << c.what;
    EXPECT_EQ(m.faults()[0].kind, c.kind) << c.what << ": " << m.faults()[0].description;
    // The refused free released nothing: what was live is still live.
    const uint64_t live = m.counters().live_allocations;
    EXPECT_EQ(m.LiveAllocations().size(), live) << c.what;
    // Allocations must equal frees plus live ones. Freed twice gives 1 = 1 + 0; a wrong page count
    // gives 1 = 0 + 1.
    EXPECT_EQ(m.counters().frees + live, m.counters().allocations) << c.what;
  }
}

TEST_F(MemoryTest, PoolOverrunIsRecordedAtFree) {
  auto *p = static_cast<uint8_t *>(Pool(40));
  // 40 is already a multiple of 8, so there is no rounding and this byte is the first of the back
  // guard.
  p[40] = 0;  // one byte past the block
  // The guards are looked at when the block is freed, and a damaged block is still released.
  EXPECT_EQ(mem.FreePool(p), EFI_SUCCESS);
  ASSERT_EQ(mem.faults().size(), 1u);
  EXPECT_EQ(mem.faults()[0].kind, MemoryFaultKind::kPoolOverrun);

  auto *q = static_cast<uint8_t *>(Pool(40));
  // The last byte of the front guard.
  q[-1] = 0;  // one byte before
  EXPECT_EQ(mem.FreePool(q), EFI_SUCCESS);
  // The second fault joins the first; freeing doesn't clear the list.
  EXPECT_EQ(mem.faults().size(), 2u);
}

TEST_F(MemoryTest, LeakReportGroupsByTypeAndCaller) {
  Pool(100, EfiBootServicesData, kCallerA);
  // Same type and caller as the first block, so if it stayed in the report both of their totals
  // would be wrong.
  void *freed = Pool(5, EfiBootServicesData, kCallerA);
  Pool(48, EfiRuntimeServicesData, kCallerB);
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &page, kCallerB), EFI_SUCCESS);
  ASSERT_EQ(mem.FreePool(freed), EFI_SUCCESS);

  const LeakReport all = mem.Leaks();
  ASSERT_EQ(all.allocations.size(), 3u);
  // Reports the size asked for, without rounding or guards.
  EXPECT_EQ(all.allocations[0].bytes, 100u);  // allocation order
  EXPECT_EQ(all.allocations[2].kind, AllocationKind::kPages);
  EXPECT_EQ(all.by_type.at(EfiBootServicesData).count, 1u);
  EXPECT_EQ(all.by_type.at(EfiBootServicesData).bytes, 100u);
  EXPECT_EQ(all.by_type.at(EfiRuntimeServicesData).bytes, 48u);
  EXPECT_EQ(all.by_type.at(EfiReservedMemoryType).bytes, EFI_PAGE_SIZE);
  EXPECT_EQ(all.by_caller.at(kCallerA).count, 1u);
  EXPECT_EQ(all.by_caller.at(kCallerB).count, 2u);
  // One pool block and one page: 48 + 4096 = 4144 bytes.
  EXPECT_EQ(all.by_caller.at(kCallerB).bytes, 48u + EFI_PAGE_SIZE);
  EXPECT_NE(all.ToString().find("EfiRuntimeServicesData"), std::string::npos);

  // With a list of types, the report keeps only allocations of those types.
  const LeakReport boot = mem.Leaks({EfiBootServicesData});
  ASSERT_EQ(boot.allocations.size(), 1u);
  EXPECT_EQ(boot.allocations[0].caller, kCallerA);
}

TEST_F(MemoryTest, NthAllocationFailsCountingFromNow) {
  Pool(8);  // before the injection: not counted
  // Pool and page requests share one count: the pool block is first, the page second, and the next
  // pool request fails.
  mem.FailNthAllocation(3);
  void *p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  void *third = reinterpret_cast<void *>(1);
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 8, &third), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(third, reinterpret_cast<void *>(1));
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS) << "only the third one fails";
  EXPECT_EQ(mem.counters().injected_failures, 1u);

  mem.FailNthAllocation(1);
  EFI_PHYSICAL_ADDRESS b = 0;
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(mem.counters().injected_failures, 2u);
  // The block from before the injection and the three that succeeded after it; the two injected
  // failures aren't included.
  EXPECT_EQ(mem.counters().allocations, 4u);
}

TEST_F(MemoryTest, AllocationsOfOneSizeFailUntilCleared) {
  // Several sizes can be set to fail at once. Page requests are matched by their total bytes, so
  // 8192 stops a request for two pages.
  mem.FailAllocationsOfSize(4952);
  mem.FailAllocationsOfSize(2 * EFI_PAGE_SIZE);
  void *p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 4952, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a), EFI_OUT_OF_RESOURCES);
  // 4951 would round up to 4952, so this shows that the size asked for is compared, not the
  // rounded one.
  EXPECT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 4951, &p), EFI_SUCCESS);
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  // Three pool requests and one page request.
  EXPECT_EQ(mem.counters().injected_failures, 4u);
  // Lifts this one size only; the two-page failure stays until all injection is cleared.
  mem.ClearFailAllocationsOfSize(4952);
  EXPECT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 4952, &p), EFI_SUCCESS);
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a), EFI_OUT_OF_RESOURCES);
  mem.ClearFaultInjection();
  EXPECT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a), EFI_SUCCESS);
}

TEST_F(MemoryTest, CountersFollowAllocationsAndFrees) {
  void *p = Pool(100);
  void *q = Pool(28);
  const EFI_PHYSICAL_ADDRESS a = Pages(2);
  EXPECT_EQ(mem.counters().allocations, 3u);
  EXPECT_EQ(mem.counters().pool_allocations, 2u);
  EXPECT_EQ(mem.counters().page_allocations, 1u);
  // Sizes as requested: 100 + 28 for the pool blocks and 8192 for the pages.
  EXPECT_EQ(mem.counters().live_bytes, 128u + 2 * EFI_PAGE_SIZE);
  ASSERT_EQ(mem.FreePool(p), EFI_SUCCESS);
  ASSERT_EQ(mem.FreePages(a, 2), EFI_SUCCESS);
  EXPECT_EQ(mem.FreePool(p), EFI_INVALID_PARAMETER);  // refused frees are not counted
  EXPECT_EQ(mem.counters().frees, 2u);
  EXPECT_EQ(mem.counters().bytes_freed, 100u + 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(mem.counters().live_bytes, 28u);
  EXPECT_EQ(mem.counters().live_allocations, 1u);
  // The peak keeps the highest value, 8320 bytes, although only 28 are live now.
  EXPECT_EQ(mem.counters().peak_live_bytes, 128u + 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(mem.counters().bytes_allocated, 128u + 2 * EFI_PAGE_SIZE);
  ASSERT_EQ(mem.FreePool(q), EFI_SUCCESS);
}

TEST_F(MemoryTest, FreedPagesAreReusedAndCoalesced) {
  const size_t before = mem.free_pages();
  std::vector<EFI_PHYSICAL_ADDRESS> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(Pages(1));
  // The order covers the ways a page can merge: 1 and 3 stand alone until 2 joins them, 0 extends
  // the run from below, and 4 finally joins 0 to 3 with 5 to 7.
  for (int i : {1, 3, 2, 0, 7, 5, 6, 4}) ASSERT_EQ(mem.FreePages(pages[i], 1), EFI_SUCCESS);
  // This count would be right even without merging; the request for eight pages in a row is what
  // proves it.
  EXPECT_EQ(mem.free_pages(), before);
  // The eight single pages merged back: one run of eight starts where they did.
  EXPECT_EQ(Pages(8), pages[0]);
}

TEST_F(MemoryTest, ExhaustionReportsOutOfResourcesAndRecovers) {
  Memory small(nullptr, 8 * EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(small.AllocatePages(AllocateAnyPages, EfiBootServicesData, 8, &a), EFI_SUCCESS);
  void *p = nullptr;
  // With every page taken, even one byte of pool fails, since pool needs a page to live in.
  EXPECT_EQ(small.AllocatePool(EfiBootServicesData, 1, &p), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(small.FreePages(a, 8), EFI_SUCCESS);
  EXPECT_EQ(small.AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
  EXPECT_EQ(small.FreePool(p), EFI_SUCCESS);
}

TEST(MemoryArenaTest, ExternalArenaKeepsItsFirstMegabyteAndTranslatesBusAddresses) {
  const size_t bytes = 4 << 20;
  // One page more than needed, so that rounding the start up to a page boundary still leaves the
  // full 4 MiB.
  std::vector<uint8_t> backing(bytes + EFI_PAGE_SIZE);
  auto *base = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(backing.data()) + EFI_PAGE_MASK) &
                                           ~static_cast<uintptr_t>(EFI_PAGE_MASK));
  constexpr uint64_t kBus = 0x80000000;
  Memory mem(base, bytes, kBus);
  // The reserved start of the arena is never counted as free.
  EXPECT_EQ(mem.free_pages(), (bytes - kExternalArenaReserved) / EFI_PAGE_SIZE);

  EFI_PHYSICAL_ADDRESS low = reinterpret_cast<uintptr_t>(base);
  // The address is inside the arena but in its reserved part, so it is treated as taken.
  EXPECT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &low), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_GE(a, reinterpret_cast<uintptr_t>(base) + kExternalArenaReserved);
  void *p = reinterpret_cast<void *>(a);
  // A bus address is the bus base plus the offset into the arena.
  EXPECT_EQ(mem.BusAddressOf(p), kBus + (a - reinterpret_cast<uintptr_t>(base)));
  EXPECT_EQ(mem.HostAddressOfBus(mem.BusAddressOf(p)), p);
  // One below the window and the first address past it both translate to null.
  EXPECT_EQ(mem.HostAddressOfBus(kBus - 1), nullptr);
  EXPECT_EQ(mem.HostAddressOfBus(kBus + bytes), nullptr);
  EXPECT_TRUE(mem.Contains(base, bytes));
  // The whole range has to fit; one byte too many is enough for a no.
  EXPECT_FALSE(mem.Contains(base, bytes + 1));
  EXPECT_FALSE(mem.Contains(base - 1, 1));
  EXPECT_EQ(mem.FreePages(a, 1), EFI_SUCCESS);

  // Eight bytes off a page boundary: the constructor throws rather than adjusting the base.
  EXPECT_THROW(Memory(base + 8, bytes, 0), std::invalid_argument);
}

TEST(MemoryCopyTest, CopyMemHandlesOverlapBothWays) {
  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  // A simple copy from the front would overwrite bytes 2 and 3 before reading them and repeat 0, 1
  // all the way.
  Memory::CopyMem(buf + 2, buf, 8);  // destination inside the source
  const uint8_t forward[] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(buf, forward, 16), 0);
  // The opposite overlap, where copying from the back would go wrong. Bytes 2 to 9 hold 0 to 7, so
  // the start of the buffer gets those values again.
  Memory::CopyMem(buf, buf + 2, 8);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[7], 7);
  // The length comes before the value, unlike in memset. Bytes 0 to 3 change, and byte 4 keeps its
  // 4.
  Memory::SetMem(buf, 4, 0x5A);
  EXPECT_EQ(buf[3], 0x5A);
  EXPECT_EQ(buf[4], 4);
}

}  // namespace
}  // namespace host
