// One qemu-system-x86_64 process running no guest: a q35 machine held in
// prelaunch, with the NVMe controllers and namespaces asked for, its guest
// RAM in a shared memory file mapped into this process, and a qtest
// connection through which configuration and register accesses are made.
//
// Lifetime: the destructor quits QEMU over QMP, kills it after a short bounded
// wait if it does not go, and removes the private temporary directory, the
// sockets and the shared memory file. The child gets a parent-death signal, so
// a test process that dies takes its QEMU with it. Every name is unique per
// instance; any number may run at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/qemu/qtest_client.h"

namespace sim::qemu {

// Anything that went wrong starting or talking to QEMU.
class QemuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// qemu-system-x86_64 is not installed (or cannot be executed). Tests catch
// this one and skip with its message.
class QemuUnavailable : public QemuError {
 public:
  using QemuError::QemuError;
};

struct QemuNamespace {
  uint32_t nsid = 1;
  std::string image_path;             // raw disk image to use; empty: a generated one
  uint64_t image_bytes = 16ull << 20;  // size of the generated image
  uint32_t logical_block_size = 512;
  uint16_t ms = 0;                    // metadata bytes per block
  bool mset = false;                  // metadata at the end of each block (extended LBA)
  uint8_t pi = 0;                     // protection information type, 0 to 3
  std::optional<uint64_t> eui64;
};

struct QemuController {
  std::string serial = "NVMEBUS0001";
  std::optional<uint8_t> mdts;
  std::vector<QemuNamespace> namespaces{QemuNamespace{}};
  // Attach namespaces as separate namespace devices even when one namespace
  // could be given directly to the controller.
  bool namespace_devices = false;
};

struct QemuConfig {
  uint64_t memory_bytes = 256ull << 20;  // guest RAM; a whole number of MiB
  std::vector<QemuController> controllers{QemuController{}};
  std::string executable = "qemu-system-x86_64";  // a path, or a name looked up in PATH
  // Marker in every temporary name, so a run can look for what it left
  // behind; empty: $NVMEBUS_QEMU_TAG, or "nvmebus".
  std::string tag;
  std::chrono::milliseconds start_timeout{15000};
  std::chrono::milliseconds quit_timeout{2000};
  std::chrono::milliseconds reply_timeout{10000};
};

// The argument list QEMU is started with (without the program name), given
// the private paths. Exposed so the command line can be checked on its own.
struct QemuPaths {
  std::string bios, shm, qmp_socket, qtest_socket;
  std::vector<std::string> images;  // one per namespace, controllers in order
};
std::vector<std::string> BuildQemuArguments(const QemuConfig &config, const QemuPaths &paths);

// Whether `executable` (a path, or a name looked up in PATH) names a QEMU
// program that can be run, without starting it. When it does not, *why (if
// given) says so in the words QemuUnavailable uses, so a test's SetUp can
// skip with the reason before it builds anything.
bool QemuInstalled(const std::string &executable = QemuConfig{}.executable, std::string *why = nullptr);

class QemuProcess {
 public:
  // Starts QEMU and connects over qtest. Throws QemuUnavailable when the
  // program is missing, QemuError for any other failure (with QEMU's own
  // diagnostics when it exited early).
  static std::unique_ptr<QemuProcess> Start(const QemuConfig &config);
  ~QemuProcess();
  QemuProcess(const QemuProcess &) = delete;
  QemuProcess &operator=(const QemuProcess &) = delete;

  QtestClient &qtest() { return *qtest_; }
  // Guest RAM as mapped here: guest-physical address == offset.
  uint8_t *guest_ram() const { return ram_; }
  uint64_t guest_ram_bytes() const { return config_.memory_bytes; }

  const QemuConfig &config() const { return config_; }
  // Disk image of the `ns`-th namespace of the `ctrl`-th controller.
  const std::string &image_path(size_t ctrl, size_t ns) const;
  pid_t pid() const { return pid_; }
  const std::string &temp_dir() const { return dir_; }
  const std::string &shm_path() const { return shm_path_; }

  // How QEMU ended (a waitpid status), once it has.
  std::optional<int> wait_status() const { return wait_status_; }

  // Quits QEMU (QMP, then SIGKILL after quit_timeout) and releases
  // everything. Called by the destructor; safe to call twice.
  void Stop();

 private:
  explicit QemuProcess(const QemuConfig &config);
  void Launch();
  void PrepareFiles();
  void Spawn(const std::vector<std::string> &args);
  int AcceptQtest(int listen_fd);
  bool QuitOverQmp();
  bool WaitExit(std::chrono::milliseconds timeout);
  std::string LogTail() const;

  QemuConfig config_;
  std::string exe_;
  std::string dir_;
  std::string shm_path_;
  QemuPaths paths_;
  std::vector<std::vector<size_t>> image_index_;  // [ctrl][ns] -> paths_.images
  int shm_fd_ = -1;
  uint8_t *ram_ = nullptr;
  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<int> wait_status_;
  std::unique_ptr<QtestClient> qtest_;
};

}  // namespace sim::qemu
