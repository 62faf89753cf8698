#include "fuzz/fuzz_rig.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <utility>

#include <sys/mman.h>

#include "nvmebus/entry.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/globals.h"
#include "nvmebus/list.h"
#include "sim/dma_fault.h"
#include "sim/nvme/controller.h"

namespace fuzzrig {
namespace {

constexpr size_t kTracedCommands = 40;
constexpr uint64_t kPauseStepNs = 1'000'000;
constexpr size_t kArenaBytes = 33u << 20;  // 32 MiB usable after the reserved first MiB

// One arena for every input of the process: mapping a fresh one per input
// costs more in page faults than the whole connect. Every allocation is
// filled when it is made, so nothing of an earlier input is seen.
host::EnvironmentOptions SharedArena() {
  static void *const arena =
      mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena == MAP_FAILED) Finding("cannot map the memory arena");
  host::EnvironmentOptions options;
  options.arena_base = arena;
  options.arena_bytes = kArenaBytes;
  options.arena_bus_base = 0;
  return options;
}

}  // namespace

std::string &Context() {
  static std::string context;
  return context;
}

void SetContext(std::string context) { Context() = std::move(context); }

void Finding(const std::string &what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  if (!Context().empty()) std::fprintf(stderr, "input: %s\n", Context().c_str());
  std::fflush(stderr);
  std::abort();
}

Platform::Platform() : env(SharedArena()) {
  NvmeRestoreLoadTimeGlobals();
  // The driver's busy waits spin on the time-stamp counter with a pause in
  // each turn, and its time limits are deadlines on that counter. A pause
  // that moves virtual time on by a millisecond (instead of 1 us) ends a
  // one-second command limit after a thousand looks instead of a million,
  // and a 1 ms ready poll in one turn: the limits keep their length in the
  // platform's time, only the turns go.
  env.cpu().SetPauseStepNs(kPauseStepNs);
}

host::PciFunctionRecord *Platform::AddController(const sim::nvme::ControllerConfig &config) {
  std::string error;
  return bus.AddNvmeController(config, {}, &error);
}

void Platform::LoadDriver() {
  const EFI_STATUS status = env.StartLinkedDriver(_ModuleEntryPoint, &image_);
  Require(status == EFI_SUCCESS, "the driver's entry point failed");
  for (EFI_HANDLE h : HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    if (b == nullptr || b->ImageHandle != image_) continue;
    binding_ = b;
    names_ = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface(h, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  }
  Require(binding_ != nullptr && names_ != nullptr, "the driver installed no binding or no component names");
}

EFI_STATUS Platform::Connect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  return env.BootServices()->ConnectController(controller, nullptr, remaining, FALSE);
}

EFI_STATUS Platform::Disconnect(EFI_HANDLE controller) {
  return env.BootServices()->DisconnectController(controller, nullptr, nullptr);
}

std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID &protocol) {
  return env.handles().HandlesWith(protocol);
}

void *Platform::Interface(EFI_HANDLE handle, const EFI_GUID &protocol) {
  return env.handles().Interface(handle, protocol);
}

LiveMemory Platform::Live() {
  LiveMemory out;
  for (const host::Allocation &a : env.memory().LiveAllocations()) out.insert(a.address);
  return out;
}

void Platform::CheckClean(DmaBlame blame) {
  std::ostringstream problems;
  for (const host::MemoryFault &f : env.memory().faults()) problems << "memory: " << f.description << "\n";
  if (!env.faults().empty()) problems << env.faults().ToString() << "\n";
  for (const sim::DmaFault &f : bus.DmaFaults()) {
    const bool overrun = f.kind == sim::DmaFaultKind::kPastLength || f.kind == sim::DmaFaultKind::kUnmapped ||
                         f.kind == sim::DmaFaultKind::kWrongDirection || f.kind == sim::DmaFaultKind::kAfterUnmap;
    if (blame == DmaBlame::kControllerMayOverrun && overrun) continue;
    problems << "DMA: " << f.description << "\n";
  }
  if (problems.str().empty()) return;
  // What each controller was asked to do, and the rules it saw broken, for
  // the triage of the finding.
  for (size_t i = 0; i < bus.size(); ++i) {
    sim::nvme::Controller *model = bus.at(i).nvme();
    if (model == nullptr) continue;
    const auto &entries = model->trace().entries();
    const size_t first = entries.size() > kTracedCommands ? entries.size() - kTracedCommands : 0;
    problems << "controller " << i << ", its last commands:\n";
    for (size_t e = first; e < entries.size(); ++e) problems << "  " << sim::nvme::CommandTrace::Format(entries[e]) << "\n";
    if (!model->checker().empty()) problems << "its protocol violations:\n" << model->checker().Describe() << "\n";
  }
  Finding(problems.str());
}

void Platform::CheckNothingLeft(const LiveMemory &before, const char *when) {
  std::set<uint64_t> kept;
  for (LIST_ENTRY *l = gDmaBufferSetList.ForwardLink; l != &gDmaBufferSetList; l = l->ForwardLink) {
    const auto *set = NVME_RECORD_FROM(l, NVME_DMA_BUFFER_SET, Link);
    for (const void *p : std::initializer_list<const void *>{set, set->AdminSqPage, set->AdminCqPage, set->IoSqPage,
                          set->IoCqPage, set->PrpListPage, set->QueueState,
                          set->MetadataPages}) {
      kept.insert(reinterpret_cast<uint64_t>(p));
    }
  }
  const LiveMemory now = Live();
  std::ostringstream out;
  for (uint64_t address : before) {
    if (now.count(address) == 0) out << " freed 0x" << std::hex << address << std::dec;
  }
  for (const host::Allocation &a : env.memory().LiveAllocations()) {
    if (before.count(a.address) == 0 && kept.count(a.address) == 0) {
      out << " left " << a.bytes << " bytes of type " << a.type;
    }
  }
  if (!out.str().empty()) Finding(std::string("memory ") + when + ":" + out.str());
}

size_t CheckedString(const CHAR16 *text, size_t limit, const char *what) {
  Require(text != nullptr, std::string(what) + ": null string with EFI_SUCCESS");
  for (size_t i = 0; i < limit; ++i) {
    if (text[i] == 0) return i;
  }
  Finding(std::string(what) + ": no NUL within the limit");
}

}  // namespace fuzzrig
