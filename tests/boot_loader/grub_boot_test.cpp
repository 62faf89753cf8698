// GRUB as the boot option: it lists the namespaces' GPT partitions, reads
// known files from FAT and ext4 on a 512-byte and a 4096-byte namespace,
// hashes a 32 MiB file, and ends through Exit (with its status) or halt (a
// reset); the whole run with no protocol violation, DMA fault or refused
// service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/gpt_bytes.h"
#include "tools/nvmebus/boot_options.h"
#include "tools/nvmebus/boot_run.h"
#include "tools/nvmebus/report.h"
#include "tools/nvmebus/report_writers.h"

namespace {

namespace fs = std::filesystem;

constexpr char kGrubModules[] = "/usr/lib/grub/x86_64-efi";
// Names the layout of the shared disks; a change of MakeDisk changes it.
constexpr char kDiskLayout[] = "gpt-fat2-ext4-v1";
// Generic modules only: partition maps, file systems, the commands used.
constexpr const char *kModules[] = {"part_gpt", "part_msdos", "fat", "ext2", "ls", "cat", "echo",
                                    "minicmd", "hashsum", "gcry_sha256", "halt", "reboot", "normal", "sleep"};

std::string Shell(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
  *status = pclose(p);
  return out;
}

bool Run(const std::string &command, std::string *error) {
  int status = 0;
  const std::string out = Shell(command, &status);
  if (status != 0 && error != nullptr) *error = command + ": " + out;
  return status == 0;
}

bool HaveTool(const std::string &name) {
  int status = 0;
  Shell("command -v " + name, &status);
  return status == 0;
}

// The GPT of a disk of `blocks` blocks, written into its file.
void WriteGpt(const std::string &path, uint32_t block, uint64_t blocks, const std::vector<nvmetest::GptPartition> &parts,
              uint32_t disk_number) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const nvmetest::GptPiece &piece : nvmetest::GptPieces(block, blocks, parts, disk_number)) {
    f.seekp(static_cast<std::streamoff>(piece.lba * block));
    f.write(reinterpret_cast<const char *>(piece.bytes.data()), static_cast<std::streamsize>(piece.bytes.size()));
  }
}

void CopyInto(const std::string &disk, uint64_t offset, const std::string &part) {
  std::ifstream in(part, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The disks and files every test uses, made once.
struct Disks {
  std::string skip;  // why the tests cannot run, when they cannot
  fs::path dir;      // this process's GRUB images
  std::string disk512, disk4096;
  std::string big_sha256;  // of the 32 MiB file on the 512-byte disk's ext4
};

Disks *g_disks = nullptr;

// One disk: 1 MiB of GPT room, a 2 MiB FAT partition, an ext4 partition of
// `ext_mib` MiB, 1 MiB at the end for the backup GPT.
bool MakeDisk(const fs::path &dir, uint32_t block, uint64_t ext_mib, const std::string &tag, bool big,
              std::string *path, std::string *error) {
  const fs::path esp = dir / ("esp" + tag), root = dir / ("root" + tag);
  fs::create_directories(esp);
  fs::create_directories(root);
  std::ofstream(esp / "fat.txt") << "fat file on the " << tag << "-byte namespace\n";
  std::ofstream(root / "ext.txt") << "ext4 file on the " << tag << "-byte namespace\n";
  if (big) {
    std::vector<uint8_t> data(32u << 20);
    std::mt19937_64 random(20261226);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(root / "big.bin", std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                           static_cast<std::streamsize>(data.size()));
  }
  const std::string fat = (dir / ("fat" + tag + ".img")).string(), ext = (dir / ("ext" + tag + ".img")).string();
  const std::string disk = (dir / ("disk" + tag + ".img")).string();
  if (!Run("mkfs.vfat -C -S " + std::to_string(block) + " " + fat + " 2048", error) ||
      !Run("mcopy -i " + fat + " " + (esp / "fat.txt").string() + " ::/fat.txt", error) ||
      !Run("mkfs.ext4 -q -F -b 4096 -O ^has_journal -d " + root.string() + " " + ext + " " + std::to_string(ext_mib) + "M", error))
    return false;
  const uint64_t mib_blocks = (1u << 20) / block;
  const uint64_t blocks = (4 + ext_mib) * mib_blocks;
  std::ofstream(disk, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(disk, blocks * block);
  WriteGpt(disk, block, blocks,
           {{mib_blocks, 3 * mib_blocks - 1, true}, {3 * mib_blocks, (3 + ext_mib) * mib_blocks - 1, false}},
           block);
  CopyInto(disk, 1u << 20, fat);
  CopyInto(disk, 3u << 20, ext);
  *path = disk;
  return true;
}

class DiskEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_disks = &disks_;
    if (!fs::exists(std::string(kGrubModules) + "/part_gpt.mod") || !HaveTool("grub-mkimage")) {
      disks_.skip = "GRUB for x86_64-efi is not installed (grub-efi-amd64-bin, grub-common)";
      return;
    }
    for (const char *tool : {"mkfs.vfat", "mcopy", "mkfs.ext4", "sha256sum"})
      if (!HaveTool(tool)) {
        disks_.skip = std::string(tool) + " is not installed";
        return;
      }
    char pattern[] = "/tmp/nvmebus-grub-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      disks_.skip = "cannot make a temporary directory";
      return;
    }
    disks_.dir = pattern;
    std::string error;
    if (!SharedDisks(&error)) disks_.skip = "cannot make the disks: " + error;
  }
  void TearDown() override {
    if (!disks_.dir.empty()) fs::remove_all(disks_.dir);
    g_disks = nullptr;
  }

 private:
  // The disks are made once for this binary, in its build folder, and kept
  // for its later runs (each test case runs in a process of its own): the
  // first process makes them under a lock, the others wait and reuse them.
  // The stamp, written last, names the layout and the large file's hash.
  bool SharedDisks(std::string *error) {
    const fs::path shared = NVME_GRUB_DISK_DIR;
    fs::create_directories(shared);
    const int lock = ::open((shared / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      *error = "cannot lock " + shared.string();
      if (lock >= 0) ::close(lock);
      return false;
    }
    const fs::path stamp = shared / "stamp";
    std::string layout, sum;
    std::ifstream(stamp) >> layout >> sum;
    bool ok = true;
    if (layout != kDiskLayout || sum.size() != 64) {
      fs::remove(stamp);
      const fs::path work = shared / "work";
      fs::remove_all(work);
      fs::create_directories(work);
      std::string d512, d4096;
      ok = MakeDisk(work, 512, 38, "512", true, &d512, error) && MakeDisk(work, 4096, 2, "4096", false, &d4096, error);
      if (ok) {
        int status = 0;
        sum = Shell("sha256sum " + (work / "root512" / "big.bin").string(), &status).substr(0, 64);
        fs::rename(d512, shared / "disk512.img");
        fs::rename(d4096, shared / "disk4096.img");
        std::ofstream(stamp) << kDiskLayout << " " << sum << "\n";
      }
      fs::remove_all(work);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    disks_.disk512 = (shared / "disk512.img").string();
    disks_.disk4096 = (shared / "disk4096.img").string();
    disks_.big_sha256 = sum;
    return ok;
  }

  Disks disks_;
};

const ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new DiskEnvironment);

// A GRUB image with `script` as its embedded configuration.
std::string GrubImage(const std::string &name, const std::string &script) {
  const fs::path cfg = g_disks->dir / (name + ".cfg"), efi = g_disks->dir / (name + ".efi");
  std::ofstream(cfg) << script;
  std::string command = "grub-mkimage -O x86_64-efi -d " + std::string(kGrubModules) + " -p /EFI/BOOT -c " +
                        cfg.string() + " -o " + efi.string();
  for (const char *m : kModules) command += std::string(" ") + m;
  std::string error;
  EXPECT_TRUE(Run(command, &error)) << error;
  return efi.string();
}

nvmebus::BootOptions Platform(nvmebus::BackendKind backend, const std::string &app) {
  nvmebus::BootOptions o;
#ifdef NVME_IMAGE_PATH
  o.driver = nvmebus::DriverSource::kImage;
#else
  o.driver = nvmebus::DriverSource::kLinked;
#endif
  o.backend = backend;
  nvmebus::ControllerOptions c;
  c.namespaces.push_back(nvmebus::NamespaceOptions{nvmebus::NamespaceFormat{512, 0}, g_disks->disk512});
  c.namespaces.push_back(nvmebus::NamespaceOptions{nvmebus::NamespaceFormat{4096, 0}, g_disks->disk4096});
  o.controllers.push_back(c);
  o.app_path = app;
  return o;
}

#define SKIP_WITHOUT_GRUB()                                  \
  do {                                                       \
    if (!g_disks->skip.empty()) GTEST_SKIP() << g_disks->skip; \
  } while (0)

// Runs the walk; skips when QEMU is missing.
bool Boot(const nvmebus::BootOptions &o, nvmebus::Report *r) {
  try {
    *r = nvmebus::RunBoot(o);
  } catch (const nvmebus::QemuMissing &) {
    return false;
  }
  return true;
}

void ExpectCleanRun(const nvmebus::Report &r) {
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  ASSERT_TRUE(r.application.has_value());
  EXPECT_TRUE(r.application->refused_services.empty()) << r.application->refused_services.front();
  EXPECT_TRUE(r.application->other_ports.empty());
  EXPECT_EQ(r.application->failed, 0u);
  EXPECT_EQ(r.application->writes, 0u);
}

bool HasStage(const nvmebus::Report &r, const std::string &name) {
  for (const auto &s : r.stages)
    if (s.name == name) return true;
  return false;
}

class GrubOnBackend : public ::testing::TestWithParam<nvmebus::BackendKind> {};

TEST_P(GrubOnBackend, ListsPartitionsAndReadsFatAndExt4FilesOnBothBlockSizes) {
  SKIP_WITHOUT_GRUB();
  const std::string app = GrubImage("read", R"(echo root=$root
ls
cat (hd0,gpt1)/fat.txt
cat (hd0,gpt2)/ext.txt
cat (hd1,gpt1)/fat.txt
cat (hd1,gpt2)/ext.txt
exit 3
)");
  nvmebus::Report r;
  if (!Boot(Platform(GetParam(), app), &r)) GTEST_SKIP() << "QEMU is not installed";
  ExpectCleanRun(r);
  const nvmebus::ApplicationReport &a = *r.application;
  for (const char *device : {"(hd0,gpt1)", "(hd0,gpt2)", "(hd1,gpt1)", "(hd1,gpt2)"})
    EXPECT_NE(a.console.find(device), std::string::npos) << device << " in\n" << a.console;
  for (const char *text : {"fat file on the 512-byte namespace", "ext4 file on the 512-byte namespace",
                           "fat file on the 4096-byte namespace", "ext4 file on the 4096-byte namespace"})
    EXPECT_NE(a.console.find(text), std::string::npos) << text << " in\n" << a.console;
  EXPECT_EQ(a.console.find("error"), std::string::npos) << a.console;
  // Started from the first namespace's EFI system partition (its partition
  // handle is the Loaded Image's device), GRUB takes that partition as root.
  EXPECT_NE(a.boot_device.find("/HD(1,GPT,"), std::string::npos) << a.boot_device;
  EXPECT_NE(a.console.find("root=hd0,gpt1"), std::string::npos) << a.console;
  // GRUB's `exit` calls Exit (this GRUB always with EFI_SUCCESS, whatever
  // value its command is given); the walk goes on after it.
  EXPECT_EQ(a.ended, "Exit");
  EXPECT_EQ(a.status, "EFI_SUCCESS");
  EXPECT_GT(a.reads, 0u);
  EXPECT_GT(a.port_accesses, 0u);  // its timer calibration ran on the emulated timer
  EXPECT_TRUE(HasStage(r, "exit boot services"));
  // The console is a stage of its own and part of the JSON report, with the
  // Block I/O tally.
  ASSERT_TRUE(HasStage(r, "application console"));
  const nlohmann::json j = nvmebus::ReportToJson(r);
  EXPECT_EQ(j["application"]["console"], a.console);
  EXPECT_EQ(j["application"]["ended"], "Exit");
  EXPECT_EQ(j["application"]["block_io"]["reads"], a.reads);
  EXPECT_NE(nvmebus::ReportToText(r).find("| ext4 file on the 4096-byte namespace"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, GrubOnBackend,
                         ::testing::Values(nvmebus::BackendKind::kModel, nvmebus::BackendKind::kQemu),
                         [](const auto &info) {
                           return info.param == nvmebus::BackendKind::kModel ? "Model" : "Qemu";
                         });

TEST(Grub, Sha256OfA32MiBExt4FileEqualsTheHosts) {
  SKIP_WITHOUT_GRUB();
  ASSERT_EQ(g_disks->big_sha256.size(), 64u);
  const std::string app = GrubImage("hash", "sha256sum (hd0,gpt2)/big.bin\nexit\n");
  nvmebus::Report r;
  ASSERT_TRUE(Boot(Platform(nvmebus::BackendKind::kModel, app), &r));
  ExpectCleanRun(r);
  const nvmebus::ApplicationReport &a = *r.application;
  EXPECT_NE(a.console.find(g_disks->big_sha256), std::string::npos) << g_disks->big_sha256 << " in\n" << a.console;
  EXPECT_GE(a.bytes_read, 32u << 20);
  EXPECT_EQ(a.ended, "Exit");
  EXPECT_EQ(a.status_value, 0u);
}

TEST(Grub, HaltEndsTheRunAsAShutdownReset) {
  SKIP_WITHOUT_GRUB();
  const std::string app = GrubImage("halt", "echo going down\nhalt\n");
  nvmebus::Report r;
  ASSERT_TRUE(Boot(Platform(nvmebus::BackendKind::kModel, app), &r));
  ExpectCleanRun(r);
  const nvmebus::ApplicationReport &a = *r.application;
  EXPECT_NE(a.console.find("going down"), std::string::npos) << a.console;
  EXPECT_EQ(a.ended, "ResetSystem");
  EXPECT_EQ(a.reset_type, "EfiResetShutdown");
  // The walk goes on with the reset and power-off stages, without an exit
  // from boot services.
  EXPECT_FALSE(HasStage(r, "exit boot services"));
  EXPECT_TRUE(HasStage(r, "reset"));
  EXPECT_TRUE(HasStage(r, "power off"));
}

TEST(Grub, ScriptedKeysReachItsPromptAndAnIdleLoaderIsStopped) {
  SKIP_WITHOUT_GRUB();
  // The script ends without exit: GRUB goes to its prompt.
  const std::string app = GrubImage("prompt", "echo at the prompt\n");
  nvmebus::BootOptions o = Platform(nvmebus::BackendKind::kModel, app);
  o.app_keys = "echo typed by the script\\n";
  o.app_idle_limit_seconds = 1;
  nvmebus::Report r;
  ASSERT_TRUE(Boot(o, &r));
  ExpectCleanRun(r);
  const nvmebus::ApplicationReport &a = *r.application;
  EXPECT_NE(a.console.find("typed by the script"), std::string::npos) << a.console;
  EXPECT_EQ(a.keys_read, std::string("echo typed by the script\n").size());
  EXPECT_EQ(a.ended, "stopped");
  EXPECT_FALSE(a.stop_reason.empty());
  EXPECT_TRUE(HasStage(r, "exit boot services"));
}

TEST(Grub, ALoaderSpinningInItsOwnCodeIsStopped) {
  SKIP_WITHOUT_GRUB();
  // GRUB's sleep counts its own clock without calling the firmware or
  // reading a key: only the watchdog's alarm can end it.
  const std::string app = GrubImage("spin", "echo spinning\nsleep 3600\nexit\n");
  nvmebus::BootOptions o = Platform(nvmebus::BackendKind::kModel, app);
  o.app_idle_limit_seconds = 1;
  nvmebus::Report r;
  ASSERT_TRUE(Boot(o, &r));
  ExpectCleanRun(r);
  const nvmebus::ApplicationReport &a = *r.application;
  EXPECT_NE(a.console.find("spinning"), std::string::npos) << a.console;
  EXPECT_EQ(a.ended, "stopped");
  EXPECT_EQ(a.keys_read, 0u);
  EXPECT_TRUE(HasStage(r, "exit boot services"));
}

}  // namespace
