/*
 * Gives the verifier two ways to read stored blocks behind one interface, chosen by the factory
 * functions at the end. Both check the range before they read; the model delivers metadata as
 * well, the file only data, and has_metadata() tells the caller which to expect.
 */
#include "tools/nvmebus/verify/stored_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include "sim/nvme/namespace.h"

namespace nvmebus {
namespace {

class ModelStore : public StoredBlocks {
 public:
  explicit ModelStore(sim::nvme::Namespace &ns) : ns_(ns) {}
  uint64_t blocks() const override { return ns_.blocks(); }
  bool has_metadata() const override { return true; }
  bool Read(uint64_t lba, uint64_t count, uint8_t *data, uint8_t *metadata) override {
    // Subtracting after the first test cannot wrap, as lba + count could: of 100 blocks, 20 from
    // LBA 90 are refused because only 10 remain.
    if (lba > ns_.blocks() || count > ns_.blocks() - lba) return false;
    return ns_.Read(lba, count, data, metadata);
  }

 private:
  sim::nvme::Namespace &ns_;
};

class DiskFile : public StoredBlocks {
 public:
  // A failed open is not reported here; it shows as Read returning false.
  DiskFile(const std::string &path, uint32_t block_size, uint64_t blocks)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), block_size_(block_size), blocks_(blocks) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DiskFile(const DiskFile &) = delete;
  DiskFile &operator=(const DiskFile &) = delete;

  uint64_t blocks() const override { return blocks_; }
  bool has_metadata() const override { return false; }
  bool Read(uint64_t lba, uint64_t count, uint8_t *data, uint8_t *) override {
    if (fd_ < 0 || lba > blocks_ || count > blocks_ - lba) return false;
    uint64_t done = 0;
    const uint64_t bytes = count * block_size_;
    while (done < bytes) {
      // pread may deliver less than asked, so each round continues at the byte reached.
      const ssize_t got = ::pread(fd_, data + done, bytes - done, static_cast<off_t>(lba * block_size_ + done));
      // Zero means the file ended early; data may then be partly filled.
      if (got <= 0) return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint32_t block_size_;
  uint64_t blocks_;
};

}  // namespace

std::unique_ptr<StoredBlocks> ModelStoredBlocks(sim::nvme::Namespace &ns) { return std::make_unique<ModelStore>(ns); }

std::unique_ptr<StoredBlocks> DiskFileStoredBlocks(const std::string &path, uint32_t block_size, uint64_t blocks) {
  return std::make_unique<DiskFile>(path, block_size, blocks);
}

}  // namespace nvmebus
