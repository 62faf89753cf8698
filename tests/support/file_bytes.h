// Bytes of a disk image file read or written behind the controller's back,
// so tests compare what a command did with what landed in the file. A file
// that cannot be opened or a short transfer fails the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nvmetest {

inline std::vector<uint8_t> ReadFileBytes(const std::string &path, uint64_t offset, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  EXPECT_EQ(::pread(fd, out.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes)) << path;
  ::close(fd);
  return out;
}

inline void WriteFileBytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()))
      << path;
  ::close(fd);
}

}  // namespace nvmetest
