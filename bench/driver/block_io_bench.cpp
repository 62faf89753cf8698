// What the driver's data paths cost on the controller model, for the
// statically linked driver and for NvmeBusDxe.efi loaded by the PE loader:
//
// - Block I/O ReadBlocks and WriteBlocks of 4 KiB, 64 KiB and 1 MiB from a
//   page-aligned caller buffer, on namespaces of 512-byte blocks, 4096-byte
//   blocks, 512-byte blocks with 8 metadata bytes kept apart, the same with
//   the 8 bytes interleaved (extended LBA, through the bounce buffer), and
//   512-byte blocks with protection information (type 1, separate);
// - one Flush through NVME_EXECUTE_COMMAND_PROTOCOL, the bare command engine;
// - Throughput/...: 4 KiB and 1 MiB sequential reads and writes on a model
//   with a device latency, a transfer rate and a register-read cost, each
//   against what an ideal host would get from the same device;
// - ParallelThroughput/...: 1 MiB and 8 MiB sequential reads and writes on
//   a model that works on several commands at once, against the ideal host
//   on that device;
// - Connect/...: ConnectController of one controller with 1, 16, 128 and
//   1024 namespaces; ConnectTimed/... the same on the device with latency.
//
// Besides the wall time, each benchmark reports per request: the NVMe
// commands the model fetched, BAR register reads and writes, firmware pool
// and page allocations, PCI I/O Map and Unmap calls, and the firmware
// (virtual) time, in microseconds, that the request took. The figures are
// reported, not checked, so a regression shows up in the table.
//
// Under callgrind (bench/driver_instructions.py) each case zeroes the
// counters before its timed loop and dumps them after it, naming the case,
// its iteration count and where the image lies, so the script can sum the
// driver's own instructions per request.
//
// The wall time includes the controller model's work (DMA through its I/O
// page table, PRP walks, block copies), which is part of every figure.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "host/pe_loader.h"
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
  uint8_t pi_type;
  uint32_t data_bytes;
};
constexpr Format kFormats[] = {
    {"512", 0, false, 0, 512},
    {"4096", 4, false, 0, 4096},
    {"512+8sep", 1, false, 0, 512},
    {"512+8ext", 1, true, 0, 512},
    {"512+8pi1", 1, false, 1, 512},
};
constexpr int kPlainFormat = 0;

// The device of the throughput cases: a command completes kLatencyUs after
// it is fetched plus its bytes at kBytesPerUs, and every register read takes
// kRegisterReadNs, and it works on one command at a time (the
// commands a host puts in together wait for each other). An ideal host
// rings the doorbell, reads nothing and sees
// each completion the moment it is posted; at queue depth one it spends
// commands x latency + bytes / rate on a request. The commands are as many
// as the controller's largest transfer (MDTS) needs.
constexpr uint32_t kLatencyUs = 10;
constexpr uint32_t kBytesPerUs = 4000;  // 4 GB/s
constexpr uint32_t kRegisterReadNs = 1000;

// The device of the parallel throughput cases: up to kParallelCommands
// commands worked on at once, each kParallelLatencyUs after its fetch, their
// data over one link of kParallelBytesPerUs, a transfer limit of 128 KiB
// (the model's MDTS 5), register reads as above. An ideal host keeps the
// device busy: one latency and the bytes over the link per request. A host
// at queue depth one spends commands x (latency + its bytes over the link).
constexpr uint32_t kParallelLatencyUs = 80;
constexpr uint32_t kParallelBytesPerUs = 3200;  // 3.2 GB/s
constexpr uint32_t kParallelCommands = 8;

// A model with no latency (the cost cases), with the device timing above,
// or the parallel device.
enum class Timing { kInstant, kDevice, kParallel };

constexpr uint64_t kSizes[] = {4u << 10, 64u << 10, 1u << 20};

std::string SizeName(uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + "MiB" : std::to_string(bytes >> 10) + "KiB";
}

// One booted platform: a firmware environment, one model controller with
// one namespace in the chosen format, the driver loaded and connected.
struct Disk {
  DriverKind kind;
  int format;
  Timing timing;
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

Disk *AcquireDisk(DriverKind kind, int format, Timing timing, std::string *why) {
  if (g_disk != nullptr && g_disk->kind == kind && g_disk->format == format && g_disk->timing == timing)
    return g_disk.get();
  g_disk.reset();
  if (kind == DriverKind::kImage && !spinetest::ImageAvailable(why)) return nullptr;

  auto disk = std::make_unique<Disk>();
  disk->kind = kind;
  disk->format = format;
  disk->timing = timing;
  disk->rig = std::make_unique<spinetest::DriverRig>(kind);
  const Format &f = kFormats[format];
  sim::nvme::ControllerConfig config;
  config.namespaces = {
      spinetest::FormattedNamespace(1, f.index, f.extended, f.pi_type, kNamespaceDataBytes / f.data_bytes)};
  if (timing == Timing::kDevice) {
    config.io_latency_us = kLatencyUs;
    config.bytes_per_us = kBytesPerUs;
    config.register_read_ns = kRegisterReadNs;
    config.parallel_commands = 1;  // one command at a time, whatever the host puts in
  }
  if (timing == Timing::kParallel) {
    config.io_latency_us = kParallelLatencyUs;
    config.bytes_per_us = kParallelBytesPerUs;
    config.parallel_commands = kParallelCommands;
    config.register_read_ns = kRegisterReadNs;
  }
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

// Under callgrind: writes the costs since the last zeroing as one dump
// whose description names the case, its iteration count and the image's
// address range (empty for the linked driver). Outside valgrind it does
// nothing.
void CallgrindDump(const std::string &name, int64_t iterations, spinetest::DriverRig &rig) {
  if (!RUNNING_ON_VALGRIND) return;
  uint64_t base = 0;
  uint64_t size = 0;
  if (rig.kind() == DriverKind::kImage) {
    if (const host::LoadedImage *image = rig.env.ImageOf(rig.image())) {
      base = reinterpret_cast<uintptr_t>(image->Base());
      size = image->Size();
    }
  }
  char label[256];
  std::snprintf(label, sizeof(label), "case=%s iterations=%" PRId64 " image=0x%" PRIx64 "+0x%" PRIx64, name.c_str(),
                iterations, base, size);
  CALLGRIND_DUMP_STATS_AT(label);
}

// Counts taken around the timed loop; the trace is emptied as it goes and
// its entries summed.
class RequestCounts {
 public:
  // `name` labels the callgrind dump of the timed loop.
  RequestCounts(Disk &disk, std::string name) : disk_(disk), name_(std::move(name)) {
    disk_.model().trace().Clear();
    allocations_ = disk_.rig->env.memory().counters().allocations;
    map_calls_ = disk_.function->function().map_calls();
    unmap_calls_ = disk_.function->function().unmap_calls();
    register_reads_ = disk_.model().register_reads();
    register_writes_ = disk_.model().register_writes();
    start_ns_ = disk_.rig->env.clock().NowNs();
    CALLGRIND_ZERO_STATS;
  }
  // Firmware time since construction.
  uint64_t ElapsedNs() const { return disk_.rig->env.clock().NowNs() - start_ns_; }
  // Between requests: keeps the trace short.
  void Tick() {
    auto &trace = disk_.model().trace();
    if (trace.entries().size() >= kTraceFlushEntries) {
      commands_ += trace.entries().size();
      trace.Clear();
    }
  }
  void Report(benchmark::State &state) {
    CallgrindDump(name_, state.iterations(), *disk_.rig);
    commands_ += disk_.model().trace().entries().size();
    disk_.model().trace().Clear();
    const uint64_t allocations = disk_.rig->env.memory().counters().allocations - allocations_;
    const uint64_t map_calls = disk_.function->function().map_calls() - map_calls_;
    const auto per_request = benchmark::Counter::kAvgIterations;
    state.counters["cmds/req"] = benchmark::Counter(static_cast<double>(commands_), per_request);
    state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations), per_request);
    const uint64_t unmap_calls = disk_.function->function().unmap_calls() - unmap_calls_;
    state.counters["maps/req"] = benchmark::Counter(static_cast<double>(map_calls), per_request);
    state.counters["unmaps/req"] = benchmark::Counter(static_cast<double>(unmap_calls), per_request);
    state.counters["rd/req"] =
        benchmark::Counter(static_cast<double>(disk_.model().register_reads() - register_reads_), per_request);
    state.counters["wr/req"] =
        benchmark::Counter(static_cast<double>(disk_.model().register_writes() - register_writes_), per_request);
    state.counters["fw_us/req"] = benchmark::Counter(static_cast<double>(ElapsedNs()) / 1000.0, per_request);
    // A driver that broke a rule of the bus, the memory services or the
    // model during the run has no figure worth reading.
    ::testing::AssertionResult clean = disk_.rig->Clean();
    if (!clean) state.SkipWithError(("platform not clean: " + std::string(clean.message())).c_str());
  }

 private:
  Disk &disk_;
  std::string name_;
  uint64_t commands_ = 0;
  uint64_t allocations_ = 0;
  uint64_t map_calls_ = 0;
  uint64_t unmap_calls_ = 0;
  uint64_t register_reads_ = 0;
  uint64_t register_writes_ = 0;
  uint64_t start_ns_ = 0;
};

void BM_BlockIo(benchmark::State &state, std::string name, DriverKind kind, int format, Timing timing, uint64_t bytes, bool write) {
  std::string why;
  Disk *disk = AcquireDisk(kind, format, timing, &why);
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

  RequestCounts counts(*disk, name);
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
  if (timing == Timing::kDevice && state.iterations() > 0) {
    // The ideal host's time for one request on this device, against the
    // firmware time the driver took.
    const sim::nvme::ControllerConfig &device = disk->model().config();
    const uint64_t max_transfer = device.mdts == 0 ? 0 : (uint64_t{1} << device.mdts) * (4096u << device.mpsmin);
    const uint64_t commands = max_transfer == 0 ? 1 : (bytes + max_transfer - 1) / max_transfer;
    const double ideal_ns =
        static_cast<double>(commands * kLatencyUs * 1000) + static_cast<double>(bytes) * 1000.0 / kBytesPerUs;
    const double taken_ns = static_cast<double>(counts.ElapsedNs()) / static_cast<double>(state.iterations());
    state.counters["limit_us/req"] = ideal_ns / 1000.0;
    state.counters["of_limit"] = taken_ns > 0 ? ideal_ns / taken_ns : 0;
    state.counters["fw_MBps"] = taken_ns > 0 ? static_cast<double>(bytes) * 1000.0 / taken_ns : 0;
  }
  if (timing == Timing::kParallel && state.iterations() > 0) {
    const double transfer_ns = static_cast<double>(bytes) * 1000.0 / kParallelBytesPerUs;
    const double ideal_ns = static_cast<double>(kParallelLatencyUs) * 1000 + transfer_ns;
    const uint64_t max_transfer = uint64_t{1} << disk->model().config().mdts << 12;
    const uint64_t commands = (bytes + max_transfer - 1) / max_transfer;
    const double taken_ns = static_cast<double>(counts.ElapsedNs()) / static_cast<double>(state.iterations());
    state.counters["limit_us/req"] = ideal_ns / 1000.0;
    state.counters["qd1_us/req"] = (static_cast<double>(commands * kParallelLatencyUs) * 1000 + transfer_ns) / 1000.0;
    state.counters["of_limit"] = taken_ns > 0 ? ideal_ns / taken_ns : 0;
    state.counters["fw_MBps"] = taken_ns > 0 ? static_cast<double>(bytes) * 1000.0 / taken_ns : 0;
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// One Flush of namespace 1 on the I/O queue, handed straight to the command
// engine through the protocol other platform drivers use.
void BM_ExecuteFlush(benchmark::State &state, std::string name, DriverKind kind) {
  std::string why;
  Disk *disk = AcquireDisk(kind, kPlainFormat, Timing::kInstant, &why);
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

  RequestCounts counts(*disk, name);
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

// ConnectController of one controller with `count` namespaces of a few
// blocks each, on a fresh platform per iteration; only the connect is
// timed (and, under callgrind, collected). With the device timing, admin
// commands take the device latency as well, so the firmware time is what
// a boot would spend on the connect.
void BM_Connect(benchmark::State &state, std::string name, DriverKind kind, Timing timing, uint32_t count) {
  g_disk.reset();  // the linked driver's globals: one platform at a time
  std::string why;
  if (kind == DriverKind::kImage && !spinetest::ImageAvailable(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  sim::nvme::ControllerConfig config;
  config.namespaces.clear();
  for (uint32_t nsid = 1; nsid <= count; ++nsid)
    config.namespaces.push_back(spinetest::FormattedNamespace(nsid, 0, false, 0, 64));
  if (timing == Timing::kDevice) {
    config.admin_latency_us = kLatencyUs;
    config.io_latency_us = kLatencyUs;
    config.bytes_per_us = kBytesPerUs;
    config.register_read_ns = kRegisterReadNs;
  }
  uint64_t firmware_ns = 0;
  uint64_t commands = 0;
  uint64_t register_reads = 0;
  uint64_t register_writes = 0;
  uint64_t block_ios = 0;
  uint64_t image_base = 0;
  uint64_t image_size = 0;
  CALLGRIND_ZERO_STATS;
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;  // off for the set-up
    auto rig = std::make_unique<spinetest::DriverRig>(kind);
    host::PciFunctionRecord *function = rig->AddController(config);
    EFI_STATUS status = function == nullptr ? EFI_DEVICE_ERROR : rig->Load();
    if (status != EFI_SUCCESS) {
      CALLGRIND_TOGGLE_COLLECT;
      state.SkipWithError(("set-up failed: status " + std::to_string(status)).c_str());
      break;
    }
    if (kind == DriverKind::kImage) {
      if (const host::LoadedImage *image = rig->env.ImageOf(rig->image())) {
        image_base = reinterpret_cast<uintptr_t>(image->Base());
        image_size = image->Size();
      }
    }
    const uint64_t start_ns = rig->env.clock().NowNs();
    const uint64_t reads_before = function->nvme()->register_reads();
    const uint64_t writes_before = function->nvme()->register_writes();
    const auto start = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;  // on for the connect
    status = rig->Connect(function->handle());
    CALLGRIND_TOGGLE_COLLECT;  // off for the checks and the tear-down
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    firmware_ns += rig->env.clock().NowNs() - start_ns;
    commands += function->nvme()->trace().entries().size();
    register_reads += function->nvme()->register_reads() - reads_before;
    register_writes += function->nvme()->register_writes() - writes_before;
    block_ios = rig->env.handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size();
    if (status != EFI_SUCCESS || block_ios != count) {
      CALLGRIND_TOGGLE_COLLECT;
      state.SkipWithError(("connect: status " + std::to_string(status) + ", " + std::to_string(block_ios) +
                           " Block I/O instances for " + std::to_string(count) + " namespaces")
                              .c_str());
      break;
    }
    ::testing::AssertionResult clean = rig->Clean();
    rig.reset();
    CALLGRIND_TOGGLE_COLLECT;
    if (!clean) {
      state.SkipWithError(("platform not clean: " + std::string(clean.message())).c_str());
      break;
    }
  }
  if (RUNNING_ON_VALGRIND) {
    char label[256];
    std::snprintf(label, sizeof(label), "case=%s iterations=%" PRId64 " image=0x%" PRIx64 "+0x%" PRIx64,
                  name.c_str(), static_cast<int64_t>(state.iterations()), image_base, image_size);
    CALLGRIND_DUMP_STATS_AT(label);
  }
  const auto per_connect = benchmark::Counter::kAvgIterations;
  state.counters["fw_us/req"] = benchmark::Counter(static_cast<double>(firmware_ns) / 1000.0, per_connect);
  state.counters["cmds/req"] = benchmark::Counter(static_cast<double>(commands), per_connect);
  state.counters["rd/req"] = benchmark::Counter(static_cast<double>(register_reads), per_connect);
  state.counters["wr/req"] = benchmark::Counter(static_cast<double>(register_writes), per_connect);
  state.counters["namespaces"] = static_cast<double>(count);
}

void RegisterAll() {
  for (DriverKind kind : {DriverKind::kLinked, DriverKind::kImage}) {
    // First in the group: it runs on the 512-byte platform the reads and
    // writes after it reuse.
    const std::string flush = "ExecuteFlush/" + spinetest::CaseNameOf(kind);
    benchmark::RegisterBenchmark(flush.c_str(), BM_ExecuteFlush, flush, kind)
        ->MinTime(kMinTimeSeconds)
        ->UseRealTime();
    for (int format = 0; format < static_cast<int>(std::size(kFormats)); ++format) {
      for (bool write : {false, true}) {
        for (uint64_t bytes : kSizes) {
          const std::string name = "BlockIo/" + spinetest::CaseNameOf(kind) + "/" + kFormats[format].name + "/" +
                                   (write ? "Write" : "Read") + "/" + SizeName(bytes);
          benchmark::RegisterBenchmark(name.c_str(), BM_BlockIo, name, kind, format, Timing::kInstant, bytes, write)
              ->MinTime(kMinTimeSeconds)
              ->UseRealTime();
        }
      }
    }
    for (bool write : {false, true}) {
      for (uint64_t bytes : {uint64_t{4} << 10, uint64_t{1} << 20}) {
        const std::string name = "Throughput/" + spinetest::CaseNameOf(kind) + "/512/" + (write ? "Write" : "Read") +
                                 "/" + SizeName(bytes);
        benchmark::RegisterBenchmark(name.c_str(), BM_BlockIo, name, kind, kPlainFormat, Timing::kDevice, bytes, write)
            ->MinTime(kMinTimeSeconds)
            ->UseRealTime();
      }
    }
    for (bool write : {false, true}) {
      for (uint64_t bytes : {uint64_t{1} << 20, uint64_t{8} << 20}) {
        const std::string name = "ParallelThroughput/" + spinetest::CaseNameOf(kind) + "/512/" +
                                 (write ? "Write" : "Read") + "/" + SizeName(bytes);
        benchmark::RegisterBenchmark(name.c_str(), BM_BlockIo, name, kind, kPlainFormat, Timing::kParallel, bytes,
                                     write)
            ->MinTime(kMinTimeSeconds)
            ->UseRealTime();
      }
    }
    for (Timing timing : {Timing::kInstant, Timing::kDevice}) {
      for (uint32_t count : {1u, 16u, 128u, 1024u}) {
        const std::string name = std::string(timing == Timing::kInstant ? "Connect/" : "ConnectTimed/") +
                                 spinetest::CaseNameOf(kind) + "/" + std::to_string(count);
        benchmark::RegisterBenchmark(name.c_str(), BM_Connect, name, kind, timing, count)
            ->Iterations(count >= 1024 ? 2 : count >= 128 ? 5 : 20)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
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
