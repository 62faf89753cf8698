// Where a namespace keeps its logical block data: sparse RAM (unwritten
// blocks read as zeros) or a raw image file, so a real disk image can be
// served. Metadata is not kept here (see Namespace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::nvme {

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // Whole blocks; the caller checks the range. False on an I/O failure.
  virtual bool Read(uint64_t lba, uint64_t count, uint8_t *dst) = 0;
  virtual bool Write(uint64_t lba, uint64_t count, const uint8_t *src) = 0;
  // Makes the blocks read as zeros.
  virtual bool Erase(uint64_t lba, uint64_t count) = 0;
};

class RamBlockStore final : public BlockStore {
 public:
  explicit RamBlockStore(uint32_t block_bytes) : block_bytes_(block_bytes) {}
  bool Read(uint64_t lba, uint64_t count, uint8_t *dst) override;
  bool Write(uint64_t lba, uint64_t count, const uint8_t *src) override;
  bool Erase(uint64_t lba, uint64_t count) override;
  size_t blocks_stored() const { return blocks_.size(); }

 private:
  uint32_t block_bytes_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> blocks_;
};

class FileBlockStore final : public BlockStore {
 public:
  // Opens the file; null with *error set when it cannot be opened.
  static std::unique_ptr<FileBlockStore> Open(const std::string &path, uint32_t block_bytes, bool read_only,
                                              std::string *error);
  ~FileBlockStore() override;
  bool Read(uint64_t lba, uint64_t count, uint8_t *dst) override;
  bool Write(uint64_t lba, uint64_t count, const uint8_t *src) override;
  bool Erase(uint64_t lba, uint64_t count) override;
  uint64_t size_bytes() const { return size_bytes_; }

 private:
  FileBlockStore(int fd, uint32_t block_bytes, bool read_only, uint64_t size_bytes)
      : fd_(fd), block_bytes_(block_bytes), read_only_(read_only), size_bytes_(size_bytes) {}
  int fd_;
  uint32_t block_bytes_;
  bool read_only_;
  uint64_t size_bytes_;
};

}  // namespace sim::nvme
