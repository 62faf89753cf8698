/*
 * Replaces the function members of the installed Block I/O interfaces with static functions that
 * call the saved originals and tally each request. Firmware callers pass only the interface
 * pointer, so the statics find the recorder through one file-wide pointer. The constructor saves
 * and swaps the members, Count does the shared bookkeeping, and the destructor swaps them back.
 */
#include "tools/nvmebus/block_io_recorder.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include "host/environment.h"

namespace nvmebus {
namespace {

BlockIoRecorder *g_recorder = nullptr;

}  // namespace

BlockIoRecorder::BlockIoRecorder(host::FirmwareEnvironment &env, sim::VirtualClock &clock) : env_(env), clock_(clock) {
  if (g_recorder != nullptr) throw std::logic_error("a Block I/O recorder is already running");
  for (EFI_HANDLE h : env.handles().Handles()) {
    void *interface = nullptr;
    if (EFI_ERROR(env.handles().HandleProtocol(h, &EFI_BLOCK_IO_PROTOCOL_GUID, &interface)) || interface == nullptr)
      continue;
    auto *p = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface);
    // One interface can sit on several handles. Saving it twice would store the recorder's own
    // functions as the originals, and the first request would then call itself without end.
    if (originals_.count(p) != 0) continue;
    originals_[p] = Original{p->Reset, p->ReadBlocks, p->WriteBlocks, p->FlushBlocks};
    p->Reset = Reset;
    p->ReadBlocks = Read;
    p->WriteBlocks = Write;
    p->FlushBlocks = Flush;
  }
  g_recorder = this;
}

BlockIoRecorder::~BlockIoRecorder() {
  // Addresses are looked up among the interfaces installed now before any is written to, because a
  // key of originals_ may point to freed memory.
  std::set<void *> installed;
  for (EFI_HANDLE h : env_.handles().Handles()) {
    void *interface = nullptr;
    if (!EFI_ERROR(env_.handles().HandleProtocol(h, &EFI_BLOCK_IO_PROTOCOL_GUID, &interface))) installed.insert(interface);
  }
  for (auto &[p, o] : originals_) {
    if (installed.count(p) == 0) continue;
    p->Reset = o.reset;
    p->ReadBlocks = o.read;
    p->WriteBlocks = o.write;
    p->FlushBlocks = o.flush;
  }
  g_recorder = nullptr;
}

template <typename Call>
EFI_STATUS BlockIoRecorder::Count(Call &&call, uint64_t *counter, uint64_t bytes, uint64_t *byte_counter) {
  // Only the call that finds depth_ at 0 is tallied. A partition read raises it to 1, so the disk
  // read it causes is passed on without being counted.
  const bool outer = depth_++ == 0;
  const uint64_t start = clock_.NowNs();
  const auto wall_start = std::chrono::steady_clock::now();
  const EFI_STATUS status = call();
  --depth_;
  if (outer) {
    ++*counter;
    tally_.firmware_ns += clock_.NowNs() - start;
    tally_.wall_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_start).count());
    if (EFI_ERROR(status)) ++tally_.failed;
    // A failed request counts in its own counter and in failed, but adds no bytes.
    if (byte_counter != nullptr && !EFI_ERROR(status)) *byte_counter += bytes;
  }
  return status;
}

EFI_STATUS EFIAPI BlockIoRecorder::Reset(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended) noexcept {
  BlockIoRecorder &r = *g_recorder;
  const Original &o = r.originals_.at(self);
  return r.Count([&] { return o.reset(self, extended); }, &r.tally_.resets, 0, nullptr);
}

EFI_STATUS EFIAPI BlockIoRecorder::Read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN bytes,
                                        VOID *buffer) noexcept {
  BlockIoRecorder &r = *g_recorder;
  const Original &o = r.originals_.at(self);
  // Sizes are noted before the call, so failed reads appear in the histogram too. The depth test
  // matches the one in Count.
  if (r.depth_ == 0) ++r.tally_.read_sizes[bytes];
  return r.Count([&] { return o.read(self, media_id, lba, bytes, buffer); }, &r.tally_.reads, bytes,
                 &r.tally_.bytes_read);
}

EFI_STATUS EFIAPI BlockIoRecorder::Write(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN bytes,
                                         VOID *buffer) noexcept {
  BlockIoRecorder &r = *g_recorder;
  const Original &o = r.originals_.at(self);
  return r.Count([&] { return o.write(self, media_id, lba, bytes, buffer); }, &r.tally_.writes, bytes,
                 &r.tally_.bytes_written);
}

EFI_STATUS EFIAPI BlockIoRecorder::Flush(EFI_BLOCK_IO_PROTOCOL *self) noexcept {
  BlockIoRecorder &r = *g_recorder;
  const Original &o = r.originals_.at(self);
  return r.Count([&] { return o.flush(self); }, &r.tally_.flushes, 0, nullptr);
}

}  // namespace nvmebus
