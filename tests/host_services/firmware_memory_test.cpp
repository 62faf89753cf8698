// The firmware memory a boot loader relies on: below 4 GiB, a true memory
// map, executable loader code (and nothing else executable), and the
// legacy timer ports reached by the application's own in/out instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include "host/console.h"
#include "host/legacy_ports.h"
#include "host/memory.h"
#include "sim/clock.h"

namespace host {
namespace {

// The permissions ("rwxp", ...) of the mapping holding `address`.
std::string Permissions(uint64_t address) {
  // Read afresh on each call, so a change of permissions shows at once. A line starts with
  // "start-end perms" in hexadecimal, and the end is exclusive: in 1000-3000, address 0x2fff is
  // inside and 0x3000 is not.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= start && address < end) return perms;
  }
  // An unmapped address gives an empty string. Taking substr(0, 3) of it is still valid, so the
  // caller's comparison fails instead of throwing.
  return "";
}

TEST(FirmwareMemory, LiesBelow4GiBWhereLoadersAskForIt) {
  Memory mem(nullptr, 16 << 20);
  const uint64_t base = reinterpret_cast<uintptr_t>(mem.arena_base());
  // The end is exclusive, so an arena whose last byte is 0xFFFFFFFF ends at exactly 4 GiB and
  // passes.
  EXPECT_LE(base + mem.arena_bytes(), 1ull << 32);
  // Carries the highest allowed address in and the chosen address out.
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
  ASSERT_EQ(mem.AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
  EXPECT_LE(a + 16 * EFI_PAGE_SIZE, 1ull << 32);
}

TEST(FirmwareMemory, MapIsDisjointTypedAndCoversTheArena) {
  Memory mem(nullptr, 16 << 20);
  EFI_PHYSICAL_ADDRESS code = 0, data = 0, more = 0;
  void *pool = nullptr;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderCode, 3, &code), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &data), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 100, &pool), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &more), EFI_SUCCESS);
  ASSERT_EQ(mem.FreePages(data, 2), EFI_SUCCESS);  // a hole between allocations

  const std::vector<MemoryRegion> map = mem.MemoryMap();
  ASSERT_FALSE(map.empty());
  // The address where the next descriptor must start. Beginning at the arena's base and finishing
  // at its end, it proves that the map has no gap and no overlap.
  uint64_t at = reinterpret_cast<uintptr_t>(mem.arena_base());
  std::map<EFI_MEMORY_TYPE, uint64_t> pages;
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].start, at) << "descriptor " << i << " leaves a gap or overlaps";
    EXPECT_GT(map[i].pages, 0u);
    if (i > 0) {
      EXPECT_FALSE(map[i - 1].type == map[i].type) << "neighbours of one type are one descriptor";
    }
    pages[map[i].type] += map[i].pages;
    at = map[i].start + map[i].pages * EFI_PAGE_SIZE;
  }
  EXPECT_EQ(at, reinterpret_cast<uintptr_t>(mem.arena_base()) + mem.arena_bytes());
  EXPECT_EQ(pages[EfiLoaderCode], 3u);
  // Two of the three pages of this type were freed, which leaves `more`.
  EXPECT_EQ(pages[EfiBootServicesData], 1u);
  // The pool block lies in pages of its type (its pool's shared pages).
  EXPECT_GE(pages[EfiRuntimeServicesData], 1u);
  const uint64_t block = reinterpret_cast<uintptr_t>(pool);
  EXPECT_TRUE(std::any_of(map.begin(), map.end(), [&](const MemoryRegion &r) {
    return r.type == EfiRuntimeServicesData && block >= r.start && block + 100 <= r.start + r.pages * EFI_PAGE_SIZE;
  }));
  // Free memory appears under this one type, so the map and the allocator's own count must agree.
  EXPECT_EQ(pages[EfiConventionalMemory], mem.free_pages());
}

TEST(FirmwareMemory, OnlyLoaderCodePagesAreExecutable) {
  Memory mem(nullptr, 16 << 20);
  EFI_PHYSICAL_ADDRESS code = 0, data = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderCode, 1, &code), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &data), EFI_SUCCESS);
  EXPECT_EQ(Permissions(code).substr(0, 3), "rwx");
  EXPECT_EQ(Permissions(data).substr(0, 3), "rw-");
  // mov eax, 42; ret
  const uint8_t body[] = {0xB8, 42, 0, 0, 0, 0xC3};
  std::memcpy(reinterpret_cast<void *>(code), body, sizeof body);
  // Really runs the bytes, so this test needs an x86 processor.
  EXPECT_EQ(reinterpret_cast<int (*)()>(code)(), 42);
  ASSERT_EQ(mem.FreePages(code, 1), EFI_SUCCESS);
  // The freed page stays mapped and loses only its execute right.
  EXPECT_EQ(Permissions(code).substr(0, 3), "rw-");
  // Pool of loader code lies in executable pages of its own type; other
  // pool does not.
  void *code_pool = nullptr, *data_pool = nullptr;
  ASSERT_EQ(mem.AllocatePool(EfiLoaderCode, 64, &code_pool), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &data_pool), EFI_SUCCESS);
  EXPECT_EQ(Permissions(reinterpret_cast<uintptr_t>(code_pool)).substr(0, 3), "rwx");
  EXPECT_EQ(Permissions(reinterpret_cast<uintptr_t>(data_pool)).substr(0, 3), "rw-");
  // A pool block doesn't start on a page boundary, so the address is rounded down to the page
  // whose rights are checked.
  const uint64_t code_page = reinterpret_cast<uintptr_t>(code_pool) & ~uint64_t{EFI_PAGE_MASK};
  ASSERT_EQ(mem.FreePool(code_pool), EFI_SUCCESS);
  EXPECT_EQ(Permissions(code_page).substr(0, 3), "rw-") << "the emptied chunk went back without its execute right";
}

TEST(LegacyPorts, ChannelTwoRunsOutOnFirmwareTimeWhileItsGateIsOpen) {
  sim::VirtualClock clock;
  LegacyPorts ports(clock);
  // Reads the port first so that its other bits are written back as they were.
  ports.Out(0x61, 1, ports.In(0x61, 1) & ~0x03u);  // gate closed, speaker off
  ports.Out(0x43, 1, 0xB0);                         // channel 2, low then high byte, mode 0
  ports.Out(0x42, 1, 0xFF);
  ports.Out(0x42, 1, 0xFF);                         // 65535 ticks: 54.9 ms
  // Almost twice the full count, so a counter that ignored the gate would have run out by now.
  clock.AdvanceNs(100'000'000);
  EXPECT_EQ(ports.In(0x61, 1) & 0x20, 0u) << "no counting with the gate closed";
  ports.Out(0x61, 1, (ports.In(0x61, 1) & ~0x02u) | 0x01u);
  clock.AdvanceNs(50'000'000);
  EXPECT_EQ(ports.In(0x61, 1) & 0x20, 0u) << "not run out after 50 ms";
  ports.Out(0x43, 1, 0x80);  // latch channel 2
  // The latch holds the count still, so the low and high bytes read here belong to one value.
  const uint32_t low = ports.In(0x42, 1), high = ports.In(0x42, 1);
  const uint32_t count = low | high << 8;
  EXPECT_GT(count, 0u);
  // At about 1.193 MHz, 50 ms is some 59,659 ticks, which leaves about 5,876 of 65,535; the bound
  // is 6,535.
  EXPECT_LT(count, 65535u - 59000u);
  clock.AdvanceNs(5'000'000);
  EXPECT_NE(ports.In(0x61, 1) & 0x20, 0u) << "run out after 55 ms";
  EXPECT_TRUE(ports.other_ports().empty());
  ports.In(0x80, 1);
  // The timer ports used above were not listed; a port outside them is. The braces make a list of
  // one element, not 128 elements.
  EXPECT_EQ(ports.other_ports(), std::vector<uint16_t>{0x80});
}

TEST(LegacyPorts, TheTrapEmulatesAnApplicationsInAndOutInstructions) {
  Memory mem(nullptr, 16 << 20);
  sim::VirtualClock clock;
  LegacyPorts ports(clock);
  EFI_PHYSICAL_ADDRESS code = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderCode, 1, &code), EFI_SUCCESS);
  // out 0x61, al (al = 1: gate open); in al, 0x61; ret. Then mov dx, 0x61;
  // in al, dx; ret.
  const uint8_t body[] = {0xB0, 0x01, 0xE6, 0x61, 0xE4, 0x61, 0xC3, 0x66, 0xBA, 0x61, 0x00, 0xEC, 0xC3};
  std::memcpy(reinterpret_cast<void *>(code), body, sizeof body);
  // The firmware clock moves only through port accesses here, so the difference measures their
  // cost.
  const uint64_t before = clock.NowNs();
  {
    // In user mode these instructions fault, so the trap must exist while the code runs. It is
    // given the arena's bounds, where the code page lies.
    PortTrap trap(ports, mem.arena_base(), mem.arena_bytes());
    EXPECT_EQ(reinterpret_cast<uint8_t (*)()>(code)() & 0x01, 0x01);
    // The first routine takes seven bytes (2 + 2 + 2 + 1), so the second starts at offset 7.
    EXPECT_EQ(reinterpret_cast<uint8_t (*)()>(code + 7)() & 0x01, 0x01);
  }
  // One out and one in from the first routine, one in from the second.
  EXPECT_EQ(ports.accesses(), 3u);
  EXPECT_EQ(clock.NowNs() - before, 3 * LegacyPorts::kAccessNs);
}

TEST(ScriptedKeys, TextAndEscapesBecomeKeys) {
  struct Case {
    // Backslashes are doubled for C++: the parser sees "ls\n" as four characters and returns three
    // keys. A braced word it doesn't know, such as {other}, comes out as its seven plain
    // characters.
    const char *script;
    std::vector<std::pair<UINT16, CHAR16>> keys;  // scan code, character
  } cases[] = {
      {"ls\\n", {{0, u'l'}, {0, u's'}, {0, u'\r'}}},
      {"\\e\\t\\b\\\\", {{SCAN_ESC, 0}, {0, u'\t'}, {0, u'\b'}, {0, u'\\'}}},
      {"{down}{up}x", {{SCAN_DOWN, 0}, {SCAN_UP, 0}, {0, u'x'}}},
      {"{other}", {{0, u'{'}, {0, u'o'}, {0, u't'}, {0, u'h'}, {0, u'e'}, {0, u'r'}, {0, u'}'}}},
  };
  for (const Case &c : cases) {
    std::vector<EFI_INPUT_KEY> keys;
    std::string error;
    ASSERT_TRUE(ParseScriptedKeys(c.script, &keys, &error)) << c.script << ": " << error;
    ASSERT_EQ(keys.size(), c.keys.size()) << c.script;
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].ScanCode, c.keys[i].first) << c.script << " key " << i;
      EXPECT_EQ(keys[i].UnicodeChar, c.keys[i].second) << c.script << " key " << i;
    }
  }
  std::vector<EFI_INPUT_KEY> keys;
  std::string error;
  EXPECT_FALSE(ParseScriptedKeys("a\\q", &keys, &error));
  // The message must name the escape that was not understood.
  EXPECT_NE(error.find("\\q"), std::string::npos);
  // A backslash at the very end has nothing to escape and is refused as well.
  EXPECT_FALSE(ParseScriptedKeys("a\\", &keys, &error));
}

}  // namespace
}  // namespace host
