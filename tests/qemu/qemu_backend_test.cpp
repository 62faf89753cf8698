// The QEMU backend on its own: enumeration and BAR placement, register
// forwarding, and DMA memory (identity maps in the arena, bounce buffers for
// caller memory outside it), checked from QEMU's side over qtest.
#include "sim/qemu/qemu_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <vector>

#include "tests/qemu/guest_ram_memory.h"
#include "tests/qemu/qemu_test_support.h"

namespace sim::qemu {
namespace {

using ::testing::HasSubstr;

// A live QEMU is observed from two sides here: the test calls the backend as a driver would, then
// uses the qtest client to read or write the same guest-physical address without going through it.
// The fixture builds in layers, first the process, then an arena over its guest RAM, then a
// backend on the single NVMe function found. Mapping tests go through Map, device access, Flush
// and Unmap, and compare bounce counters and live allocations with a baseline. Two tests stay
// outside the fixture because they need a second controller or a foreign allocator.
class QemuBackendTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion leaves the later members null. GoogleTest still runs TearDown,
  // where resetting an empty pointer does nothing.
  void SetUp() override {
    try {
      qemu_ = QemuProcess::Start(QemuConfig{});
    } catch (const QemuUnavailable &e) {
      GTEST_SKIP() << e.what();
    }
    memory_ = std::make_unique<nvmetest::GuestRamMemory>(*qemu_);
    auto found = FindNvmeFunctions(qemu_->qtest());
    ASSERT_EQ(found.size(), 1u);
    backend_ = std::make_unique<QemuPciBackend>(*qemu_, found[0], *memory_);
    // Taken after the backend is built, so anything it holds for itself is part of the baseline
    // and a later difference comes from a mapping.
    baseline_pages_ = memory_->memory().counters().live_allocations;
  }
  void TearDown() override {
    // Reverse order of construction: the backend was given references to the memory and the
    // process, and the memory lies in the process's guest RAM.
    backend_.reset();
    memory_.reset();
    qemu_.reset();
  }
  QtestClient &qtest() { return qemu_->qtest(); }

  std::unique_ptr<QemuProcess> qemu_;
  std::unique_ptr<nvmetest::GuestRamMemory> memory_;
  std::unique_ptr<QemuPciBackend> backend_;
  // Counts live allocations, not pages, despite the name.
  uint64_t baseline_pages_ = 0;
};

TEST(QemuEnumeration, FindsEveryControllerAndPlacesEachBar) {
  QemuConfig config;
  config.controllers.assign(2, QemuController{});
  config.controllers[1].serial = "SECOND";
  NVME_START_QEMU_OR_SKIP(qemu, config);
  nvmetest::GuestRamMemory memory(*qemu);
  auto found = FindNvmeFunctions(qemu->qtest());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].device, found[1].device);
  std::vector<std::unique_ptr<QemuPciBackend>> backends;
  for (size_t i = 0; i < found.size(); ++i) {
    QemuBackendOptions options;
    // Both functions sit on one bus, so their windows must not overlap: the second goes to
    // kFirstBar0Address + kBar0Spacing.
    options.bar0_address = kFirstBar0Address + i * kBar0Spacing;
    backends.push_back(std::make_unique<QemuPciBackend>(*qemu, found[i], memory, options));
  }
  // Runs only after both backends exist, so it also shows that placing the second BAR did not
  // disturb the first.
  for (size_t i = 0; i < backends.size(); ++i) {
    SCOPED_TRACE(i);
    QemuPciBackend &b = *backends[i];
    EXPECT_EQ(b.BarSize(0), 16u * 1024);
    for (unsigned bar = 1; bar < 6; ++bar) EXPECT_EQ(b.BarSize(bar), 0u);
    uint32_t bar0 = 0, command = 0, id = 0;
    ASSERT_EQ(b.ConfigRead(0x10, 4, &bar0), EFI_SUCCESS);
    // The low four bits of a memory BAR are type and prefetch flags, not address.
    EXPECT_EQ(bar0 & ~0xFu, kFirstBar0Address + i * kBar0Spacing);
    ASSERT_EQ(b.ConfigRead(0x04, 2, &command), EFI_SUCCESS);
    // Bits 1 and 2 of the command register. The test never writes them, so they must already be on
    // by now; without them the window would not decode and DMA would not work.
    EXPECT_EQ(command & 0x6u, 0x6u) << "memory space and bus master";
    ASSERT_EQ(b.ConfigRead(0x00, 4, &id), EFI_SUCCESS);
    // The vendor ID is the low half, 0x1b36, and the device ID the high half, 0x0010.
    EXPECT_EQ(id, 0x00101b36u);
    // Each BAR reaches its own controller: CAP and VS through the window.
    uint64_t cap = 0, vs = 0;
    ASSERT_EQ(b.BarRead(0, 0x00, 8, &cap), EFI_SUCCESS);
    ASSERT_EQ(b.BarRead(0, 0x08, 4, &vs), EFI_SUCCESS);
    // MQES is zero-based, so 0x7FF means queues of up to 2048 entries.
    EXPECT_EQ(cap & 0xFFFF, 0x7FFu) << "MQES";
    // VS keeps the major version in the top 16 bits and the minor in the next byte, so this is 1.4
    // or later.
    EXPECT_GE(vs, 0x00010400u);
    EXPECT_EQ(b.Location().device, found[i].device);
  }
  // A register write through one window lands only on its controller.
  ASSERT_EQ(backends[0]->BarWrite(0, 0x24, 4, 0x001F001F), EFI_SUCCESS);  // AQA
  uint64_t aqa0 = 0, aqa1 = 0;
  ASSERT_EQ(backends[0]->BarRead(0, 0x24, 4, &aqa0), EFI_SUCCESS);
  ASSERT_EQ(backends[1]->BarRead(0, 0x24, 4, &aqa1), EFI_SUCCESS);
  EXPECT_EQ(aqa0, 0x001F001Fu);
  EXPECT_EQ(aqa1, 0u);
}

TEST_F(QemuBackendTest, ArenaMemoryMapsToItsGuestPhysicalAddress) {
  for (DmaOperation op : {DmaOperation::kBusMasterRead, DmaOperation::kBusMasterWrite, DmaOperation::kCommonBuffer}) {
    SCOPED_TRACE(static_cast<int>(op));
    void *buffer = nullptr;
    ASSERT_EQ(backend_->AllocateBuffer(EfiBootServicesData, 2, 0, &buffer), EFI_SUCCESS);
    auto *p = static_cast<uint8_t *>(buffer);
    const uint64_t offset = static_cast<uint64_t>(p - qemu_->guest_ram());
    EXPECT_GE(offset, 1u << 20);
    size_t bytes = 8192 - 100;
    uint64_t bus = 0;
    void *token = nullptr;
    ASSERT_EQ(backend_->Map(op, p + 100, &bytes, &bus, &token, true), EFI_SUCCESS);
    EXPECT_EQ(bytes, 8192u - 100);
    EXPECT_EQ(bus, offset + 100);
    // The device sees what the host wrote there, and the other way round.
    const uint64_t pattern = 0x1122334455667788ull + offset;
    std::memcpy(p + 100, &pattern, 8);
    EXPECT_EQ(qtest().readq(bus), pattern);
    qtest().writel(bus + 8, 0xa5a55a5a);
    ASSERT_EQ(backend_->Flush(), EFI_SUCCESS);
    uint32_t seen;
    std::memcpy(&seen, p + 108, 4);
    EXPECT_EQ(seen, 0xa5a55a5au);
    EXPECT_EQ(backend_->Unmap(token), EFI_SUCCESS);
    EXPECT_EQ(backend_->FreeBuffer(2, buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(backend_->bounced_maps(), 0u);
}

TEST_F(QemuBackendTest, CallerMemoryOutsideTheArenaBouncesLikeARootBridge) {
  std::vector<uint8_t> caller(3 * 4096 + 512);
  for (size_t i = 0; i < caller.size(); ++i) caller[i] = static_cast<uint8_t>(i * 7 + 3);
  uint8_t *host = caller.data() + 300;  // not page-aligned
  const size_t length = 2 * 4096 + 1000;

  // Bus-master read: the data is in device-reachable memory at Map.
  size_t bytes = length;
  uint64_t bus = 0;
  void *token = nullptr;
  ASSERT_EQ(backend_->Map(DmaOperation::kBusMasterRead, host, &bytes, &bus, &token, true), EFI_SUCCESS);
  EXPECT_EQ(bytes, length);
  EXPECT_EQ(bus % 4096, reinterpret_cast<uintptr_t>(host) % 4096) << "offset within the page is kept";
  ASSERT_TRUE(memory_->Contains(memory_->HostAddressOfBus(bus), length));
  for (size_t at : {size_t{0}, size_t{4096}, length - 8}) {
    uint64_t expect;
    std::memcpy(&expect, host + at, 8);
    EXPECT_EQ(qtest().readq(bus + at), expect) << at;
  }
  EXPECT_EQ(backend_->live_bounces(), 1u);
  ASSERT_EQ(backend_->Unmap(token), EFI_SUCCESS);

  // Bus-master write: what the device wrote reaches the caller at Unmap, and
  // not before.
  const std::vector<uint8_t> before = caller;
  bytes = length;
  ASSERT_EQ(backend_->Map(DmaOperation::kBusMasterWrite, host, &bytes, &bus, &token, true), EFI_SUCCESS);
  qtest().writeq(bus, 0xfeedfacecafebeefull);
  qtest().writeq(bus + length - 8, 0x0102030405060708ull);
  ASSERT_EQ(backend_->Flush(), EFI_SUCCESS);
  EXPECT_EQ(caller, before);
  ASSERT_EQ(backend_->Unmap(token), EFI_SUCCESS);
  uint64_t first, last;
  std::memcpy(&first, host, 8);
  std::memcpy(&last, host + length - 8, 8);
  EXPECT_EQ(first, 0xfeedfacecafebeefull);
  EXPECT_EQ(last, 0x0102030405060708ull);
  EXPECT_TRUE(std::equal(caller.begin(), caller.begin() + 300, before.begin())) << "bytes before the buffer";
  EXPECT_TRUE(std::equal(caller.begin() + 300 + length, caller.end(), before.begin() + 300 + length))
      << "bytes after the buffer";

  EXPECT_EQ(backend_->bounced_maps(), 2u);
  EXPECT_EQ(backend_->live_bounces(), 0u);
  EXPECT_EQ(memory_->memory().counters().live_allocations, baseline_pages_) << "bounce pages given back";
}

TEST_F(QemuBackendTest, RefusedMapsAndUnmapsChangeNothing) {
  std::vector<uint8_t> caller(4096);
  size_t bytes = caller.size();
  uint64_t bus = 0xdead;
  void *token = reinterpret_cast<void *>(0xbeef);
  EXPECT_EQ(backend_->Map(DmaOperation::kCommonBuffer, caller.data(), &bytes, &bus, &token, true), EFI_UNSUPPORTED);
  EXPECT_EQ(bytes, caller.size());
  EXPECT_EQ(bus, 0xdeadu);
  EXPECT_EQ(token, reinterpret_cast<void *>(0xbeef));

  // Out of arena memory for the bounce: refused, nothing held.
  memory_->memory().FailNthAllocation(1);
  EXPECT_EQ(backend_->Map(DmaOperation::kBusMasterRead, caller.data(), &bytes, &bus, &token, true),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(token, reinterpret_cast<void *>(0xbeef));

  int not_a_mapping;
  EXPECT_EQ(backend_->Unmap(&not_a_mapping), EFI_INVALID_PARAMETER);
  ASSERT_EQ(backend_->Map(DmaOperation::kBusMasterWrite, caller.data(), &bytes, &bus, &token, true), EFI_SUCCESS);
  EXPECT_EQ(backend_->Unmap(token), EFI_SUCCESS);
  EXPECT_EQ(backend_->Unmap(token), EFI_INVALID_PARAMETER) << "second unmap";
  EXPECT_EQ(backend_->live_bounces(), 0u);
  EXPECT_EQ(memory_->memory().counters().live_allocations, baseline_pages_);
}

TEST_F(QemuBackendTest, LostQemuFailsEveryAccessWithDeviceError) {
  uint64_t vs = 0;
  ASSERT_EQ(backend_->BarRead(0, 0x08, 4, &vs), EFI_SUCCESS);
  // The successful read above proves the link worked, so the errors below come from the kill.
  ASSERT_EQ(::kill(qemu_->pid(), SIGKILL), 0);
  uint32_t config = 0;
  EXPECT_EQ(backend_->BarRead(0, 0x08, 4, &vs), EFI_DEVICE_ERROR);
  // A 4-byte BAR read travels as the qtest command readl, and the error text names it.
  EXPECT_THAT(backend_->last_error(), HasSubstr("readl"));
  EXPECT_EQ(backend_->ConfigRead(0, 4, &config), EFI_DEVICE_ERROR);
  EXPECT_EQ(backend_->BarWrite(0, 0x14, 4, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(backend_->Flush(), EFI_DEVICE_ERROR);
  // The process object still ends it cleanly (TearDown): nothing to quit,
  // the corpse is reaped and the files go.
}

TEST(QemuBackendMemory, RefusesAnAllocatorOutsideGuestRam) {
  NVME_START_QEMU_OR_SKIP(qemu, QemuConfig{});
  host::Memory own_arena(nullptr, 8u << 20);
  // Forwards the allocator interface to an arena that is not QEMU's guest RAM. It keeps only a
  // reference, so the arena is declared first and outlives it.
  struct OwnArena : sim::HostMemory {
    explicit OwnArena(host::Memory &m) : m(m) {}
    EFI_STATUS AllocatePages(EFI_MEMORY_TYPE t, size_t n, void **h) override {
      // Starts at 0, so the caller gets a null pointer if a failed allocation leaves the address
      // alone.
      EFI_PHYSICAL_ADDRESS a = 0;
      EFI_STATUS s = m.AllocatePages(AllocateAnyPages, t, n, &a);
      *h = reinterpret_cast<void *>(a);
      return s;
    }
    EFI_STATUS FreePages(void *h, size_t n) override { return m.FreePages(reinterpret_cast<uint64_t>(h), n); }
    bool Contains(const void *h, size_t n) const override { return m.Contains(h, n); }
    uint64_t BusAddressOf(const void *h) const override { return m.BusAddressOf(h); }
    void *HostAddressOfBus(uint64_t b) const override { return m.HostAddressOfBus(b); }
    host::Memory &m;
  } allocator(own_arena);
  auto found = FindNvmeFunctions(qemu->qtest());
  ASSERT_EQ(found.size(), 1u);
  try {
    QemuPciBackend backend(*qemu, found[0], allocator);
    FAIL() << "accepted memory QEMU cannot reach";
  } catch (const QemuError &e) {
    EXPECT_THAT(e.what(), HasSubstr("guest RAM"));
  }
  // A constructor that throws gets no destructor call, so any pages it took must already be back
  // by now.
  EXPECT_EQ(own_arena.counters().live_allocations, 0u);
}

}  // namespace
}  // namespace sim::qemu
