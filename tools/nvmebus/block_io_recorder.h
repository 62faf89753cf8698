// Watches the Block I/O requests an application makes: while it lives,
// every Block I/O interface installed at its construction has its members
// routed through a recorder (then on to the interface's own member), and
// each request is counted with its size and the firmware time it took.
// Requests made from inside another recorded request (a partition's Block
// I/O reading its disk) count once, as the outer one. The interfaces get
// their own members back when the recorder ends (those still installed: an
// interface uninstalled meanwhile may be gone).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "efi/protocol/block_io.h"
#include "sim/clock.h"

namespace host {
class FirmwareEnvironment;
}

namespace nvmebus {

struct BlockIoTally {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t flushes = 0;
  uint64_t resets = 0;
  uint64_t failed = 0;        // requests that returned an error status
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t firmware_ns = 0;   // virtual time spent inside the requests
  uint64_t wall_ns = 0;       // host time spent inside them (the simulation's own cost)
  std::map<uint64_t, uint64_t> read_sizes;  // bytes -> requests
  uint64_t requests() const { return reads + writes + flushes + resets; }
};

class BlockIoRecorder {
 public:
  BlockIoRecorder(host::FirmwareEnvironment &env, sim::VirtualClock &clock);
  ~BlockIoRecorder();
  BlockIoRecorder(const BlockIoRecorder &) = delete;
  BlockIoRecorder &operator=(const BlockIoRecorder &) = delete;

  const BlockIoTally &tally() const { return tally_; }

 private:
  struct Original {
    EFI_BLOCK_RESET reset;
    EFI_BLOCK_READ read;
    EFI_BLOCK_WRITE write;
    EFI_BLOCK_FLUSH flush;
  };

  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended) noexcept;
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN bytes,
                                VOID *buffer) noexcept;
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN bytes,
                                 VOID *buffer) noexcept;
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *self) noexcept;

  template <typename Call>
  EFI_STATUS Count(Call &&call, uint64_t *counter, uint64_t bytes, uint64_t *byte_counter);

  host::FirmwareEnvironment &env_;
  sim::VirtualClock &clock_;
  std::map<EFI_BLOCK_IO_PROTOCOL *, Original> originals_;
  BlockIoTally tally_;
  unsigned depth_ = 0;
};

}  // namespace nvmebus
