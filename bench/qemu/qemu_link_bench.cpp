// What one access costs over the QEMU link: a configuration read, a BAR
// register read (each one qtest round trip), a pipelined register write, and
// a 4 KiB read or write command at queue depth 1 (doorbell, completion poll
// in shared memory, head doorbell), from arena memory and from a caller
// buffer that the backend bounces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "tests/qemu/qemu_rig.h"

namespace {

using nvmetest::QemuRig;

std::unique_ptr<QemuRig> MakeRig(benchmark::State &state) {
  nvmetest::HelperOptions options = nvmetest::QemuHelperOptions();
  options.poll_interval_us = 1;
  try {
    return std::make_unique<QemuRig>(sim::qemu::QemuConfig{}, options);
  } catch (const sim::qemu::QemuError &e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_ConfigRead(benchmark::State &state) {
  auto rig = MakeRig(state);
  if (!rig) return;
  EFI_PCI_IO_PROTOCOL *io = rig->function().protocol();
  for (auto _ : state) {
    UINT32 id = 0;
    if (io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &id) != EFI_SUCCESS) state.SkipWithError("config read failed");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigRead)->UseRealTime();

void BM_RegisterRead(benchmark::State &state) {
  auto rig = MakeRig(state);
  if (!rig) return;
  EFI_PCI_IO_PROTOCOL *io = rig->function().protocol();
  for (auto _ : state) {
    UINT32 csts = 0;
    if (io->Mem.Read(io, EfiPciIoWidthUint32, 0, NVME_REG_CSTS, 1, &csts) != EFI_SUCCESS)
      state.SkipWithError("register read failed");
    benchmark::DoNotOptimize(csts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterRead)->UseRealTime();

// Writes are pipelined: their replies are collected in batches, and the
// final Flush collects the rest, so the figure includes every reply.
void BM_RegisterWritePipelined(benchmark::State &state) {
  auto rig = MakeRig(state);
  if (!rig) return;
  EFI_PCI_IO_PROTOCOL *io = rig->function().protocol();
  UINT32 aqa = 0x000F000F;  // harmless while the controller is disabled
  for (auto _ : state) {
    if (io->Mem.Write(io, EfiPciIoWidthUint32, 0, NVME_REG_AQA, 1, &aqa) != EFI_SUCCESS)
      state.SkipWithError("register write failed");
  }
  if (io->Flush(io) != EFI_SUCCESS) state.SkipWithError("flush failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterWritePipelined)->UseRealTime();

// A 4 KiB command at queue depth 1; range(0): 0 read, 1 write; range(1): 0
// data in arena memory, 1 data in a caller buffer outside it.
void BM_Command4KiB(benchmark::State &state) {
  auto rig = MakeRig(state);
  if (!rig) return;
  nvmetest::NvmeCommandHelper &nvme = rig->nvme();
  NVME_CQ_ENTRY cqe{};
  if (nvme.Enable() != EFI_SUCCESS || nvme.SetNumberOfQueues(1, 1, &cqe) != EFI_SUCCESS ||
      nvme.CreateIoQueuePair(1, 64, &cqe) != EFI_SUCCESS || NvmeStatusIsError(cqe.Status)) {
    state.SkipWithError("controller bring-up failed");
    return;
  }
  const bool write = state.range(0) == 1;
  nvmetest::DmaBuffer arena(nvme, 1);
  std::vector<uint8_t> caller(4096, 0x5A);
  uint8_t *data = state.range(1) == 1 ? caller.data() : arena.host();
  NVME_SQ_ENTRY c{};
  c.Opcode = write ? NVME_IO_WRITE : NVME_IO_READ;
  c.Nsid = 1;
  c.Cdw12 = 4096 / 512 - 1;
  uint64_t lba = 0;
  for (auto _ : state) {
    c.Cdw10 = static_cast<uint32_t>(lba);
    lba = (lba + 8) % 4096;
    EFI_STATUS s = nvme.Io(1, c, data, 4096,
                           write ? nvmetest::Direction::kToDevice : nvmetest::Direction::kFromDevice, &cqe);
    if (s != EFI_SUCCESS || NvmeStatusIsError(cqe.Status)) {
      state.SkipWithError(("command " + std::to_string(lba / 8) + " failed: status " + std::to_string(s) +
                           ", cid " + std::to_string(cqe.Cid) + ", sqid " + std::to_string(cqe.Sqid) +
                           ", sqhd " + std::to_string(cqe.Sqhd) + ", completion status " +
                           std::to_string(cqe.Status) + " " + rig->backend().last_error())
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Command4KiB)
    ->ArgNames({"write", "caller_buffer"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
