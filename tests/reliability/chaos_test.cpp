// The faults of the fault table mixed at random into a workload: reads and
// writes of random lengths on five namespaces of different formats, a third
// of them with one fault (an error status, a dropped completion, a fatal
// status, a wrong phase, CID or SQHD, a reset that fails, a failing or cut
// Map) at a random command or Map call of the request. A shadow copy of
// every namespace follows what was stored: a request that succeeded must
// have moved exactly the shadow's data; one that failed leaves each read
// block correct or zeroed and each written block old or new. No mapping
// outlives a request; a controller whose recovery failed refuses requests
// and is disconnected and connected again, as it is every 100 requests,
// where the environment's accounting must equal that of the first
// disconnect. At the end every stored block equals the shadow.
// NVMEBUS_CHAOS_OPS (200) and NVMEBUS_CHAOS_SEED set the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "nvmebus/controller_info.h"
#include "request_helpers.h"
#include "sim/nvme/faults.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/case_name.h"
#include "tests/support/test_data.h"

namespace reliability {
namespace {

using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;
using spinetest::DriverKind;
using spinetest::DriverRig;

// Runs one seeded random stream of block reads and writes through a driver connected to a
// simulated controller, and checks each result against per-namespace byte vectors. A request goes
// through fixed stages: draw its parameters, arm a fault, call Block I/O, compare with the model's
// stored bytes, update the shadow, disarm the faults. The shadow and the mapping baseline carry
// over from one request to the next, and the baseline is taken anew at each reconnect. Counters
// gathered on the way end up as test properties.
uint64_t Setting(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  // An unset or empty variable gives the fallback; text that does not start with a decimal number
  // parses as 0.
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

// Namespace IDs run from 1 to this count, so it must match the list given to the controller's
// configuration.
constexpr uint32_t kNamespaces = 5;
// Must stay at least 48, the longest request, or the range the start block is drawn from
// underflows.
constexpr uint64_t kBlocks = 128;

// The order matters: kinds before kMapFails are injected into the controller model, the later ones
// set the Map fault plan. kCount stays last, as the random draw is taken modulo it.
enum class Chaos {
  kErrorStatus,
  kErrorStatusDnr,
  kDropped,
  kFatal,
  kWrongPhase,
  kWrongCid,
  kSqhdBeyondQueue,
  kResetFails,
  kMapFails,
  kMapCut,
  kCommonBufferCut,
  kCount,
};

class ChaosRun : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// Looked up again for each request, since a reconnect in between may have replaced the protocol
// instances. The namespace ID comes from the driver's record around the protocol.
EFI_BLOCK_IO_PROTOCOL *BlockIoOf(DriverRig &rig, uint32_t nsid) {
  host::HandleDatabase &handles = rig.env.handles();
  for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
    if (bio != nullptr && NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo)->NamespaceId == nsid) return bio;
  }
  return nullptr;
}

// Counts and bytes per memory type, without addresses, so two disconnects compare equal even when
// allocations moved.
std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> LiveByType(host::Memory &memory) {
  std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> out;
  for (const auto &[type, sum] : memory.Leaks().by_type) out[type] = {sum.count, sum.bytes};
  return out;
}

TEST_P(ChaosRun, EveryRequestIsRightOrAnErrorThatLosesNothing) {
  const uint64_t ops = Setting("NVMEBUS_CHAOS_OPS", 200);
  const uint64_t seed = Setting("NVMEBUS_CHAOS_SEED", 20261225);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  DriverRig rig(GetParam());
  sim::nvme::ControllerConfig config;
  config.mdts = 1;  // 8 KiB pieces
  // In order: 512-byte blocks, 4096-byte blocks, 512 with 8 separate metadata bytes, 512 with 8
  // extended, and 512 with 16 extended under protection type 1.
  config.namespaces = {spinetest::FormattedNamespace(1, 0, false, 0, kBlocks),
                       spinetest::FormattedNamespace(2, 4, false, 0, kBlocks),
                       spinetest::FormattedNamespace(3, 1, false, 0, kBlocks),
                       spinetest::FormattedNamespace(4, 1, true, 0, kBlocks),
                       spinetest::FormattedNamespace(5, 2, true, 1, kBlocks)};
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  sim::PciFunction &pci = fn->function();
  sim::nvme::Controller *model = fn->nvme();
  host::Memory &memory = rig.env.memory();

  // Indexed by namespace ID, so entry 0 stays unused.
  std::vector<std::vector<uint8_t>> shadow(kNamespaces + 1);
  std::vector<uint32_t> block_size(kNamespaces + 1);
  for (uint32_t nsid = 1; nsid <= kNamespaces; ++nsid) {
    block_size[nsid] = model->FindNamespace(nsid)->data_bytes();
    // Starting from what the model holds lets a read be checked before any write has reached its
    // blocks.
    shadow[nsid] = Stored(model, 0, kBlocks * block_size[nsid], nsid);
  }
  size_t mappings = pci.live_mappings();
  std::map<EFI_MEMORY_TYPE, std::pair<uint64_t, uint64_t>> disconnected;
  // A failed ASSERT in here leaves only the lambda, so the loop checks HasFatalFailure after
  // calling it.
  auto reconnect = [&] {
    ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
    ASSERT_EQ(pci.live_mappings(), 0u);
    // The first disconnect sets the reference, so the comparison below starts to bite at the
    // second.
    if (disconnected.empty()) disconnected = LiveByType(memory);
    ASSERT_EQ(LiveByType(memory), disconnected) << "a disconnect left more behind than the first";
    ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
    mappings = pci.live_mappings();
  };

  uint64_t faults = 0, errors = 0, failed_recoveries = 0, reconnects = 0, bytes = 0;
  for (uint64_t i = 1; i <= ops; ++i) {
    const uint32_t nsid = 1 + random() % kNamespaces;
    const bool write = random() % 2 == 0;
    const uint32_t bs = block_size[nsid];
    const uint64_t count = 1 + random() % 48;
    // Keeps the request inside the namespace: with 48 blocks the start is 0 to 80, and the last
    // block touched is at most 127.
    const uint64_t lba = random() % (kBlocks - count + 1);
    const size_t length = count * bs;
    const bool faulted = random() % 3 == 0;
    // Drawn even when no fault is wanted: every request takes nine draws, so its place in the
    // random stream does not depend on earlier outcomes.
    const auto chaos = static_cast<Chaos>(random() % static_cast<uint64_t>(Chaos::kCount));
    const int skip = static_cast<int>(random() % 3);
    // Map calls are counted over the function's life, so this aims at the request's first to
    // fourth call. A request that makes fewer never meets the fault.
    const uint64_t call = pci.map_calls() + 1 + random() % 4;
    const size_t cap = 100 + random() % 12000;
    SCOPED_TRACE("request " + std::to_string(i) + ": " + (write ? "write" : "read") + " of " +
                 std::to_string(count) + " blocks at " + std::to_string(lba) + " of namespace " +
                 std::to_string(nsid) + (faulted ? ", chaos " + std::to_string(int(chaos)) : ""));
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIoOf(rig, nsid);
    ASSERT_NE(bio, nullptr);

    const uint8_t opcode = write ? NVME_IO_WRITE : NVME_IO_READ;
    if (faulted) {
      ++faults;
      Fault f;
      switch (chaos) {
        case Chaos::kErrorStatus:
          f = Fault::StatusOpcode(QueueKind::kIo, opcode, NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ);
          break;
        case Chaos::kErrorStatusDnr:
          f = Fault::StatusOpcode(QueueKind::kIo, opcode, NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, 1, true);
          break;
        case Chaos::kDropped:
        // The dropped completion is what makes the driver reset the controller; the second fault,
        // added below, then hits that reset.
        case Chaos::kResetFails: f = Fault::DropOpcode(QueueKind::kIo, opcode); break;
        case Chaos::kFatal: f = Fault::OnOpcode(FaultKind::kFatalStatus, QueueKind::kIo, opcode); break;
        case Chaos::kWrongPhase: f = Fault::OnOpcode(FaultKind::kWrongPhase, QueueKind::kIo, opcode); break;
        case Chaos::kWrongCid: f = Fault::OnOpcode(FaultKind::kWrongCid, QueueKind::kIo, opcode); break;
        case Chaos::kSqhdBeyondQueue:
          f = Fault::OnOpcode(FaultKind::kSqhdBeyondQueue, QueueKind::kIo, opcode);
          break;
        case Chaos::kMapFails: pci.map_faults().fail_call = call; break;
        case Chaos::kMapCut:
          pci.map_faults().cap_bytes = cap;
          pci.map_faults().cap_from_call = call;
          break;
        case Chaos::kCommonBufferCut:
          pci.map_faults().cap_bytes = cap;
          pci.map_faults().cap_only = sim::DmaOperation::kCommonBuffer;
          break;
        case Chaos::kCount: break;
      }
      // For the Map kinds f was never filled in and must not be injected. Otherwise up to two
      // matching commands pass before the fault applies.
      if (chaos < Chaos::kMapFails) model->InjectFault(f.After(skip));
      if (chaos == Chaos::kResetFails) {
        model->InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_SET_FEATURES));
      }
    }

    // Copied before the request, because a write replaces this part of the shadow afterwards.
    const std::vector<uint8_t> old(shadow[nsid].begin() + lba * bs, shadow[nsid].begin() + lba * bs + length);
    EFI_STATUS status;
    if (write) {
      const std::vector<uint8_t> data = nvmetest::Pattern(length, static_cast<uint32_t>(i));
      status = Write(bio, lba, data);
      const std::vector<uint8_t> stored = Stored(model, lba, length, nsid);
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(stored, data) << "a write that succeeded stored other data";
      } else {
        EXPECT_EQ(BlocksNeither(stored, old, data, bs), "") << "stored blocks neither old nor new";
      }
      // Takes the stored bytes, not the data sent: a failed write may leave a mix of old and new
      // blocks, which later reads must return.
      std::copy(stored.begin(), stored.end(), shadow[nsid].begin() + lba * bs);
    } else {
      const std::vector<uint8_t> got = Read(bio, lba, length, &status);
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(got, old) << "a read that succeeded returned other data";
      } else {
        EXPECT_EQ(BlocksNeither(got, old, std::vector<uint8_t>(length, 0), bs), "")
            << "read blocks neither correct nor zeroed";
      }
    }
    // A fault the request never reached would otherwise strike the next request or the reconnect.
    model->ClearFaults();
    pci.map_faults() = {};
    // A faulted request may succeed too, when its fault was not reached or a cut only made the
    // pieces smaller.
    if (!faulted) {
      EXPECT_EQ(status, EFI_SUCCESS);
    }
    if (status == EFI_SUCCESS) bytes += length;
    errors += EFI_ERROR(status) ? 1 : 0;
    ASSERT_EQ(pci.live_mappings(), mappings) << "a mapping outlived the request";
    // Also stops on the EXPECT failures above, so the first wrong request ends the run under its
    // own trace.
    ASSERT_FALSE(HasFailure());

    // Tested before the periodic reconnect, so a recovery that fails at request 100 reconnects
    // just once.
    if (rig.Record(fn->handle())->ControllerState == NVME_CONTROLLER_STATE_FAILED) {
      ++failed_recoveries;
      EFI_STATUS next;
      Read(bio, 0, bs, &next);
      EXPECT_EQ(next, EFI_DEVICE_ERROR);
      ++reconnects;
      reconnect();
    } else if (i % 100 == 0) {
      ++reconnects;
      reconnect();
    }
    if (HasFatalFailure()) return;
  }

  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(pci.live_mappings(), 0u);
  for (uint32_t nsid = 1; nsid <= kNamespaces; ++nsid) {
    // Read from the model after the disconnect, so this also catches a write that strayed into
    // blocks its request did not cover.
    EXPECT_EQ(Stored(model, 0, kBlocks * block_size[nsid], nsid), shadow[nsid]) << "namespace " << nsid;
  }
  EXPECT_GT(errors, 0u);
  // About one request in 33 draws kResetFails, some six in 200; a much shorter run may draw none
  // and fail here.
  EXPECT_GT(failed_recoveries, 0u);
  EXPECT_TRUE(rig.Clean());
  RecordProperty("requests", std::to_string(ops));
  RecordProperty("faults", std::to_string(faults));
  RecordProperty("errors", std::to_string(errors));
  RecordProperty("failed_recoveries", std::to_string(failed_recoveries));
  RecordProperty("reconnects", std::to_string(reconnects));
  RecordProperty("bytes", std::to_string(bytes));
}

INSTANTIATE_TEST_SUITE_P(Drivers, ChaosRun, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace reliability
