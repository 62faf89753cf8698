// The shadow copy of one namespace under `nvmebus verify`: what every block
// must hold (its data, and the metadata the controller must have stored
// with it), kept by the workload as its writes succeed.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/nvmebus/platform/boot_options.h"

namespace nvmebus {

class ShadowDisk {
 public:
  // `initial` holds blocks * data_bytes bytes: the disk before the run.
  ShadowDisk(const NamespaceFormat &format, uint64_t blocks, std::vector<uint8_t> initial);

  uint64_t blocks() const { return blocks_; }
  uint32_t block_size() const { return format_.data_bytes; }
  const NamespaceFormat &format() const { return format_; }
  const uint8_t *Block(uint64_t lba) const { return data_.data() + lba * format_.data_bytes; }

  // A successful write of `count` blocks at `lba`.
  void Write(uint64_t lba, uint64_t count, const uint8_t *data);
  // A failed write: what the store holds now, whose metadata is no longer
  // known.
  void Resync(uint64_t lba, uint64_t count, const uint8_t *stored);

  // The blocks of `data` (count blocks from lba) that differ from the
  // shadow; *first is the index of the first one (when any).
  uint64_t Compare(uint64_t lba, uint64_t count, const uint8_t *data, uint64_t *first) const;
  // The blocks that are neither the shadow's nor all zeros (what a failed
  // read may leave in the caller's buffer).
  uint64_t CompareOrZero(uint64_t lba, uint64_t count, const uint8_t *data) const;

  // The metadata the controller must hold for block `lba` (metadata_bytes
  // of the format): zeros (the driver writes no metadata of its own), with
  // the protection information tuple the controller inserts for a block the
  // run wrote, the reference tag starting at the LBA for types 1 and 2.
  // False when it is not known (a block a failed write may have changed).
  bool ExpectedMetadata(uint64_t lba, uint8_t *metadata) const;

 private:
  enum class State : uint8_t { kInitial, kWritten, kUnknown };

  NamespaceFormat format_;
  uint64_t blocks_;
  std::vector<uint8_t> data_;
  std::vector<State> state_;
};

}  // namespace nvmebus
