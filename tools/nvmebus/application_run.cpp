/*
 * Starts an EFI program from a host file as if it were the boot file of the emulated machine, and
 * records how it went. RunApplication loads the image, runs it while a recorder counts its Block
 * I/O, and fills the report; ApplicationEvents later turns that report into lines of text. During
 * the run the idle check in Progress is reached two ways, from the console's empty-read observer
 * and from the SIGALRM handler. The handler finds its state in file-level globals, so one process
 * can watch a single run at a time.
 */
#include "tools/nvmebus/application_run.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "efi/protocol/device_path.h"
#include "host/device_path_walk.h"
#include "host/environment.h"
#include "host/pe_loader.h"
#include "tools/nvmebus/block_io_recorder.h"
#include "tools/nvmebus/device_path_text.h"
#include "tools/nvmebus/efi_names.h"

namespace nvmebus {
namespace {

// The terminating zero is part of the array, and BootFilePath relies on that: sizeof gives 22
// characters of 2 bytes, 44. ApplicationEvents spells the same path in its own text, so the two
// change together.
constexpr char16_t kBootFile[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// Null means the handle has no device path; both callers treat that as a case to handle, not as an
// error.
const EFI_DEVICE_PATH_PROTOCOL *PathOf(host::FirmwareEnvironment &env, EFI_HANDLE h) {
  void *path = nullptr;
  if (EFI_ERROR(env.handles().HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) return nullptr;
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path);
}

// The last node before the end of `path`.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Stays null when the path begins with its end node. Each step trusts the length stored in the
  // node, and a length of zero would loop forever, so BootDevice checks the whole path with
  // DevicePathTotalBytes first.
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  while (!host::IsDevicePathEndNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p))) {
    last = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
    p += host::DevicePathNodeLength(last);
  }
  return last;
}

// The boot device: the first partition with Block I/O, else the first
// block device with a device path.
EFI_HANDLE BootDevice(host::FirmwareEnvironment &env) {
  EFI_HANDLE disk = nullptr;
  for (EFI_HANDLE h : env.handles().Handles()) {
    void *block_io = nullptr;
    if (EFI_ERROR(env.handles().HandleProtocol(h, &EFI_BLOCK_IO_PROTOCOL_GUID, &block_io))) continue;
    const EFI_DEVICE_PATH_PROTOCOL *path = PathOf(env, h);
    if (path == nullptr || !host::DevicePathTotalBytes(path)) continue;
    const EFI_DEVICE_PATH_PROTOCOL *last = LastNode(path);
    // A hard drive node at the end marks a partition. It wins at once, even over a whole disk met
    // earlier in the handle list.
    if (last != nullptr && last->Type == MEDIA_DEVICE_PATH && last->SubType == MEDIA_HARDDRIVE_DP) return h;
    // Only the first candidate is kept, and it is used when the loop ends without a partition.
    // With no candidate the result is null.
    if (disk == nullptr) disk = h;
  }
  return disk;
}

// The boot device's path followed by a file path node for the boot file.
std::vector<uint8_t> BootFilePath(const EFI_DEVICE_PATH_PROTOCOL *device) {
  std::vector<uint8_t> out;
  if (device != nullptr) {
    // Leaves off the device path's own end node, since a reader would stop there and miss the file
    // node. The dereference needs a path whose length is known, which BootDevice has checked. A
    // null device gives just the file node and the end.
    const size_t bytes = *host::DevicePathTotalBytes(device) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    const auto *p = reinterpret_cast<const uint8_t *>(device);
    out.assign(p, p + bytes);
  }
  const size_t name_bytes = sizeof(kBootFile);
  const uint16_t node = static_cast<uint16_t>(SIZE_OF_FILEPATH_DEVICE_PATH + name_bytes);
  out.push_back(MEDIA_DEVICE_PATH);
  out.push_back(MEDIA_FILEPATH_DP);
  // Node lengths are stored low byte first: a 4-byte header and 44 bytes of name make 48, written
  // as 0x30 0x00.
  out.push_back(node & 0xFF);
  out.push_back(node >> 8);
  const auto *name = reinterpret_cast<const uint8_t *>(kBootFile);
  out.insert(out.end(), name, name + name_bytes);
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, 0xFF, 4, 0});
  return out;
}

const char *ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "EfiResetCold";
    case EfiResetWarm: return "EfiResetWarm";
    case EfiResetShutdown: return "EfiResetShutdown";
    case EfiResetPlatformSpecific: return "EfiResetPlatformSpecific";
  }
  return "unknown";
}

// Works on UTF-16 units, so a character outside ASCII becomes one '?' and a surrogate pair becomes
// two.
std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

using Clock = std::chrono::steady_clock;

// What the idle limit watches: the run's Block I/O requests and keys. An
// application that makes neither for the limit is stopped, either when it
// asks for a key with none left (ReadKeyStroke) or, if it spins in its own
// code without calling the firmware at all, by the watchdog's alarm.
struct Progress {
  // The pointers are borrowed: what they point to must outlive the watchdog and the console
  // observer.
  host::FirmwareEnvironment *env = nullptr;
  const BlockIoTally *tally = nullptr;
  const host::Console *console = nullptr;
  Clock::duration limit{};
  const std::string *stop_reason = nullptr;  // made before the run: the stop skips destructors
  uint64_t seen_requests = 0;
  size_t seen_keys = 0;
  Clock::time_point last = Clock::now();

  // True when the limit passed without progress.
  bool Idle() {
    // A change in either count restarts the wait. Time runs from the call that noticed the change,
    // not from the request or key itself, so the limit is measured slightly late.
    if (tally->requests() != seen_requests || console->keys_read() != seen_keys) {
      seen_requests = tally->requests();
      seen_keys = console->keys_read();
      last = Clock::now();
      return false;
    }
    return Clock::now() - last > limit;
  }
};

// A signal handler gets no argument of its own, so the watchdog leaves its state here. Null means
// that no run is being watched.
Progress *g_progress = nullptr;
uintptr_t g_code_start = 0;
size_t g_code_bytes = 0;

// Every 100 ms of wall time. Only an interrupted instruction in the
// firmware's memory (the application's code, or its modules) is a place to
// stop from: no host frame is then in the middle of anything, so the jump
// back to StartImage leaves nothing half done.
void OnAlarm(int, siginfo_t *, void *context) {
  const auto *uc = static_cast<const ucontext_t *>(context);
  const uintptr_t rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  // The first comparison keeps the subtraction from wrapping. With start 0x1000 and 0x100 bytes,
  // 0x10FF is inside and 0x1100 is not. An alarm that lands in host code is dropped, and a later
  // one tries again.
  if (g_progress == nullptr || rip < g_code_start || rip - g_code_start >= g_code_bytes) return;
  if (g_progress->Idle()) g_progress->env->StopApplication(*g_progress->stop_reason);
}

// Arms the alarm for the run and disarms it, restoring what was there.
class Watchdog {
 public:
  Watchdog(Progress &progress, const void *code_start, size_t code_bytes) {
    // The globals are set before the handler and the timer, so that the first alarm already finds
    // them.
    g_progress = &progress;
    g_code_start = reinterpret_cast<uintptr_t>(code_start);
    g_code_bytes = code_bytes;
    struct sigaction action {};
    action.sa_sigaction = OnAlarm;
    // SA_SIGINFO delivers the context that holds the interrupted address; SA_RESTART lets host
    // system calls cut short by an alarm resume where the system supports it.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_action_);
    const itimerval every{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, &previous_timer_);
  }
  ~Watchdog() {
    // The timer goes first: if the old action came back while the alarm still ran, a default
    // SIGALRM would end the process.
    setitimer(ITIMER_REAL, &previous_timer_, nullptr);
    sigaction(SIGALRM, &previous_action_, nullptr);
    g_progress = nullptr;
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  struct sigaction previous_action_ {};
  itimerval previous_timer_{};
};

}  // namespace

// On a failure before the start, the report has a load status and an error but an empty `ended`,
// which is how ApplicationEvents knows that nothing ran.
EFI_STATUS RunApplication(host::FirmwareEnvironment &env, EFI_HANDLE parent, const BootOptions &options,
                          ApplicationReport *report) {
  report->path = options.app_path;
  std::ifstream in(options.app_path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) bytes.clear();
  // An empty file ends here too, with the same message as one that cannot be read.
  if (bytes.empty()) {
    report->load_status = StatusName(EFI_LOAD_ERROR);
    report->load_error = "cannot read " + options.app_path;
    return EFI_LOAD_ERROR;
  }
  std::vector<EFI_INPUT_KEY> keys;
  std::string key_error;
  // Keys are parsed before the image is loaded, so a bad script leaves nothing to unload.
  if (!host::ParseScriptedKeys(options.app_keys, &keys, &key_error)) {
    report->load_status = StatusName(EFI_INVALID_PARAMETER);
    report->load_error = key_error;
    return EFI_INVALID_PARAMETER;
  }

  const EFI_HANDLE device = BootDevice(env);
  const EFI_DEVICE_PATH_PROTOCOL *device_path = device != nullptr ? PathOf(env, device) : nullptr;
  if (device_path != nullptr) report->boot_device = DevicePathText(device_path);
  std::vector<uint8_t> path = BootFilePath(device_path);
  EFI_HANDLE image = nullptr;
  // The contents come from the host file in `bytes`; the path only tells the image where it was
  // booted from. With no boot device the load is still tried.
  const EFI_STATUS loaded = env.LoadImageService(TRUE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                                 bytes.data(), bytes.size(), &image);
  report->load_status = StatusName(loaded);
  report->load_error = env.last_load_error();
  if (EFI_ERROR(loaded)) return loaded;
  // A boot option is an application: a boot manager does not start a
  // driver image as one.
  const host::LoadedImage *placed = env.ImageOf(image);
  if (placed == nullptr || !placed->IsApplication()) {
    // The load itself succeeded, so the image has to be given back before refusing it.
    env.UnloadImageService(image);
    report->load_status = StatusName(EFI_UNSUPPORTED);
    report->load_error = "not an EFI application (subsystem " +
                         std::to_string(placed != nullptr ? placed->Subsystem() : 0) + ")";
    return EFI_UNSUPPORTED;
  }

  host::Console &console = env.console();
  console.ClearTranscript();
  console.QueueKeys(keys);
  // These counters run on across the environment's life, so their values now are the baseline for
  // this run. The clock is read after loading, which keeps load time out of the result.
  const size_t faults_before = env.faults().size();
  const uint64_t ports_before = env.legacy_ports().accesses();
  const uint64_t start_ns = env.clock().NowNs();
  EFI_STATUS status;
  {
    // Declared first in this block and so destroyed last: the watchdog is disarmed before the
    // tally and the progress it reads go away.
    BlockIoRecorder recorder(env, env.clock());
    const std::string stop_reason = "no Block I/O request or key for " +
                                    std::to_string(options.app_idle_limit_seconds) + " s";
    Progress progress;
    progress.env = &env;
    progress.tally = &recorder.tally();
    progress.console = &console;
    progress.limit = std::chrono::seconds(options.app_idle_limit_seconds);
    progress.stop_reason = &stop_reason;
    // Keys read before this run must not count as progress in it.
    progress.seen_keys = console.keys_read();
    console.SetEmptyReadObserver([&] {
      // Idle comes first so that its counts are brought up to date on each empty read, whether or
      // not keys are pending.
      if (progress.Idle() && console.keys_pending() == 0) env.StopApplication(stop_reason);
    });
    Watchdog watchdog(progress, env.memory().arena_base(), env.memory().arena_bytes());
    UINTN exit_data_size = 0;
    CHAR16 *exit_data = nullptr;
    status = env.StartImageService(image, &exit_data_size, &exit_data);
    // The observer refers to locals of this block, so it is removed before they go. The pool is
    // left alone below once boot services have been exited, because its services are then no
    // longer available.
    console.SetEmptyReadObserver(nullptr);
    // Exit data is the caller's to free.
    if (exit_data != nullptr && !env.boot_services_exited()) env.memory().FreePool(exit_data);
    // The numbers are copied out here because the tally belongs to the recorder, which ends with
    // the block.
    const BlockIoTally &t = recorder.tally();
    report->reads = t.reads;
    report->writes = t.writes;
    report->flushes = t.flushes;
    report->resets = t.resets;
    report->failed = t.failed;
    report->bytes_read = t.bytes_read;
    report->bytes_written = t.bytes_written;
    report->firmware_ns = t.firmware_ns;
    report->wall_ns = t.wall_ns;
    for (const auto &[size, count] : t.read_sizes) report->read_sizes.emplace_back(size, count);
  }
  report->run_firmware_ns = env.clock().NowNs() - start_ns;
  const host::ApplicationEnd &end = env.last_application_end();
  // Indexed by the value of ApplicationEndKind, so the order must match that enum.
  // ApplicationEvents compares these same words, so renaming one means changing it there too.
  static const char *const kEnded[] = {"returned", "Exit", "ResetSystem", "stopped"};
  report->ended = kEnded[static_cast<int>(end.kind)];
  report->status = StatusName(end.status);
  report->status_value = end.status;
  report->exit_data = Utf8(end.exit_data);
  if (end.kind == host::ApplicationEndKind::kReset) report->reset_type = ResetTypeName(end.reset_type);
  report->stop_reason = end.stop_reason;
  report->exited_boot_services = env.boot_services_exited();
  report->console = console.transcript();
  report->keys_read = console.keys_read();
  report->port_accesses = env.legacy_ports().accesses() - ports_before;
  report->other_ports = env.legacy_ports().other_ports();
  // Lists only what this run added: with 2 faults before and 5 after, entries 2, 3 and 4.
  for (size_t i = faults_before; i < env.faults().size(); ++i)
    report->refused_services.push_back(env.faults().list()[i].service + ": " + env.faults().list()[i].what);
  return status;
}

std::vector<std::string> ApplicationEvents(const ApplicationReport &r) {
  std::vector<std::string> out;
  out.push_back("application " + r.path + " as \\EFI\\BOOT\\BOOTX64.EFI of " +
                (r.boot_device.empty() ? std::string("no device") : r.boot_device) + ": LoadImage " + r.load_status +
                (r.load_error.empty() ? "" : " (" + r.load_error + ")"));
  // An image that never started has no ending, I/O or keys to tell, so the load line stands alone.
  if (r.ended.empty()) return out;
  std::string how = "ended: " + r.ended;
  if (r.ended == "ResetSystem") how += " " + r.reset_type + " (" + r.status + ")";
  else if (r.ended == "stopped") how += ": " + r.stop_reason;
  else how += " with " + r.status + " (" + std::to_string(r.status_value) + ")";
  if (!r.exit_data.empty()) how += ", exit data \"" + r.exit_data + "\"";
  if (r.exited_boot_services) how += "; it called ExitBootServices";
  out.push_back(how);
  // The divisions drop the remainder: 1999 ns of firmware time shows as 1 us.
  std::string io = "Block I/O: " + std::to_string(r.reads) + " read(s) of " + std::to_string(r.bytes_read) +
                   " bytes, " + std::to_string(r.writes) + " write(s), " + std::to_string(r.failed) + " failed, " +
                   std::to_string(r.firmware_ns / 1000) + " us firmware time in requests (" +
                   std::to_string(r.run_firmware_ns / 1000) + " us in the whole run), " +
                   std::to_string(r.wall_ns / 1000000) + " ms host time in requests";
  out.push_back(io);
  if (!r.read_sizes.empty()) {
    std::string sizes = "read sizes:";
    for (const auto &[size, count] : r.read_sizes) sizes += " " + std::to_string(size) + " x" + std::to_string(count);
    out.push_back(sizes);
  }
  out.push_back("keys read: " + std::to_string(r.keys_read) + ", legacy timer port accesses: " +
                std::to_string(r.port_accesses));
  // Ports are printed in decimal, so 0x43 appears as 67.
  for (uint16_t port : r.other_ports) out.push_back("touched port " + std::to_string(port) + " (not emulated)");
  for (const std::string &f : r.refused_services) out.push_back("refused service: " + f);
  return out;
}

}  // namespace nvmebus
