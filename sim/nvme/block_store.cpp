/*
 * Moves whole logical blocks between a caller's buffer and either a hash map keyed by LBA or an
 * open file, where a block's offset is its LBA times the block size. Both stores return zeros for
 * blocks they do not hold, so a reader cannot tell unwritten from erased. The map forgets erased
 * blocks, whereas the file has zeros written over them.
 */
#include "sim/nvme/block_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::nvme {

bool RamBlockStore::Read(uint64_t lba, uint64_t count, uint8_t *dst) {
  for (uint64_t i = 0; i < count; ++i) {
    auto it = blocks_.find(lba + i);
    uint8_t *out = dst + i * block_bytes_;
    if (it == blocks_.end()) {
      std::memset(out, 0, block_bytes_);
    } else {
      std::memcpy(out, it->second.data(), block_bytes_);
    }
  }
  return true;
}

bool RamBlockStore::Write(uint64_t lba, uint64_t count, const uint8_t *src) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *in = src + i * block_bytes_;
    blocks_[lba + i].assign(in, in + block_bytes_);
  }
  return true;
}

bool RamBlockStore::Erase(uint64_t lba, uint64_t count) {
  // Walks whichever is smaller, the map or the range: with 3 blocks stored, erasing 1000000 costs
  // 3 tests.
  if (count >= blocks_.size()) {
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      // Subtracting after the lower-bound test avoids computing lba + count, which could wrap.
      it = (it->first >= lba && it->first - lba < count) ? blocks_.erase(it) : std::next(it);
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) blocks_.erase(lba + i);
  }
  return true;
}

std::unique_ptr<FileBlockStore> FileBlockStore::Open(const std::string &path, uint32_t block_bytes,
                                                     bool read_only, std::string *error) {
  const int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may change errno.
    if (error) *error = "cannot stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileBlockStore>(
      new FileBlockStore(fd, block_bytes, read_only, static_cast<uint64_t>(st.st_size)));
}

FileBlockStore::~FileBlockStore() { ::close(fd_); }

bool FileBlockStore::Read(uint64_t lba, uint64_t count, uint8_t *dst) {
  const uint64_t bytes = count * block_bytes_;
  uint64_t done = 0;
  while (done < bytes) {
    // A read may return fewer bytes than asked, so each pass resumes at done. With 512-byte
    // blocks, LBA 3, count 2 and a file of 2048 bytes, the first pass gets 512 bytes at offset
    // 1536, the next gets 0, and the last 512 are zeroed.
    const ssize_t n = ::pread(fd_, dst + done, bytes - done, static_cast<off_t>(lba * block_bytes_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of the file: zeros
      std::memset(dst + done, 0, bytes - done);
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool FileBlockStore::Write(uint64_t lba, uint64_t count, const uint8_t *src) {
  if (read_only_) return false;
  const uint64_t bytes = count * block_bytes_;
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(fd_, src + done, bytes - done, static_cast<off_t>(lba * block_bytes_ + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is treated as failure, or the loop could spin without progress. Bytes written
    // by earlier passes stay in the file.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool FileBlockStore::Erase(uint64_t lba, uint64_t count) {
  const uint64_t chunk = 256;
  std::vector<uint8_t> zeros(chunk * block_bytes_, 0);
  // One zero buffer serves all chunks, which bounds memory for large ranges: 600 blocks go out as
  // 256, 256 and 88.
  for (uint64_t i = 0; i < count; i += chunk) {
    if (!Write(lba + i, count - i < chunk ? count - i : chunk, zeros.data())) return false;
  }
  return true;
}

}  // namespace sim::nvme
