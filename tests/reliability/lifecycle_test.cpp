// Connect and disconnect through the loaded image, many times over:
//   - plain cycles, each reading back what the first one wrote, with a
//     snapshot of the environment's accounting (live allocations by memory
//     type, PCI mappings and buffers) every 100 cycles that must equal the
//     one after the first cycle;
//   - rounds with one failing allocation or Map call at a random point of
//     Connect or of Disconnect (seeded), each followed by a clean
//     disconnect, a reconnect that publishes the namespaces and reads the
//     data, and the same snapshot. A phase that makes no allocation or Map
//     call (Disconnect makes none today) is not picked.
// The short form runs 100 cycles and 100 rounds. NVMEBUS_LIFECYCLE_CYCLES
// sets both counts (the long form, scripts/lifecycle-long.sh, runs 1,000)
// and NVMEBUS_LIFECYCLE_SEED the seed of the rounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nvmebus/controller_info.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/test_data.h"

namespace reliability {
namespace {

using nvmetest::HostBuffer;
using nvmetest::Pattern;
using spinetest::DriverKind;
using spinetest::DriverRig;

uint64_t FromEnvironment(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Snapshot {
  std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> live_by_type;  // count, bytes
  size_t mappings = 0;
  size_t pci_buffers = 0;
  bool operator==(const Snapshot &o) const {
    return live_by_type == o.live_by_type && mappings == o.mappings && pci_buffers == o.pci_buffers;
  }
};

std::string ToString(const Snapshot &s) {
  std::string out;
  for (const auto &[type, sum] : s.live_by_type) {
    out += " type " + std::to_string(type) + ": " + std::to_string(sum.first) + " of " +
           std::to_string(sum.second) + " bytes;";
  }
  return out + " mappings " + std::to_string(s.mappings) + ", PCI buffers " + std::to_string(s.pci_buffers);
}

// Four namespaces of different kinds, so that every cycle publishes and
// takes down separate metadata, an extended-LBA bounce buffer and
// protection information.
sim::nvme::ControllerConfig FourNamespaces() {
  sim::nvme::ControllerConfig config;
  config.namespaces = {spinetest::FormattedNamespace(1, 0, false, 0, 256), spinetest::FormattedNamespace(2, 1, false, 0, 64),
                       spinetest::FormattedNamespace(3, 6, true, 0, 64),
                       spinetest::FormattedNamespace(4, 5, false, 1, 64)};
  return config;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    NVME_SKIP_WITHOUT_DRIVER(DriverKind::kImage);
    rig_ = std::make_unique<DriverRig>(DriverKind::kImage);
    fn_ = rig_->AddController(FourNamespaces());
    ASSERT_NE(fn_, nullptr);
    ASSERT_EQ(rig_->Load(), EFI_SUCCESS);
  }

  Snapshot Take() {
    Snapshot s;
    for (const auto &[type, sum] : rig_->env.memory().Leaks().by_type) s.live_by_type[type] = {sum.count, sum.bytes};
    s.mappings = fn_->function().live_mappings();
    s.pci_buffers = fn_->function().live_buffers();
    return s;
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIoOf(uint32_t nsid) {
    host::HandleDatabase &handles = rig_->env.handles();
    for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
      if (bio != nullptr && NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo)->NamespaceId == nsid) return bio;
    }
    return nullptr;
  }

  // Connected with every namespace published; namespace 1 reads `data`.
  ::testing::AssertionResult ReadsBack(const std::vector<uint8_t> &data) {
    if (rig_->Namespaces(fn_->handle()).size() != 4) return ::testing::AssertionFailure() << "not every namespace";
    if (rig_->env.handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size() != 4)
      return ::testing::AssertionFailure() << "not every Block I/O";
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIoOf(1);
    if (bio == nullptr) return ::testing::AssertionFailure() << "no Block I/O for namespace 1";
    HostBuffer in(data.size(), 0, 0xEE);
    const EFI_STATUS status = bio->ReadBlocks(bio, 0, 8, data.size(), in.data());
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "read: status " << status;
    if (in.bytes() != data) return ::testing::AssertionFailure() << "read: other data";
    return ::testing::AssertionSuccess();
  }

  EFI_HANDLE handle() const { return fn_->handle(); }

  std::unique_ptr<DriverRig> rig_;
  host::PciFunctionRecord *fn_ = nullptr;
};

TEST_F(Lifecycle, CyclesKeepTheSnapshotOfTheFirst) {
  const uint64_t cycles = FromEnvironment("NVMEBUS_LIFECYCLE_CYCLES", 100);
  const std::vector<uint8_t> data = Pattern(16 * 512, 5);
  ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIoOf(1);
  ASSERT_NE(bio, nullptr);
  HostBuffer out(data.size());
  out.Fill(data);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 8, data.size(), out.data()), EFI_SUCCESS);
  ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
  const Snapshot first = Take();
  EXPECT_EQ(first.mappings, 0u);
  size_t compared = 0;
  for (uint64_t cycle = 2; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
    ASSERT_TRUE(ReadsBack(data));
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    if (cycle % 100 == 0) {
      const Snapshot now = Take();
      ASSERT_EQ(now, first) << "after the first cycle:" << ToString(first) << "\nnow:" << ToString(now);
      ++compared;
    }
  }
  EXPECT_EQ(compared, cycles / 100);
  EXPECT_TRUE(rig_->Clean());
}

enum class Phase { kConnect, kDisconnect };
enum class Kind { kAllocation, kMap };

TEST_F(Lifecycle, ARandomFailingAllocationOrMapThenACleanCycle) {
  const uint64_t rounds = FromEnvironment("NVMEBUS_LIFECYCLE_CYCLES", 100);
  const uint64_t seed = FromEnvironment("NVMEBUS_LIFECYCLE_SEED", 20261225);
  SCOPED_TRACE("seed " + std::to_string(seed));
  host::Memory &memory = rig_->env.memory();
  sim::PciFunction &pci = fn_->function();
  const std::vector<uint8_t> data = Pattern(16 * 512, 9);

  // Two clean cycles: the data, and how many allocations and Map calls each
  // phase makes once the DMA buffer set exists (the first Start makes it).
  uint64_t allocations[2];
  uint64_t maps[2];
  for (int cycle = 1; cycle <= 2; ++cycle) {
    const uint64_t a0 = memory.counters().allocations + memory.counters().failed_allocations;
    const uint64_t m0 = pci.map_calls();
    ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
    allocations[0] = memory.counters().allocations + memory.counters().failed_allocations - a0;
    maps[0] = pci.map_calls() - m0;
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIoOf(1);
    ASSERT_NE(bio, nullptr);
    HostBuffer out(data.size());
    out.Fill(data);
    ASSERT_EQ(bio->WriteBlocks(bio, 0, 8, data.size(), out.data()), EFI_SUCCESS);
    const uint64_t a1 = memory.counters().allocations + memory.counters().failed_allocations;
    const uint64_t m1 = pci.map_calls();
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    allocations[1] = memory.counters().allocations + memory.counters().failed_allocations - a1;
    maps[1] = pci.map_calls() - m1;
  }
  ASSERT_GT(allocations[0], 0u);
  ASSERT_GT(maps[0], 0u);
  const Snapshot baseline = Take();

  std::mt19937_64 random(seed);
  uint64_t injected = 0;
  uint64_t start_errors = 0;
  uint64_t stop_errors = 0;
  for (uint64_t round = 1; round <= rounds; ++round) {
    // A phase and a kind that has calls to fail, then one of its calls.
    Phase phase;
    Kind kind;
    uint64_t calls;
    do {
      phase = random() % 2 == 0 ? Phase::kConnect : Phase::kDisconnect;
      kind = random() % 2 == 0 ? Kind::kAllocation : Kind::kMap;
      calls = kind == Kind::kAllocation ? allocations[int(phase)] : maps[int(phase)];
    } while (calls == 0);
    const uint64_t n = 1 + random() % calls;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + (kind == Kind::kAllocation ? "allocation " : "Map call ") +
                 std::to_string(n) + " of " + (phase == Phase::kConnect ? "Connect" : "Disconnect"));
    auto arm = [&] {
      if (kind == Kind::kAllocation) {
        memory.FailNthAllocation(n);
      } else {
        pci.map_faults().fail_call = pci.map_calls() + n;
      }
    };
    auto disarm = [&] {
      memory.ClearFaultInjection();
      pci.map_faults() = {};
    };
    const uint64_t injected_before = memory.counters().injected_failures;

    if (phase == Phase::kConnect) {
      arm();
      const EFI_STATUS status = rig_->Connect(handle());
      const bool hit = kind == Kind::kAllocation ? memory.counters().injected_failures != injected_before
                                                 : pci.map_calls() >= pci.map_faults().fail_call;
      disarm();
      injected += hit ? 1 : 0;
      if (EFI_ERROR(status)) ++start_errors;
      // Whatever Start kept, a Disconnect takes it down.
      ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
      ASSERT_EQ(pci.live_mappings(), 0u);
    } else {
      ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
      ASSERT_TRUE(ReadsBack(data));
      arm();
      const EFI_STATUS status = rig_->Disconnect(handle());
      const bool hit = kind == Kind::kAllocation ? memory.counters().injected_failures != injected_before
                                                 : pci.map_calls() >= pci.map_faults().fail_call;
      disarm();
      injected += hit ? 1 : 0;
      if (EFI_ERROR(status)) {
        ++stop_errors;
        ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
      }
      ASSERT_EQ(pci.live_mappings(), 0u);
    }
    ASSERT_EQ(Take(), baseline) << "after a clean cycle:" << ToString(baseline) << "\nnow:" << ToString(Take());
    ASSERT_TRUE(rig_->Clean());

    // A clean cycle after the fault.
    ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
    ASSERT_TRUE(ReadsBack(data));
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    ASSERT_EQ(Take(), baseline) << "after a clean cycle:" << ToString(baseline) << "\nnow:" << ToString(Take());
  }
  EXPECT_EQ(injected, rounds) << "every round fails one call";
  EXPECT_GT(start_errors, 0u);
  RecordProperty("connect_allocations", std::to_string(allocations[0]));
  RecordProperty("connect_maps", std::to_string(maps[0]));
  RecordProperty("disconnect_allocations", std::to_string(allocations[1]));
  RecordProperty("disconnect_maps", std::to_string(maps[1]));
  RecordProperty("injected", std::to_string(injected));
  RecordProperty("start_errors", std::to_string(start_errors));
  RecordProperty("stop_errors", std::to_string(stop_errors));
  EXPECT_TRUE(rig_->Clean());
}

}  // namespace
}  // namespace reliability
