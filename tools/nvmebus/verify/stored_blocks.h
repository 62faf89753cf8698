// Where `nvmebus verify` reads what a namespace really stores, past the
// driver and the controller's queues: the model's own store (data and
// metadata), or the disk file QEMU writes (data only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim::nvme {
class Namespace;
}

namespace nvmebus {

class StoredBlocks {
 public:
  virtual ~StoredBlocks() = default;
  virtual uint64_t blocks() const = 0;
  // True when Read delivers the blocks' metadata too.
  virtual bool has_metadata() const = 0;
  // Blocks [lba, lba + count): data_bytes each into `data` and, with
  // has_metadata(), metadata_bytes each into `metadata`. False when the
  // store cannot be read.
  virtual bool Read(uint64_t lba, uint64_t count, uint8_t *data, uint8_t *metadata) = 0;
};

// The model namespace's store.
std::unique_ptr<StoredBlocks> ModelStoredBlocks(sim::nvme::Namespace &ns);
// A raw disk file whose first `blocks` blocks of `block_size` bytes are the
// namespace's data (QEMU keeps metadata after them).
std::unique_ptr<StoredBlocks> DiskFileStoredBlocks(const std::string &path, uint32_t block_size, uint64_t blocks);

}  // namespace nvmebus
