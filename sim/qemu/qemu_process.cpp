/*
 * Runs a QEMU child process and shares its guest RAM with this process through a file in /dev/shm.
 * Launch resolves the program, creates the private files, listens on the qtest socket, forks QEMU
 * with the built argument list, and waits for it to connect back. paths_ carries the file names
 * from PrepareFiles to the argument builder, and the order of its images must match the order in
 * which the builder walks the namespaces. pid_ and reaped_ record whether a child still has to be
 * ended, which lets Stop clean up after a launch that failed at any step.
 */
#include "sim/qemu/qemu_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/low_mapping.h"

namespace sim::qemu {
namespace {

constexpr size_t kBiosBytes = 64 * 1024;
constexpr uint8_t kHaltOpcode = 0xF4;  // the machine never runs, but a stray start halts
// Exit status by which the child reports that execv failed; AcceptQtest turns it into
// QemuUnavailable. Spawn uses the next value, 128, when the parent has vanished.
constexpr int kExecFailed = 127;

// Joins strings by appending (operator+ chains on literals trip a false
// overlap warning of some optimisers).
template <typename... T>
std::string Cat(const T &...parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}
std::string Num(uint64_t v) { return std::to_string(v); }

// Reads errno, so it must run before another call can overwrite the value.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Looks `name` up the way execvp would; empty when not found.
std::string ResolveExecutable(const std::string &name) {
  // A name with a slash is a path and bypasses PATH, as in execvp.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory: with "/bin::/usr/bin" the second
    // candidate is "./name".
    if (dir.empty()) dir.assign(1, '.');
    const std::string candidate = Cat(dir, "/", name);
    struct stat st;
    // A searchable directory also passes the X_OK test, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::string MissingMessage(const std::string &exe) {
  return "QEMU is not available: " + exe +
         " was not found or cannot be run; install the Debian package qemu-system-x86";
}

// A namespace the controller device can carry itself (no separate namespace
// device): identifier 1 and no metadata, protection or EUI64 settings.
bool FitsControllerDevice(const QemuController &c) {
  if (c.namespace_devices || c.namespaces.size() != 1) return false;
  const QemuNamespace &n = c.namespaces[0];
  return n.nsid == 1 && n.ms == 0 && !n.mset && n.pi == 0 && !n.eui64;
}

void WriteFile(const std::string &path, const void *data, size_t size) {
  // O_EXCL makes an existing file an error instead of overwriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw QemuError(Errno("creating " + path));
  const auto *p = static_cast<const uint8_t *>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      ::close(fd);
      throw QemuError(Errno("writing " + path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Must run before QEMU is spawned: QEMU is the connecting side of qtest and needs a listening
// socket at this path.
int ListenUnix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path the longest accepted path
  // has 107 characters.
  if (path.size() >= sizeof addr.sun_path) throw QemuError("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw QemuError(Errno("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // close may change errno, which the message below still needs.
    int e = errno;
    ::close(fd);
    errno = e;
    throw QemuError(Errno("listening on " + path));
  }
  return fd;
}

int ConnectUnix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` until a line containing `needle` arrived; false on timeout,
// error or end of stream.
bool ReadUntil(int fd, const char *needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    // The remaining time is recomputed on each pass, so a peer that trickles bytes or a run of
    // signals cannot extend the total wait. Less than one millisecond left rounds down to zero and
    // counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // Text accumulates across reads because the needle may be split between two chunks.
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool SendAll(int fd, const std::string &text) {
  size_t off = 0;
  while (off < text.size()) {
    // With MSG_NOSIGNAL a closed peer yields an error return here instead of a SIGPIPE that would
    // end the whole test process.
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string DefaultTag() {
  const char *t = std::getenv("NVMEBUS_QEMU_TAG");
  // A variable that is set but empty is treated like an unset one.
  return (t && *t) ? t : "nvmebus";
}

}  // namespace

std::vector<std::string> BuildQemuArguments(const QemuConfig &config, const QemuPaths &paths) {
  const std::string mem = Cat(Num(config.memory_bytes >> 20), "M");
  // share=on makes QEMU's writes to guest RAM reach the file that this process maps too. For QMP,
  // QEMU is the server and wait=off lets it start without a client; for qtest, added last, it is
  // the client.
  std::vector<std::string> a = {
      "-M", "q35", "-accel", "tcg", "-S", "-bios", paths.bios, "-display", "none", "-nodefaults", "-m", mem,
      "-object", Cat("memory-backend-file,id=mem,size=", mem, ",mem-path=", paths.shm, ",share=on"),
      "-machine", "memory-backend=mem", "-qtest-log", "none",
      "-qmp", Cat("unix:", paths.qmp_socket, ",server=on,wait=off")};
  // Runs on across controllers and is not reset per controller. With one namespace on the first
  // and two on the second, d0n0 takes image 0, d1n0 image 1 and d1n1 image 2. Too few images make
  // at() throw std::out_of_range.
  size_t image = 0;
  auto drive = [&](const std::string &id) {
    a.push_back("-drive");
    a.push_back(Cat("file=", paths.images.at(image++), ",if=none,id=", id, ",format=raw"));
  };
  for (size_t c = 0; c < config.controllers.size(); ++c) {
    const QemuController &ctrl = config.controllers[c];
    const std::string id = Cat("nvme", Num(c));
    std::string device = Cat("nvme,id=", id, ",serial=", ctrl.serial);
    if (ctrl.mdts) device.append(Cat(",mdts=", Num(*ctrl.mdts)));
    if (FitsControllerDevice(ctrl)) {
      const QemuNamespace &n = ctrl.namespaces[0];
      const std::string drive_id = Cat("d", Num(c), "n0");
      drive(drive_id);
      a.push_back("-device");
      a.push_back(Cat(device, ",drive=", drive_id, ",logical_block_size=", Num(n.logical_block_size),
                      ",physical_block_size=", Num(n.logical_block_size)));
      continue;
    }
    a.push_back("-device");
    a.push_back(device);
    // The bus name ties each namespace to the controller device added just above. A controller
    // without namespaces gets no further arguments.
    for (size_t i = 0; i < ctrl.namespaces.size(); ++i) {
      const QemuNamespace &n = ctrl.namespaces[i];
      const std::string drive_id = Cat("d", Num(c), "n", Num(i));
      drive(drive_id);
      std::string ns = Cat("nvme-ns,drive=", drive_id, ",bus=", id, ",nsid=", Num(n.nsid),
                           ",logical_block_size=", Num(n.logical_block_size),
                           ",physical_block_size=", Num(n.logical_block_size), ",ms=", Num(n.ms),
                           ",mset=", Num(n.mset ? 1 : 0), ",pi=", Num(n.pi));
      if (n.eui64) ns.append(Cat(",eui64=", Num(*n.eui64)));
      a.push_back("-device");
      a.push_back(ns);
    }
  }
  a.push_back("-qtest");
  a.push_back(Cat("unix:", paths.qtest_socket));
  return a;
}

bool QemuInstalled(const std::string &executable, std::string *why) {
  if (!ResolveExecutable(executable).empty()) return true;
  if (why != nullptr) *why = MissingMessage(executable);
  return false;
}

std::unique_ptr<QemuProcess> QemuProcess::Start(const QemuConfig &config) {
  // Launch is kept out of the constructor because a constructor that throws never has its object's
  // destructor run, and the files, mapping and child would stay behind.
  std::unique_ptr<QemuProcess> p(new QemuProcess(config));
  p->Launch();  // on a throw, the destructor releases what was set up
  return p;
}

QemuProcess::QemuProcess(const QemuConfig &config) : config_(config) {
  if (config_.tag.empty()) config_.tag = DefaultTag();
}

QemuProcess::~QemuProcess() { Stop(); }

const std::string &QemuProcess::image_path(size_t ctrl, size_t ns) const {
  // Goes through image_index_ because paths_.images is one flat list over all controllers. An
  // unknown controller or namespace throws std::out_of_range.
  return paths_.images.at(image_index_.at(ctrl).at(ns));
}

void QemuProcess::Launch() {
  // The argument builder shifts the size down to MiB, so 1.5 MiB would become "1M" and disagree
  // with the RAM file's size.
  if (config_.memory_bytes == 0 || config_.memory_bytes % (1u << 20) != 0)
    throw QemuError("guest memory must be a whole, non-zero number of MiB");
  if (config_.memory_bytes > (2ull << 30))
    throw QemuError("guest memory above 2 GiB is not contiguous in guest-physical space");
  exe_ = ResolveExecutable(config_.executable);
  if (exe_.empty()) throw QemuUnavailable(MissingMessage(config_.executable));
  PrepareFiles();
  int listen_fd = ListenUnix(paths_.qtest_socket);
  try {
    Spawn(BuildQemuArguments(config_, paths_));
    int fd = AcceptQtest(listen_fd);
    ::close(listen_fd);
    // Marks the descriptor as closed, so the handlers below do not close it a second time if the
    // first qtest exchange throws.
    listen_fd = -1;
    qtest_ = std::make_unique<QtestClient>(fd, config_.reply_timeout);
    // The first answer means the machine is built: QEMU holds its own
    // references to the RAM file and the firmware file from here on.
    uint32_t host_bridge = qtest_->ConfigRead(0, 0, 0, 4);
    // A PCI configuration read that no device answers returns all ones; these four bytes are the
    // vendor and device ID.
    if (host_bridge == 0xFFFFFFFFu) throw QemuError("QEMU answers, but there is no host bridge at 00:00.0");
  } catch (const QtestError &e) {
    // QtestError is not a QemuError, so it is rethrown as one, keeping to the exception types
    // Start promises and adding QEMU's log.
    if (listen_fd >= 0) ::close(listen_fd);
    throw QemuError(std::string(e.what()) + LogTail());
  } catch (...) {
    if (listen_fd >= 0) ::close(listen_fd);
    throw;
  }
  // Nothing of these is needed by name any more: unlinking them now means
  // even a killed test process leaves no shared memory file behind.
  ::unlink(shm_path_.c_str());
  ::unlink(paths_.qtest_socket.c_str());
  ::unlink(paths_.bios.c_str());
}

void QemuProcess::PrepareFiles() {
  std::string base = std::filesystem::temp_directory_path().string() + "/" + config_.tag + "-qemu-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) throw QemuError(Errno("creating a temporary directory"));
  dir_ = tmpl.data();

  paths_.bios = dir_ + "/bios.bin";
  paths_.qmp_socket = dir_ + "/qmp.sock";
  paths_.qtest_socket = dir_ + "/qtest.sock";
  std::vector<uint8_t> bios(kBiosBytes, kHaltOpcode);
  WriteFile(paths_.bios, bios.data(), bios.size());

  for (size_t c = 0; c < config_.controllers.size(); ++c) {
    const QemuController &ctrl = config_.controllers[c];
    // Added even for a controller without namespaces, so that row numbers stay equal to controller
    // numbers.
    image_index_.emplace_back();
    for (size_t i = 0; i < ctrl.namespaces.size(); ++i) {
      const QemuNamespace &n = ctrl.namespaces[i];
      std::string path = n.image_path;
      // A caller's image is used where it lies and must be readable and writable. A generated one
      // goes into dir_ and disappears with it in Stop.
      if (path.empty()) {
        // Named by nsid, for example c0n1.img. Two generated images with the same nsid on one
        // controller collide, and O_EXCL turns that into an error.
        path = Cat(dir_, "/c", Num(c), "n", Num(n.nsid), ".img");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw QemuError(Errno("creating " + path));
        // Extends the empty file without writing data, so it reads as zeros.
        int r = ::ftruncate(fd, static_cast<off_t>(n.image_bytes));
        ::close(fd);
        if (r != 0) throw QemuError(Errno("sizing " + path));
      } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
        throw QemuError(Errno("disk image " + path));
      }
      // The size before the push is the index the new image is about to get.
      image_index_.back().push_back(paths_.images.size());
      paths_.images.push_back(path);
    }
  }

  // The RAM file: created here with its size, then opened by QEMU by name.
  shm_path_ = "/dev/shm/" + std::filesystem::path(dir_).filename().string();
  shm_fd_ = ::open(shm_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (shm_fd_ < 0) {
    std::string msg = Errno("creating " + shm_path_);
    // The file was not created here, so its name is forgotten; otherwise Stop would unlink
    // something that belongs to another owner.
    shm_path_.clear();
    throw QemuError(msg);
  }
  if (::ftruncate(shm_fd_, static_cast<off_t>(config_.memory_bytes)) != 0)
    throw QemuError(Errno("sizing " + shm_path_));
  // Below 4 GiB in this process, where the firmware environment's memory
  // must lie (boot loaders allocate below that line).
  try {
    ram_ = static_cast<uint8_t *>(sim::MapBelow4GiB(config_.memory_bytes, shm_fd_));
  } catch (const std::runtime_error &e) {
    throw QemuError("mapping " + shm_path_ + ": " + e.what());
  }
  paths_.shm = shm_path_;
}

void QemuProcess::Spawn(const std::vector<std::string> &args) {
  std::vector<std::string> owned;
  // argv points into these strings, so owned must not change once the pointers are taken.
  // Everything that allocates is done before the fork.
  owned.reserve(args.size() + 1);
  owned.push_back(exe_);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : owned) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/qemu.log";
  // Close-on-exec applies to this descriptor only: the copies dup2 makes as 1 and 2 stay open in
  // QEMU.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw QemuError(Errno("creating " + log));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(log_fd);
    throw QemuError(Errno("opening /dev/null"));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the parent id has already changed, which this comparison catches.
    if (::getppid() != parent) ::_exit(kExecFailed + 1);  // the parent is already gone
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(kExecFailed);
  }
  int fork_errno = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) {
    errno = fork_errno;
    throw QemuError(Errno("starting " + exe_));
  }
  // From here on Stop has a child to end and reap. An earlier throw leaves pid_ at -1 and reaped_
  // true, so no signal is sent.
  pid_ = pid;
  reaped_ = false;
}

int QemuProcess::AcceptQtest(int listen_fd) {
  const auto deadline = std::chrono::steady_clock::now() + config_.start_timeout;
  for (;;) {
    pollfd pfd{listen_fd, POLLIN, 0};
    // The short wait alternates with the waitpid below, so a QEMU that dies early is noticed
    // within milliseconds instead of after the whole start_timeout.
    int r = ::poll(&pfd, 1, 5);
    if (r > 0) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EINTR && errno != EAGAIN) throw QemuError(Errno("accepting the qtest connection"));
    }
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs. Once reaped, its pid may be reused,
    // so reaped_ must be set to keep Stop from signalling it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      wait_status_ = status;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed)
        throw QemuUnavailable(MissingMessage(exe_));
      throw QemuError("QEMU exited before connecting (status " + std::to_string(status) + ")" + LogTail());
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw QemuError("QEMU did not connect over qtest within " + std::to_string(config_.start_timeout.count()) +
                      " ms" + LogTail());
  }
}

std::string QemuProcess::LogTail() const {
  // A log that does not exist yet reads as empty text and adds nothing to the message.
  std::ifstream in(dir_ + "/qemu.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.empty()) return {};
  // A log of 2500 characters is cut to "..." and its last 2000, where the final error usually
  // stands.
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return "; QEMU said: " + text;
}

bool QemuProcess::QuitOverQmp() {
  int fd = ConnectUnix(paths_.qmp_socket);
  if (fd < 0) return false;
  const auto step = config_.quit_timeout;
  // QMP greets first and accepts other commands only after qmp_capabilities, so the order is
  // fixed. Each wait has its own quit_timeout, not a shared one.
  bool ok = ReadUntil(fd, "QMP", step) && SendAll(fd, "{\"execute\":\"qmp_capabilities\"}\n") &&
            ReadUntil(fd, "return", step) && SendAll(fd, "{\"execute\":\"quit\"}\n");
  // Closing at once can make QEMU drop the unread command: wait for its
  // answer (or for QEMU to close the connection as it exits).
  if (ok) ReadUntil(fd, "SHUTDOWN", step);
  ::close(fd);
  // True means the quit command was sent, not that QEMU has gone; Stop confirms that with
  // WaitExit.
  return ok;
}

bool QemuProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for. That counts as ended, but wait_status_
    // stays as it was because no status was obtained.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      if (r == pid_) wait_status_ = status;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void QemuProcess::Stop() {
  // Destroys the client, so qtest() must not be used after Stop.
  qtest_.reset();
  if (pid_ > 0 && !reaped_) {
    // SIGKILL follows if either the QMP exchange fails or QEMU does not exit in time afterwards.
    if (!(QuitOverQmp() && WaitExit(config_.quit_timeout))) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child so that no zombie remains, and records its status; the limit keeps
      // a destructor from blocking forever.
      WaitExit(std::chrono::seconds(5));
    }
  }
  if (ram_) {
    ::munmap(ram_, config_.memory_bytes);
    // Lets a second Stop skip the unmapping; guest_ram() returns null from now on.
    ram_ = nullptr;
  }
  if (shm_fd_ >= 0) {
    ::close(shm_fd_);
    shm_fd_ = -1;
  }
  // After a successful launch the name is already gone and this fails without effect. It matters
  // when Launch threw before its own unlink.
  if (!shm_path_.empty()) ::unlink(shm_path_.c_str());
  if (!dir_.empty()) {
    // The error_code overload reports file system errors without throwing, which matters because
    // the destructor calls Stop.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace sim::qemu
