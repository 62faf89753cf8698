// Connect and disconnect through the loaded image, many times over:
//   - plain cycles, each reading back what the first one wrote, with a
//     snapshot of the environment's accounting (live allocations by memory
//     type, PCI mappings and buffers) every 100 cycles that must equal the
//     one after the first cycle;
//   - rounds with one failing call at a random point of Connect or of
//     Disconnect (seeded): an allocation, a Map call, or a CloseProtocol of
//     a child's open; each followed by a Disconnect that takes down what
//     is left, a reconnect that publishes the namespaces and reads the
//     data, and the same snapshot. A phase that makes no call of a kind
//     (Disconnect allocates and maps nothing today) is not picked for it.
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
#include "tests/spine/service_patch.h"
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

enum class Kind { kAllocation, kMap, kClose, kCount };

// The driver's CloseProtocol calls, counted, and the one numbered
// `refuse_call` (0: none) refused.
struct CloseCalls {
  EFI_CLOSE_PROTOCOL original = nullptr;
  uint64_t calls = 0;
  uint64_t refuse_call = 0;
};
CloseCalls g_close;

EFI_STATUS EFIAPI CountedCloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                       EFI_HANDLE controller) {
  if (++g_close.calls == g_close.refuse_call) return EFI_DEVICE_ERROR;
  return g_close.original(handle, protocol, agent, controller);
}

TEST_F(Lifecycle, ARandomFailingCallThenACleanCycle) {
  const uint64_t rounds = FromEnvironment("NVMEBUS_LIFECYCLE_CYCLES", 100);
  const uint64_t seed = FromEnvironment("NVMEBUS_LIFECYCLE_SEED", 20261225);
  SCOPED_TRACE("seed " + std::to_string(seed));
  host::Memory &memory = rig_->env.memory();
  sim::PciFunction &pci = fn_->function();
  EFI_BOOT_SERVICES *bs = rig_->env.BootServices();
  spinetest::MemberPatch<EFI_CLOSE_PROTOCOL> close(&bs->CloseProtocol, CountedCloseProtocol);
  g_close = CloseCalls{close.original()};
  const std::vector<uint8_t> data = Pattern(16 * 512, 9);

  // The calls of each kind made so far.
  auto count = [&](Kind kind) -> uint64_t {
    switch (kind) {
      case Kind::kAllocation: return memory.counters().allocations + memory.counters().failed_allocations;
      case Kind::kMap: return pci.map_calls();
      default: return g_close.calls;
    }
  };
  constexpr int kKinds = static_cast<int>(Kind::kCount);
  const char *const kKindNames[kKinds] = {"allocation", "Map call", "CloseProtocol call"};

  // Two clean cycles: the data, and how many calls of each kind each phase
  // makes once the DMA buffer set exists (the first Start makes it).
  uint64_t calls[2][kKinds] = {};
  for (int cycle = 1; cycle <= 2; ++cycle) {
    uint64_t before[kKinds];
    for (int k = 0; k < kKinds; ++k) before[k] = count(Kind(k));
    ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
    for (int k = 0; k < kKinds; ++k) calls[0][k] = count(Kind(k)) - before[k];
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIoOf(1);
    ASSERT_NE(bio, nullptr);
    HostBuffer out(data.size());
    out.Fill(data);
    ASSERT_EQ(bio->WriteBlocks(bio, 0, 8, data.size(), out.data()), EFI_SUCCESS);
    for (int k = 0; k < kKinds; ++k) before[k] = count(Kind(k));
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    for (int k = 0; k < kKinds; ++k) calls[1][k] = count(Kind(k)) - before[k];
  }
  ASSERT_GT(calls[0][int(Kind::kAllocation)], 0u);
  ASSERT_GT(calls[0][int(Kind::kMap)], 0u);
  // Refused closes only where a later Disconnect can make up for them: the
  // children's closes of a Disconnect. The last two close the controller's
  // own opens, and a refusal there ends the release after the record's
  // protocol is gone; the closes of Connect (Supported's) leave an open
  // that Start then finds taken. Neither has a way back.
  ASSERT_GT(calls[1][int(Kind::kClose)], 2u);
  calls[1][int(Kind::kClose)] -= 2;
  const uint64_t connect_closes = calls[0][int(Kind::kClose)];
  calls[0][int(Kind::kClose)] = 0;
  const Snapshot baseline = Take();

  std::mt19937_64 random(seed);
  uint64_t injected = 0;
  uint64_t errors[2] = {};
  for (uint64_t round = 1; round <= rounds; ++round) {
    // A phase and a kind that has calls to fail, then one of its calls.
    int phase;
    int kind;
    do {
      phase = static_cast<int>(random() % 2);
      kind = static_cast<int>(random() % kKinds);
    } while (calls[phase][kind] == 0);
    const uint64_t n = 1 + random() % calls[phase][kind];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + kKindNames[kind] + " " + std::to_string(n) + " of " +
                 (phase == 0 ? "Connect" : "Disconnect"));
    if (phase == 1) {
      ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
      ASSERT_TRUE(ReadsBack(data));
    }
    const uint64_t target = count(Kind(kind)) + n;
    switch (Kind(kind)) {
      case Kind::kAllocation: memory.FailNthAllocation(n); break;
      case Kind::kMap: pci.map_faults().fail_call = target; break;
      default: g_close.refuse_call = target; break;
    }
    const EFI_STATUS status = phase == 0 ? rig_->Connect(handle()) : rig_->Disconnect(handle());
    injected += count(Kind(kind)) >= target ? 1 : 0;
    memory.ClearFaultInjection();
    pci.map_faults() = {};
    g_close.refuse_call = 0;
    errors[phase] += EFI_ERROR(status) ? 1 : 0;
    // Whatever Start kept, or Stop left, a Disconnect takes down.
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    ASSERT_EQ(rig_->Record(handle()), nullptr);
    ASSERT_EQ(pci.live_mappings(), 0u);
    ASSERT_EQ(Take(), baseline) << "after a clean cycle:" << ToString(baseline) << "\nnow:" << ToString(Take());
    ASSERT_TRUE(rig_->Clean());

    // A clean cycle after the fault.
    ASSERT_EQ(rig_->Connect(handle()), EFI_SUCCESS);
    ASSERT_TRUE(ReadsBack(data));
    ASSERT_EQ(rig_->Disconnect(handle()), EFI_SUCCESS);
    ASSERT_EQ(Take(), baseline) << "after a clean cycle:" << ToString(baseline) << "\nnow:" << ToString(Take());
  }
  EXPECT_EQ(injected, rounds) << "every round fails one call";
  EXPECT_GT(errors[0], 0u);
  RecordProperty("connect_allocations", std::to_string(calls[0][0]));
  RecordProperty("connect_maps", std::to_string(calls[0][1]));
  RecordProperty("connect_closes", std::to_string(connect_closes));
  RecordProperty("disconnect_allocations", std::to_string(calls[1][0]));
  RecordProperty("disconnect_maps", std::to_string(calls[1][1]));
  RecordProperty("disconnect_closes", std::to_string(calls[1][2] + 2));
  RecordProperty("injected", std::to_string(injected));
  RecordProperty("start_errors", std::to_string(errors[0]));
  RecordProperty("stop_errors", std::to_string(errors[1]));
  EXPECT_TRUE(rig_->Clean());
}

}  // namespace
}  // namespace reliability
