// What the driver's data paths cost on the controller model, for the
// statically linked driver and for NvmeBusDxe.efi loaded by the PE loader:
//
// - Block I/O ReadBlocks and WriteBlocks of 4 KiB, 64 KiB and 1 MiB from a
//   page-aligned caller buffer, on a namespace of 512-byte blocks, one of
//   4096-byte blocks and one of 512-byte blocks with 8 interleaved metadata
//   bytes (extended LBA, which goes through the bounce buffer);
// - one Flush through NVME_EXECUTE_COMMAND_PROTOCOL, the bare command engine.
//
// Besides the time, each benchmark reports per request: the NVMe commands the
// model fetched, the firmware pool and page allocations, and the PCI I/O Map
// calls. The plain formats are expected to allocate nothing per request; the
// figures are reported, not checked, so a regression shows up in the table.
//
// The wall time includes the controller model's work (DMA through its I/O
// page table, PRP walks, block copies), which is part of every figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "nvme/opcodes.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"
#include "spine_rig.h"
#include "test_data.h"

namespace {

using spinetest::DriverKind;

// Every namespace holds this much data, so the requests walk over a few
// megabytes instead of hitting the same blocks.
constexpr uint64_t kNamespaceDataBytes = 8u << 20;
// The trace keeps one entry per command; it is emptied this often so a long
// run does not grow it without bound.
constexpr size_t kTraceFlushEntries = 4096;
constexpr double kMinTimeSeconds = 0.1;

struct Format {
  const char *name;
  uint8_t index;  // into the model's standard LBA format table
  bool extended;
  uint32_t data_bytes;
};
constexpr Format kFormats[] = {
    {"512", 0, false, 512},
    {"4096", 4, false, 4096},
    {"512+8ext", 1, true, 512},
};

constexpr uint64_t kSizes[] = {4u << 10, 64u << 10, 1u << 20};

std::string SizeName(uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + "MiB" : std::to_string(bytes >> 10) + "KiB";
}

// One booted platform: a firmware environment, one model controller with
// one namespace in the chosen format, the driver loaded and connected.
struct Disk {
  DriverKind kind;
  int format;
  std::unique_ptr<spinetest::DriverRig> rig;
  host::PciFunctionRecord *function = nullptr;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  NVME_CONTROLLER_INFO *controller = nullptr;

  sim::nvme::Controller &model() const { return *function->nvme(); }
};

// The linked driver keeps its state in process globals, so only one
// platform lives at a time. Benchmarks are registered grouped by driver
// and format, so each platform is booted once for its whole group.
std::unique_ptr<Disk> g_disk;

Disk *AcquireDisk(DriverKind kind, int format, std::string *why) {
  if (g_disk != nullptr && g_disk->kind == kind && g_disk->format == format) return g_disk.get();
  g_disk.reset();
  if (kind == DriverKind::kImage && !spinetest::ImageAvailable(why)) return nullptr;

  auto disk = std::make_unique<Disk>();
  disk->kind = kind;
  disk->format = format;
  disk->rig = std::make_unique<spinetest::DriverRig>(kind);
  const Format &f = kFormats[format];
  sim::nvme::ControllerConfig config;
  config.namespaces = {spinetest::FormattedNamespace(1, f.index, f.extended, 0, kNamespaceDataBytes / f.data_bytes)};
  disk->function = disk->rig->AddController(config);
  if (disk->function == nullptr) {
    *why = "the controller model could not be added";
    return nullptr;
  }
  EFI_STATUS status = disk->rig->Load();
  if (status != EFI_SUCCESS) {
    *why = "driver load failed: status " + std::to_string(status);
    return nullptr;
  }
  status = disk->rig->Connect(disk->function->handle());
  if (status != EFI_SUCCESS) {
    *why = "connect failed: status " + std::to_string(status);
    return nullptr;
  }
  disk->controller = disk->rig->Record(disk->function->handle());
  host::HandleDatabase &handles = disk->rig->env.handles();
  for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
    if (bio != nullptr && NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo)->NamespaceId == 1) disk->block_io = bio;
  }
  if (disk->controller == nullptr || disk->block_io == nullptr) {
    *why = "no controller record or no Block I/O on namespace 1";
    return nullptr;
  }
  if (disk->block_io->Media->BlockSize != f.data_bytes) {
    *why = "namespace block size " + std::to_string(disk->block_io->Media->BlockSize) + ", expected " +
           std::to_string(f.data_bytes);
    return nullptr;
  }
  g_disk = std::move(disk);
  return g_disk.get();
}

// Counts taken around the timed loop; the trace is emptied as it goes and
// its entries summed.
class RequestCounts {
 public:
  explicit RequestCounts(Disk &disk) : disk_(disk) {
    disk_.model().trace().Clear();
    allocations_ = disk_.rig->env.memory().counters().allocations;
    map_calls_ = disk_.function->function().map_calls();
  }
  // Between requests: keeps the trace short.
  void Tick() {
    auto &trace = disk_.model().trace();
    if (trace.entries().size() >= kTraceFlushEntries) {
      commands_ += trace.entries().size();
      trace.Clear();
    }
  }
  void Report(benchmark::State &state) {
    commands_ += disk_.model().trace().entries().size();
    disk_.model().trace().Clear();
    const uint64_t allocations = disk_.rig->env.memory().counters().allocations - allocations_;
    const uint64_t map_calls = disk_.function->function().map_calls() - map_calls_;
    const auto per_request = benchmark::Counter::kAvgIterations;
    state.counters["cmds/req"] = benchmark::Counter(static_cast<double>(commands_), per_request);
    state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations), per_request);
    state.counters["maps/req"] = benchmark::Counter(static_cast<double>(map_calls), per_request);
    // A driver that broke a rule of the bus, the memory services or the
    // model during the run has no figure worth reading.
    ::testing::AssertionResult clean = disk_.rig->Clean();
    if (!clean) state.SkipWithError(("platform not clean: " + std::string(clean.message())).c_str());
  }

 private:
  Disk &disk_;
  uint64_t commands_ = 0;
  uint64_t allocations_ = 0;
  uint64_t map_calls_ = 0;
};

void BM_BlockIo(benchmark::State &state, DriverKind kind, int format, uint64_t bytes, bool write) {
  std::string why;
  Disk *disk = AcquireDisk(kind, format, &why);
  if (disk == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  EFI_BLOCK_IO_PROTOCOL *bio = disk->block_io;
  const UINT32 media_id = bio->Media->MediaId;
  const uint64_t blocks_per_request = bytes / bio->Media->BlockSize;
  const uint64_t slots = kNamespaceDataBytes / bytes;
  nvmetest::HostBuffer buffer(bytes, 0, 0x5A);
  uint64_t slot = 0;

  RequestCounts counts(*disk);
  for (auto _ : state) {
    const EFI_LBA lba = slot * blocks_per_request;
    const EFI_STATUS status = write ? bio->WriteBlocks(bio, media_id, lba, bytes, buffer.data())
                                    : bio->ReadBlocks(bio, media_id, lba, bytes, buffer.data());
    if (status != EFI_SUCCESS) {
      state.SkipWithError(("request at LBA " + std::to_string(lba) + " failed: status " + std::to_string(status)).c_str());
      break;
    }
    benchmark::ClobberMemory();
    slot = (slot + 1) % slots;
    counts.Tick();
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// One Flush of namespace 1 on the I/O queue, handed straight to the command
// engine through the protocol other platform drivers use.
void BM_ExecuteFlush(benchmark::State &state, DriverKind kind) {
  std::string why;
  Disk *disk = AcquireDisk(kind, 0, &why);
  if (disk == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto *execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      disk->rig->env.handles().Interface(disk->function->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  if (execute == nullptr || execute->ExecuteCommand == nullptr) {
    state.SkipWithError("no command-execution protocol on the controller");
    return;
  }
  NVME_COMMAND_REQUEST flush{};
  flush.Opcode = NVME_IO_FLUSH;
  flush.Nsid = 1;
  flush.AdminQueue = 0;
  flush.QueueId = disk->controller->IoQueueId;
  flush.Timeout = 1000;

  RequestCounts counts(*disk);
  for (auto _ : state) {
    NVME_COMMAND_REQUEST request = flush;
    UINT8 completion[NVME_COMPLETION_BUFFER_SIZE] = {};
    const EFI_STATUS status = execute->ExecuteCommand(disk->controller, &request, completion);
    if (status != EFI_SUCCESS) {
      state.SkipWithError(("flush failed: status " + std::to_string(status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(completion);
    counts.Tick();
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (DriverKind kind : {DriverKind::kLinked, DriverKind::kImage}) {
    // First in the group: it runs on the 512-byte platform the reads and
    // writes after it reuse.
    benchmark::RegisterBenchmark(("ExecuteFlush/" + spinetest::CaseNameOf(kind)).c_str(), BM_ExecuteFlush, kind)
        ->MinTime(kMinTimeSeconds)
        ->UseRealTime();
    for (int format = 0; format < static_cast<int>(std::size(kFormats)); ++format) {
      for (bool write : {false, true}) {
        for (uint64_t bytes : kSizes) {
          const std::string name = "BlockIo/" + spinetest::CaseNameOf(kind) + "/" + kFormats[format].name + "/" +
                                   (write ? "Write" : "Read") + "/" + SizeName(bytes);
          benchmark::RegisterBenchmark(name.c_str(), BM_BlockIo, kind, format, bytes, write)
              ->MinTime(kMinTimeSeconds)
              ->UseRealTime();
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_disk.reset();
  return 0;
}
