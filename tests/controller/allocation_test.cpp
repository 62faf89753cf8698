// The allocation helpers over the environment's memory services: memory
// type and kind of each, zeroing and copying, and null for a failed service
// or a request of no pages.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "controller/controller.h"
#include "host/environment.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

// Runs the driver's allocation helpers against a simulated firmware environment and checks the
// results in that environment's own allocation records. The helpers reach the memory services
// through the driver's globals, so these must point at the environment before a helper is called.
// One test compares each buffer with its record and contents, then frees it; the other makes the
// service fail and compares the counters.
class Allocation : public ::testing::Test {
 protected:
  void SetUp() override {
    gST = env_.SystemTable();
    gBS = env_.BootServices();
  }
  void TearDown() override {
    gST = nullptr;
    gBS = nullptr;
  }
  const host::Allocation *Find(const void *p) { return env_.memory().FindAllocation(p); }

  host::FirmwareEnvironment env_;
};

TEST_F(Allocation, EachHelperTakesItsMemoryTypeAndKind) {
  std::array<uint8_t, 40> source{};
  // Byte 37 wraps, 37 * 7 + 1 = 260 giving 4, but none of the 40 values is 0, so a merely zeroed
  // buffer cannot pass for the copy.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char *name;
    void *buffer;
    EFI_MEMORY_TYPE type;
    host::AllocationKind kind;
    size_t bytes;
  };
  // The helpers run while this array is built, so all five buffers are live together; the code
  // below picks entries by index, so their order matters.
  const Case cases[] = {
      {"pages", NvmeAllocatePages(3), EfiBootServicesData, host::AllocationKind::kPages, 3 * 4096},
      {"pool", NvmeAllocatePool(100), EfiBootServicesData, host::AllocationKind::kPool, 100},
      {"zero pool, reserved", NvmeAllocateZeroPool(EfiReservedMemoryType, 24), EfiReservedMemoryType,
       host::AllocationKind::kPool, 24},
      {"zero pool, runtime", NvmeAllocateZeroPool(EfiRuntimeServicesData, 300), EfiRuntimeServicesData,
       host::AllocationKind::kPool, 300},
      {"copy pool", NvmeAllocateCopyPool(source.size(), source.data()), EfiBootServicesData,
       host::AllocationKind::kPool, source.size()},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.buffer, nullptr);
    const host::Allocation *a = Find(k.buffer);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address, reinterpret_cast<uintptr_t>(k.buffer));
    EXPECT_EQ(a->type, k.type);
    EXPECT_EQ(a->kind, k.kind);
    EXPECT_EQ(a->bytes, k.bytes);
  }
  // Entries 2 and 3 are the zero pool cases; a null buffer has already ended the test above.
  for (const Case *k : {&cases[2], &cases[3]}) {
    const auto *bytes = static_cast<const uint8_t *>(k->buffer);
    for (size_t i = 0; i < k->bytes; ++i) ASSERT_EQ(bytes[i], 0) << k->name << " byte " << i;
  }
  EXPECT_EQ(std::memcmp(cases[4].buffer, source.data(), source.size()), 0);
  EXPECT_EQ(gBS->FreePages(reinterpret_cast<uintptr_t>(cases[0].buffer), 3), EFI_SUCCESS);
  // Starts at 1 because entry 0 came from pages and went back through FreePages with its count of
  // 3.
  for (size_t i = 1; i < std::size(cases); ++i) EXPECT_EQ(gBS->FreePool(cases[i].buffer), EFI_SUCCESS);
}

TEST_F(Allocation, FailedServiceOrNoPagesGiveNull) {
  const uint64_t live = env_.memory().counters().live_allocations;
  const uint64_t allocations = env_.memory().counters().allocations;
  EXPECT_EQ(NvmeAllocatePages(0), nullptr);
  // Null alone would also fit a request the service refused; the unchanged count shows that no
  // allocation was made.
  EXPECT_EQ(env_.memory().counters().allocations, allocations) << "no pages asked for, none taken";

  const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  using Helper = void *(*)(const uint8_t *);
  // Kept as functions, not results, so that each allocation happens only after its failure is
  // armed in the loop.
  const Helper helpers[] = {
      [](const uint8_t *) { return NvmeAllocatePages(1); },
      [](const uint8_t *) { return NvmeAllocatePool(16); },
      [](const uint8_t *) { return NvmeAllocateZeroPool(EfiBootServicesData, 16); },
      [](const uint8_t *s) { return NvmeAllocateCopyPool(8, s); },
  };
  for (size_t i = 0; i < std::size(helpers); ++i) {
    // Armed anew for each helper, so its first allocation is the one that fails.
    env_.memory().FailNthAllocation(1);
    EXPECT_EQ(helpers[i](source), nullptr) << i;
    env_.memory().ClearFaultInjection();
  }
  EXPECT_EQ(env_.memory().counters().live_allocations, live);
}

}  // namespace
