// The QEMU process: start, the machine it builds, shared guest RAM, and that
// every way of ending it leaves no process, socket, directory or shared
// memory file behind.
#include "sim/qemu/qemu_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/qemu/qemu_test_support.h"

namespace sim::qemu {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// True while `pid` is a live (not zombie) process.
bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Bounded wait for a process we cannot reap (it is not our child).
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    if (!ProcessRuns(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Function {
  unsigned device;
  uint32_t id, class_code;
};

std::vector<Function> ScanBus0(QtestClient &q) {
  std::vector<Function> found;
  for (unsigned dev = 0; dev < 32; ++dev) {
    uint32_t id = q.ConfigRead(dev, 0, 0, 4);
    if (id == 0xFFFFFFFFu) continue;
    found.push_back({dev, id, q.ConfigRead(dev, 0, 8, 4) >> 8});
  }
  return found;
}

TEST(QemuProcess, BuildsOneNvmeFunctionPerControllerOnBus0) {
  for (size_t controllers : {1u, 3u}) {
    SCOPED_TRACE(controllers);
    QemuConfig config;
    config.controllers.assign(controllers, QemuController{});
    for (size_t i = 0; i < controllers; ++i) config.controllers[i].serial = "SER" + std::to_string(i);
    NVME_START_QEMU_OR_SKIP(qemu, config);
    size_t nvme = 0;
    for (const Function &f : ScanBus0(qemu->qtest())) {
      if (f.class_code != 0x010802) continue;
      EXPECT_EQ(f.id, 0x00101b36u);
      ++nvme;
    }
    EXPECT_EQ(nvme, controllers);
  }
}

TEST(QemuProcess, GuestRamIsTheSharedMemoryMappedHere) {
  NVME_START_QEMU_OR_SKIP(qemu, QemuConfig{});
  ASSERT_EQ(qemu->guest_ram_bytes(), 256u << 20);
  QtestClient &q = qemu->qtest();
  // Written here, read by QEMU at the same guest-physical address, at the
  // bottom of DMA memory and at the last word of RAM.
  for (uint64_t address : {uint64_t{1} << 20, (uint64_t{256} << 20) - 8}) {
    SCOPED_TRACE(address);
    const uint64_t pattern = 0x0123456789abcdefull ^ address;
    std::memcpy(qemu->guest_ram() + address, &pattern, 8);
    EXPECT_EQ(q.readq(address), pattern);
    q.writel(address, 0xcafef00d);
    q.Sync();
    uint32_t seen;
    std::memcpy(&seen, qemu->guest_ram() + address, 4);
    EXPECT_EQ(seen, 0xcafef00du);
  }
}

TEST(QemuProcess, StopQuitsQemuAndRemovesEveryFile) {
  NVME_START_QEMU_OR_SKIP(qemu, QemuConfig{});
  const pid_t pid = qemu->pid();
  const std::string dir = qemu->temp_dir();
  const std::string image = qemu->image_path(0, 0);
  ASSERT_TRUE(ProcessRuns(pid));
  ASSERT_TRUE(fs::exists(image));
  EXPECT_EQ(fs::file_size(image), QemuNamespace{}.image_bytes);
  // The RAM file is unlinked as soon as QEMU holds it.
  EXPECT_FALSE(fs::exists(qemu->shm_path()));
  qemu->Stop();
  // It went because it was asked to over QMP, not because it was killed.
  ASSERT_TRUE(qemu->wait_status().has_value());
  EXPECT_TRUE(WIFEXITED(*qemu->wait_status()) && WEXITSTATUS(*qemu->wait_status()) == 0)
      << "wait status " << *qemu->wait_status();
  EXPECT_FALSE(ProcessRuns(pid));
  EXPECT_EQ(::kill(pid, 0), -1) << "QEMU was not reaped";
  EXPECT_FALSE(fs::exists(dir));
  qemu->Stop();  // a second stop finds nothing to do
  qemu.reset();
}

// A QEMU that does not answer QMP is killed after the bounded wait, and the
// files still go.
TEST(QemuProcess, UnresponsiveQemuIsKilled) {
  QemuConfig config;
  config.quit_timeout = std::chrono::milliseconds(200);
  NVME_START_QEMU_OR_SKIP(qemu, config);
  const std::string dir = qemu->temp_dir();
  ASSERT_EQ(::kill(qemu->pid(), SIGSTOP), 0);
  qemu->Stop();
  ASSERT_TRUE(qemu->wait_status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*qemu->wait_status()) && WTERMSIG(*qemu->wait_status()) == SIGKILL)
      << "wait status " << *qemu->wait_status();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(QemuProcess, GivenDiskImageIsUsedAndKept) {
  const fs::path image = fs::temp_directory_path() / ("nvmebus-given-" + std::to_string(::getpid()) + ".img");
  {
    std::ofstream out(image, std::ios::binary);
    std::vector<char> data(1 << 20, 'x');
    out.write(data.data(), data.size());
  }
  QemuConfig config;
  config.controllers[0].namespaces[0].image_path = image.string();
  {
    std::unique_ptr<QemuProcess> qemu;
    try {
      qemu = QemuProcess::Start(config);
    } catch (const QemuUnavailable &e) {
      fs::remove(image);
      GTEST_SKIP() << e.what();
    }
    EXPECT_EQ(qemu->image_path(0, 0), image.string());
  }
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(fs::file_size(image), 1u << 20);
  fs::remove(image);
}

TEST(QemuProcess, StartFailuresAreReportedAndCleanedUp) {
  struct Case {
    const char *what;
    QemuConfig config;
    bool unavailable;
    const char *message;
  };
  QemuConfig missing;
  missing.executable = "/nonexistent/qemu-system-x86_64";
  QemuConfig missing_in_path;
  missing_in_path.executable = "qemu-system-x86_64-not-installed";
  QemuConfig not_qemu;
  not_qemu.executable = "/bin/false";
  QemuConfig bad_device;
  bad_device.controllers[0].namespaces[0].logical_block_size = 1000;
  QemuConfig bad_memory;
  bad_memory.memory_bytes = (1u << 20) + 4096;
  QemuConfig bad_image;
  bad_image.controllers[0].namespaces[0].image_path = "/nonexistent/disk.img";
  const Case cases[] = {
      {"missing program", missing, true, "qemu-system-x86"},
      {"program not in PATH", missing_in_path, true, "install the Debian package qemu-system-x86"},
      {"program that is not QEMU", not_qemu, false, "exited before connecting"},
      {"device QEMU refuses", bad_device, false, "QEMU said"},
      {"memory not in MiB", bad_memory, false, "MiB"},
      {"missing disk image", bad_image, false, "/nonexistent/disk.img"},
  };
  const bool have_qemu = [] {
    try {
      QemuProcess::Start(QemuConfig{});
      return true;
    } catch (const QemuUnavailable &) {
      return false;
    }
  }();
  const fs::path tmp = fs::temp_directory_path();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!have_qemu && c.config.executable == QemuConfig{}.executable) continue;
    QemuConfig config = c.config;
    config.tag = "nvmebus-startfail-" + std::to_string(::getpid());
    try {
      QemuProcess::Start(config);
      ADD_FAILURE() << "started";
    } catch (const QemuUnavailable &e) {
      EXPECT_TRUE(c.unavailable) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const QemuError &e) {
      EXPECT_FALSE(c.unavailable) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    for (const auto &dir : {tmp, fs::path("/dev/shm")})
      for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(config.tag)));
  }
}

// A test process that dies without running any destructor still takes its
// QEMU with it, and leaves no shared memory file.
TEST(QemuProcess, DyingParentTakesQemuWithIt) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    struct Report {
      int unavailable;
      pid_t qemu;
      char dir[256];
      char shm[256];
    } report{};
    try {
      auto qemu = QemuProcess::Start(QemuConfig{});
      report.qemu = qemu->pid();
      std::snprintf(report.dir, sizeof report.dir, "%s", qemu->temp_dir().c_str());
      std::snprintf(report.shm, sizeof report.shm, "%s", qemu->shm_path().c_str());
      (void)!::write(pipefd[1], &report, sizeof report);
      ::kill(::getpid(), SIGKILL);
    } catch (const QemuUnavailable &) {
      report.unavailable = 1;
    } catch (...) {
    }
    (void)!::write(pipefd[1], &report, sizeof report);
    ::_exit(1);
  }
  ::close(pipefd[1]);
  struct {
    int unavailable;
    pid_t qemu;
    char dir[256];
    char shm[256];
  } report{};
  ssize_t n = ::read(pipefd[0], &report, sizeof report);
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, (ssize_t)sizeof report);
  if (report.unavailable) GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
  ASSERT_GT(report.qemu, 0) << "the child could not start QEMU";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(WaitGone(report.qemu)) << "QEMU outlived its parent";
  EXPECT_FALSE(fs::exists(report.shm));
  // Only the directory is left, since no destructor ran; this test owns it.
  std::error_code ec;
  fs::remove_all(report.dir, ec);
}

}  // namespace
}  // namespace sim::qemu
