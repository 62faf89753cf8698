#include "tools/nvmebus/verify_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "efi/protocol/block_io.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "efi/protocol/pci_io.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "sim/nvme/controller.h"
#include "tools/nvmebus/boot_run.h"
#include "tools/nvmebus/device_path_text.h"
#include "tools/nvmebus/driver_loading.h"
#include "tools/nvmebus/efi_names.h"
#include "tools/nvmebus/inventory.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/platform.h"
#include "tools/nvmebus/shadow_disk.h"
#include "tools/nvmebus/stored_blocks.h"

namespace nvmebus {
namespace {

// Problems kept from the operations, and in all: the end's comparison and
// the bus always get a few lines of their own.
constexpr size_t kMaxWorkloadProblems = 16;
constexpr size_t kMaxProblems = 24;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kGuardBytes = 64;        // checked on each side of the caller's buffer
constexpr uint64_t kSmallBlocks = 16;       // most requests are this short
constexpr uint64_t kMediumBytes = 256 << 10;
constexpr uint64_t kCompareChunkBlocks = 1024;
constexpr uint8_t kPoison = 0xDB;           // a read buffer's bytes before the read
constexpr unsigned kOverlapPercent = 30;    // requests that overlap the latest write
constexpr unsigned kFlushPercent = 4;
constexpr unsigned kWritePercent = 48;
// Pass Thru commands: NVMe Read and Write with the limited-retry bit and,
// for protection information formats, PRACT without check bits, so the
// controller inserts the tuple on writes (as the shadow expects) and
// strips it on reads; the initial reference tag is the LBA for types 1
// and 2. Every command dword the two commands use is given.
constexpr uint32_t kLimitedRetry = 1u << 31;
constexpr uint32_t kPract = 1u << 29;
constexpr uint8_t kReadWriteDwords = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW13_VALID | CDW14_VALID | CDW15_VALID;
constexpr uint64_t kPassThruTimeout = 50000000;  // 5 s in 100 ns units
constexpr uint64_t kMaxCommandBlocks = 65536;    // NLB is 16 bits, zero-based
constexpr uint32_t kNoCompletion = 0xFFFFFFFFu;  // a completion dword before the command

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The splitmix64 sequence from `seed`, byte after byte.
void FillRandom(uint8_t *data, uint64_t bytes, uint64_t seed) {
  uint64_t x = seed;
  for (uint64_t i = 0; i < bytes; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(data + i, &z, std::min<uint64_t>(8, bytes - i));
  }
}

struct NamespaceUnderTest {
  uint32_t nsid = 0;
  NamespaceFormat format;
  std::unique_ptr<StoredBlocks> store;
  std::unique_ptr<ShadowDisk> shadow;
  EFI_BLOCK_IO_PROTOCOL *bio = nullptr;
  size_t report = 0;  // index in VerifyReport::formats
  uint64_t last_lba = 0, last_count = 0;  // the latest write, for overlapping requests
};

class Workload {
 public:
  Workload(const VerifyOptions &options, VerifyObserver *observer)
      : options_(options), observer_(observer), rng_(options.seed) {}
  // The caller's buffers go back to the firmware first, then the platform
  // (which disconnects the driver, whose last commands still reach Count).
  ~Workload() {
    if (buffer_ != 0 && platform_ != nullptr) platform_->env->BootServices()->FreePages(buffer_, buffer_pages_);
    if (metadata_ != 0 && platform_ != nullptr)
      platform_->env->BootServices()->FreePages(metadata_, metadata_pages_);
    platform_.reset();
  }
  Workload(const Workload &) = delete;
  Workload &operator=(const Workload &) = delete;

  VerifyReport Run() {
    const Clock::time_point start = Clock::now();
    report_.backend = options_.backend == BackendKind::kQemu ? "qemu" : "model";
    report_.driver = options_.driver == DriverSource::kImage ? "image" : "linked";
    report_.seed = options_.seed;
    BuildPlatform();
    SetUpNamespaces();
    AllocateBuffer();
    if (Connect()) {
      RunOperations();
      FinalFlush();
      Disconnect();
    }
    problem_limit_ = kMaxProblems;
    CompareStored();
    CollectBusProblems();
    for (const VerifyFormatReport &f : report_.formats) {
      report_.mismatches += f.read_mismatches + f.stored_mismatches;
      report_.pass_thru_reads += f.pass_thru_reads;
      report_.pass_thru_writes += f.pass_thru_writes;
    }
    report_.seconds = SecondsSince(start);
    return report_;
  }

 private:
  uint64_t Uniform(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }

  void Problem(const std::string &what) {
    if (report_.problems.size() < problem_limit_) report_.problems.push_back(what);
  }
  void Error(const std::string &what) {
    ++report_.errors;
    Problem(what);
  }
  std::string Name(const NamespaceUnderTest &n) const {
    return "nsid " + std::to_string(n.nsid) + " (" + FormatName(n.format) + ")";
  }
  VerifyFormatReport &FormatReport(const NamespaceUnderTest &n) { return report_.formats[n.report]; }
  sim::PciFunction &Function() const { return slot_->record->function(); }

  void BuildPlatform() {
    BootOptions boot;
    boot.driver = options_.driver;
    boot.image_path = options_.image_path;
    boot.backend = options_.backend;
    boot.qemu_executable = options_.qemu_executable;
    ControllerOptions controller;
    controller.generated_bytes = options_.disk_bytes;
    controller.mdts = options_.mdts;
    controller.parallel_commands = options_.parallel_commands;
    controller.faults = options_.faults;
    for (const NamespaceFormat &f : options_.formats.empty() ? AllVerifyFormats() : options_.formats)
      controller.namespaces.push_back(NamespaceOptions{f, ""});
    boot.controllers.push_back(controller);

    const std::string image = DriverImagePath(options_.driver, options_.image_path);
    platform_ = std::make_unique<Platform>(boot, [this](const CommandRecord &c, bool done) { Count(c, done); });
    slot_ = &platform_->controllers.at(0);
    std::string load_error;
    const EFI_STATUS status = LoadDriver(*platform_->env, options_.driver, image, &image_handle_, &load_error);
    if (EFI_ERROR(status))
      throw BootError("the driver did not load: " + StatusName(status) + (load_error.empty() ? "" : " (" + load_error + ")"));
  }

  // NVMe commands on the I/O queue, as the controller (or the QEMU tracer)
  // saw them submitted.
  void Count(const CommandRecord &c, bool completion) {
    if (c.sqid == 0) return;
    if (completion) {
      // The controller's own word on a failed request.
      if (c.status != 0)
        Problem("NVMe " + c.opcode_name + " nsid " + std::to_string(c.nsid) + " SLBA low " + std::to_string(c.cdw10) +
                ", " + std::to_string(c.data_length) + " bytes: " + c.status_name);
      return;
    }
    if (c.opcode_name == "read") ++report_.read_commands;
    if (c.opcode_name == "write") ++report_.write_commands;
    if (c.opcode_name == "flush") ++report_.flush_commands;
  }

  void SetUpNamespaces() {
    const std::vector<NamespaceOptions> &configured = slot_->options.namespaces;
    for (size_t i = 0; i < configured.size(); ++i) {
      NamespaceUnderTest n;
      n.nsid = static_cast<uint32_t>(i + 1);
      n.format = configured[i].format;
      const uint32_t bs = n.format.data_bytes;
      if (slot_->model != nullptr) {
        sim::nvme::Namespace *ns = slot_->model->FindNamespace(n.nsid);
        if (ns == nullptr) throw BootError("the model has no namespace " + std::to_string(n.nsid));
        n.store = ModelStoredBlocks(*ns);
      } else {
        n.store = DiskFileStoredBlocks(slot_->disk_paths.at(i), bs, slot_->options.generated_bytes / bs);
      }
      std::vector<uint8_t> initial(n.store->blocks() * bs);
      if (!n.store->Read(0, n.store->blocks(), initial.data(), nullptr))
        throw BootError("cannot read the disk of " + Name(n));
      n.shadow = std::make_unique<ShadowDisk>(n.format, n.store->blocks(), std::move(initial));
      VerifyFormatReport r;
      r.format = FormatName(n.format);
      r.nsid = n.nsid;
      r.block_size = bs;
      r.blocks = n.store->blocks();
      n.report = report_.formats.size();
      report_.formats.push_back(r);
      namespaces_.push_back(std::move(n));
    }
  }

  // One buffer in the firmware's memory (QEMU's guest memory with --qemu)
  // for every request: a page in front for the buffer offsets, the longest
  // request, and a page behind for the guard bytes. Pass Thru commands on
  // formats with separate metadata also get a metadata buffer of their
  // own, as long as the longest request's metadata.
  void AllocateBuffer() {
    const uint64_t longest = std::max<uint64_t>(options_.max_transfer_bytes, 64 << 10);  // a request of one block fits too
    buffer_pages_ = 3 + (longest + kPage - 1) / kPage;
    buffer_ = AllocatePages(buffer_pages_, "the request buffer");
    uint64_t metadata_bytes = 0;
    for (const NamespaceUnderTest &n : namespaces_)
      if (!n.format.extended)
        metadata_bytes = std::max(metadata_bytes, (longest / n.format.data_bytes + 1) * n.format.metadata_bytes);
    if (options_.pass_thru_percent == 0 || metadata_bytes == 0) return;
    metadata_pages_ = (metadata_bytes + kPage - 1) / kPage;
    metadata_ = AllocatePages(metadata_pages_, "the metadata buffer");
  }

  EFI_PHYSICAL_ADDRESS AllocatePages(UINTN pages, const char *what) {
    EFI_PHYSICAL_ADDRESS address = 0;
    const EFI_STATUS status =
        platform_->env->BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &address);
    if (EFI_ERROR(status)) throw BootError(std::string("cannot allocate ") + what + ": " + StatusName(status));
    return address;
  }

  // Connects the driver and finds the Block I/O protocol of every namespace.
  bool Connect() {
    const EFI_HANDLE handle = slot_->record->handle();
    const EFI_STATUS status = platform_->env->BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
    if (EFI_ERROR(status)) {
      Error("connect: " + StatusName(status));
      return false;
    }
    host::FirmwareEnvironment &env = *platform_->env;
    for (EFI_HANDLE child : NamespaceHandles(env, handle, slot_->record->device_path())) {
      NvmeNodeFields node;
      if (!FindNvmeNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(env.handles().Interface(child, EFI_DEVICE_PATH_PROTOCOL_GUID)),
                        &node))
        continue;
      for (NamespaceUnderTest &n : namespaces_)
        if (n.nsid == node.nsid)
          n.bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(env.handles().Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID));
    }
    bool all = true;
    for (NamespaceUnderTest &n : namespaces_) {
      if (n.bio == nullptr || n.bio->Media == nullptr) {
        Error(Name(n) + ": no Block I/O after connect");
        all = false;
      } else if (n.bio->Media->BlockSize != n.format.data_bytes || n.bio->Media->LastBlock + 1 != n.shadow->blocks() ||
                 !n.bio->Media->MediaPresent) {
        Error(Name(n) + ": Block I/O media of " + std::to_string(n.bio->Media->LastBlock + 1) + " blocks of " +
              std::to_string(n.bio->Media->BlockSize) + " bytes, expected " + std::to_string(n.shadow->blocks()) +
              " of " + std::to_string(n.format.data_bytes));
        all = false;
      }
    }
    if (options_.pass_thru_percent != 0 && !FindPassThru(handle)) all = false;
    mappings_ = Function().live_mappings();
    return all;
  }

  // The controller's Pass Thru protocol and, at the first connect, the
  // longest transfer the controller takes: MDTS of its Identify Controller
  // data (asked for through the protocol) in units of CAP.MPSMIN (read
  // through PCI I/O).
  bool FindPassThru(EFI_HANDLE handle) {
    host::FirmwareEnvironment &env = *platform_->env;
    pass_thru_ = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(
        env.handles().Interface(handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
    if (pass_thru_ == nullptr || pass_thru_->Mode == nullptr) {
      pass_thru_ = nullptr;
      Error("no Pass Thru protocol on the controller after connect");
      return false;
    }
    if (transfer_limit_known_) return true;
    auto *pci = static_cast<EFI_PCI_IO_PROTOCOL *>(env.handles().Interface(handle, EFI_PCI_IO_PROTOCOL_GUID));
    uint64_t cap = 0;
    if (pci == nullptr || EFI_ERROR(pci->Mem.Read(pci, EfiPciIoWidthUint64, 0, 0, 1, &cap))) {
      Error("cannot read the controller's CAP register");
      return false;
    }
    uint8_t *identify = reinterpret_cast<uint8_t *>(buffer_);
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0.Opcode = NVME_ADMIN_IDENTIFY;
    command.Flags = CDW10_VALID;
    command.Cdw10 = NVME_CNS_CONTROLLER;
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.CommandTimeout = kPassThruTimeout;
    packet.TransferBuffer = identify;
    packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
    packet.QueueType = NVME_ADMIN_QUEUE;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = &completion;
    const EFI_STATUS status = pass_thru_->PassThru(pass_thru_, 0, &packet, nullptr);
    if (EFI_ERROR(status)) {
      Error("Identify Controller through Pass Thru: " + StatusName(status));
      return false;
    }
    const uint8_t mdts = identify[NVME_IDCTRL_MDTS];
    const uint64_t min_page = 4096ull << ((cap >> 48) & 0xF);
    const uint64_t limit = mdts == 0 ? 0 : min_page << mdts;
    report_.pass_thru_limit = static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX));
    transfer_limit_known_ = true;
    return true;
  }

  // Disconnects the driver: it must stop, and leave nothing mapped.
  bool Disconnect() {
    Function().map_faults().cap_bytes = 0;
    const EFI_STATUS status =
        platform_->env->BootServices()->DisconnectController(slot_->record->handle(), nullptr, nullptr);
    for (NamespaceUnderTest &n : namespaces_) n.bio = nullptr;
    pass_thru_ = nullptr;
    if (EFI_ERROR(status)) {
      Error("disconnect: " + StatusName(status));
      return false;
    }
    if (Function().live_mappings() != 0) {
      ++report_.leaked_mappings;
      Problem("disconnect left " + std::to_string(Function().live_mappings()) + " mapping(s)");
    }
    return true;
  }

  bool Reconnect() {
    ++report_.reconnects;
    return Disconnect() && Connect();
  }

  void RunOperations() {
    const Clock::time_point start = Clock::now();
    const uint64_t total = options_.operations;
    const uint64_t progress_step = std::max<uint64_t>(1, total / 100);
    for (uint64_t op = 0; op < total; ++op) {
      const bool middle = total >= 2 && op == total / 2;
      const bool chosen = options_.reconnect_every != 0 && op != 0 && Uniform(1, options_.reconnect_every) == 1;
      if ((middle || chosen) && !Reconnect()) break;
      NamespaceUnderTest &n = namespaces_[Uniform(0, namespaces_.size() - 1)];
      const uint64_t roll = Uniform(0, 99);
      if (roll < kFlushPercent) {
        Flush(n);
      } else if (roll < kFlushPercent + kWritePercent) {
        Write(n, ChooseVia());
      } else {
        Read(n, ChooseVia());
      }
      ++report_.operations;
      CheckMappings(n);
      // The model keeps every traced command; nothing here reads them back.
      if (slot_->model != nullptr && op % 1024 == 1023) slot_->model->trace().Clear();
      if (observer_ != nullptr && ((op + 1) % progress_step == 0 || op + 1 == total)) observer_->OnProgress(op + 1, total);
    }
    report_.workload_seconds = SecondsSince(start);
    if (report_.workload_seconds > 0)
      report_.operations_per_second = static_cast<double>(report_.operations) / report_.workload_seconds;
  }

  // Every request releases what it mapped.
  void CheckMappings(const NamespaceUnderTest &n) {
    const size_t live = Function().live_mappings();
    if (live == mappings_) return;
    ++report_.leaked_mappings;
    Problem(Name(n) + ": " + std::to_string(live) + " mappings after a request, " + std::to_string(mappings_) +
            " before");
    mappings_ = live;
  }

  // How a read or write goes: through Block I/O, or, for the --pass-thru
  // share, as an NVMe command through Pass Thru.
  enum class Via { kBlockIo, kPassThru };

  Via ChooseVia() {
    if (options_.pass_thru_percent == 0 || pass_thru_ == nullptr) return Via::kBlockIo;
    return Uniform(0, 99) < options_.pass_thru_percent ? Via::kPassThru : Via::kBlockIo;
  }

  // The most blocks one request may have: the longest request, and for a
  // Pass Thru command one NVMe command of at most the controller's MDTS
  // (the data with its interleaved metadata for extended formats).
  uint64_t MaxBlocks(const NamespaceUnderTest &n, Via via) const {
    uint64_t most = options_.max_transfer_bytes / n.format.data_bytes;
    if (via == Via::kBlockIo) return most;
    const uint64_t unit = n.format.data_bytes + (n.format.extended ? n.format.metadata_bytes : 0);
    if (report_.pass_thru_limit != 0) most = std::min<uint64_t>(most, report_.pass_thru_limit / unit);
    return std::min(most, std::min<uint64_t>(kMaxCommandBlocks, UINT32_MAX / n.format.data_bytes));
  }

  // A request's blocks: mostly short, some medium, a few up to the longest
  // request; some overlap the namespace's latest write.
  void ChooseRange(const NamespaceUnderTest &n, Via via, uint64_t *lba, uint64_t *count) {
    const uint64_t bs = n.format.data_bytes;
    const uint64_t blocks = n.shadow->blocks();
    const uint64_t longest = std::max<uint64_t>(1, std::min(MaxBlocks(n, via), blocks));
    const uint64_t roll = Uniform(0, 99);
    const uint64_t most = roll < 60   ? std::min(kSmallBlocks, longest)
                          : roll < 90 ? std::min(std::max<uint64_t>(1, kMediumBytes / bs), longest)
                                      : longest;
    *count = Uniform(1, most);
    if (n.last_count != 0 && Uniform(0, 99) < kOverlapPercent) {
      const uint64_t lo = n.last_lba >= *count - 1 ? n.last_lba - (*count - 1) : 0;
      *lba = Uniform(lo, n.last_lba + n.last_count - 1);
      *lba = std::min(*lba, blocks - *count);
    } else {
      *lba = Uniform(0, blocks - *count);
    }
  }

  // The caller's buffer of a request: at an offset the IoAlign of the
  // media (or of the Pass Thru protocol) allows within the first page, with
  // guard bytes on both sides.
  uint8_t *PrepareBuffer(const NamespaceUnderTest &n, Via via, uint64_t bytes) {
    // IoAlign of a page or more leaves the buffer at the page start.
    const uint64_t align =
        std::max<uint32_t>(1, via == Via::kPassThru ? pass_thru_->Mode->IoAlign : n.bio->Media->IoAlign);
    const uint64_t slots = align < kPage ? kPage / align : 1;
    const uint64_t offset = Uniform(0, 3) == 0 ? 0 : align * Uniform(0, slots - 1);
    uint8_t *start = reinterpret_cast<uint8_t *>(buffer_) + kPage + offset;
    guard_seed_ = rng_();
    FillRandom(start - kGuardBytes, kGuardBytes, guard_seed_);
    FillRandom(start + bytes, kGuardBytes, ~guard_seed_);
    return start;
  }

  void CheckGuards(const NamespaceUnderTest &n, const char *what, uint64_t lba, const uint8_t *start, uint64_t bytes) {
    uint8_t before[kGuardBytes], after[kGuardBytes];
    FillRandom(before, kGuardBytes, guard_seed_);
    FillRandom(after, kGuardBytes, ~guard_seed_);
    if (std::memcmp(start - kGuardBytes, before, kGuardBytes) == 0 && std::memcmp(start + bytes, after, kGuardBytes) == 0)
      return;
    ++report_.overruns;
    Problem(Name(n) + ": " + what + " of LBA " + std::to_string(lba) + ", " + std::to_string(bytes) +
            " bytes, changed bytes around the caller's buffer");
  }

  // With the --map-cuts share, every mapping of the request is cut to a
  // random length of at least one block (with its interleaved metadata).
  void MaybeCutMappings(const NamespaceUnderTest &n, uint64_t count) {
    if (options_.map_cut_percent == 0 || Uniform(0, 99) >= options_.map_cut_percent) return;
    const uint64_t unit = n.format.data_bytes + (n.format.extended ? n.format.metadata_bytes : 0);
    if (count < 2) return;
    Function().map_faults().cap_bytes = Uniform(unit, count * unit - 1);
    ++report_.map_cuts;
  }

  void Write(NamespaceUnderTest &n, Via via) {
    uint64_t lba = 0, count = 0;
    ChooseRange(n, via, &lba, &count);
    const uint64_t bytes = count * n.format.data_bytes;
    uint8_t *buffer = PrepareBuffer(n, via, bytes);
    FillRandom(buffer, bytes, rng_());
    MaybeCutMappings(n, count);
    const EFI_STATUS status = via == Via::kPassThru
                                  ? SendPassThru(n, NVME_IO_WRITE, lba, count, buffer)
                                  : n.bio->WriteBlocks(n.bio, n.bio->Media->MediaId, lba, bytes, buffer);
    Function().map_faults().cap_bytes = 0;
    CheckGuards(n, "write", lba, buffer, bytes);
    VerifyFormatReport &r = FormatReport(n);
    ++(via == Via::kPassThru ? r.pass_thru_writes : r.writes);
    if (EFI_ERROR(status)) {
      Error(Name(n) + ": " + ViaName(via) + "write of LBA " + std::to_string(lba) + ", " + std::to_string(count) +
            " blocks: " + StatusName(status));
      // Pieces before the failure may be written: take what the store holds.
      std::vector<uint8_t> stored(bytes);
      if (n.store->Read(lba, count, stored.data(), nullptr)) n.shadow->Resync(lba, count, stored.data());
      return;
    }
    n.shadow->Write(lba, count, buffer);
    n.last_lba = lba;
    n.last_count = count;
    r.bytes_written += bytes;
    Moved(via, bytes);
  }

  void Read(NamespaceUnderTest &n, Via via) {
    uint64_t lba = 0, count = 0;
    ChooseRange(n, via, &lba, &count);
    const uint64_t bytes = count * n.format.data_bytes;
    uint8_t *buffer = PrepareBuffer(n, via, bytes);
    std::memset(buffer, kPoison, bytes);
    MaybeCutMappings(n, count);
    const EFI_STATUS status = via == Via::kPassThru
                                  ? SendPassThru(n, NVME_IO_READ, lba, count, buffer)
                                  : n.bio->ReadBlocks(n.bio, n.bio->Media->MediaId, lba, bytes, buffer);
    Function().map_faults().cap_bytes = 0;
    CheckGuards(n, "read", lba, buffer, bytes);
    VerifyFormatReport &r = FormatReport(n);
    ++(via == Via::kPassThru ? r.pass_thru_reads : r.reads);
    const std::string what = Name(n) + ": " + ViaName(via) + "read of LBA " + std::to_string(lba) + ", " +
                             std::to_string(count) + " blocks";
    if (EFI_ERROR(status)) {
      Error(what + ": " + StatusName(status));
      // The buffer holds the blocks read before the failure, zeros after.
      const uint64_t bad = n.shadow->CompareOrZero(lba, count, buffer);
      r.read_mismatches += bad;
      if (bad != 0) Problem(what + ": " + std::to_string(bad) + " block(s) after the failure neither right nor zero");
      return;
    }
    uint64_t first = 0;
    const uint64_t bad = n.shadow->Compare(lba, count, buffer, &first);
    if (bad != 0) {
      r.read_mismatches += bad;
      Problem(what + " succeeded with " + std::to_string(bad) + " block(s) wrong, the first LBA " +
              std::to_string(lba + first));
    }
    r.bytes_read += bytes;
    Moved(via, bytes);
  }

  static const char *ViaName(Via via) { return via == Via::kPassThru ? "Pass Thru " : ""; }

  void Moved(Via via, uint64_t bytes) {
    if (via == Via::kPassThru) {
      report_.pass_thru_bytes += bytes;
    } else {
      report_.bytes += bytes;
    }
  }

  // One NVMe Read or Write of `count` blocks from `lba` through Pass Thru.
  // The driver carries no metadata from a caller's buffer (it keeps the
  // namespace's metadata itself, as for Block I/O): on formats whose
  // metadata travels apart from the data the command is first offered with
  // a metadata buffer, which must be refused with EFI_UNSUPPORTED and come
  // back as it went, and then sent without one. A command that succeeded
  // must leave the transfer length as given and a completion without an
  // error status.
  EFI_STATUS SendPassThru(const NamespaceUnderTest &n, uint8_t opcode, uint64_t lba, uint64_t count, uint8_t *buffer) {
    const NamespaceFormat &f = n.format;
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0.Opcode = opcode;
    command.Flags = kReadWriteDwords;
    command.Nsid = n.nsid;
    command.Cdw10 = static_cast<uint32_t>(lba);
    command.Cdw11 = static_cast<uint32_t>(lba >> 32);
    command.Cdw12 = kLimitedRetry | (f.pi_type != 0 ? kPract : 0) | static_cast<uint32_t>(count - 1);
    command.Cdw14 = f.pi_type == 1 || f.pi_type == 2 ? static_cast<uint32_t>(lba) : 0;
    EFI_NVM_EXPRESS_COMPLETION completion{kNoCompletion, kNoCompletion, kNoCompletion, kNoCompletion};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.CommandTimeout = kPassThruTimeout;
    packet.TransferBuffer = buffer;
    packet.TransferLength = static_cast<uint32_t>(count * f.data_bytes);
    const uint64_t metadata_bytes = f.extended ? 0 : count * f.metadata_bytes;
    uint8_t *metadata = reinterpret_cast<uint8_t *>(metadata_);
    const uint64_t metadata_seed = rng_();
    if (metadata_bytes != 0) {
      FillRandom(metadata, metadata_bytes, metadata_seed);
      packet.MetadataBuffer = metadata;
      packet.MetadataLength = static_cast<uint32_t>(metadata_bytes);
    }
    packet.QueueType = NVME_IO_QUEUE;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = &completion;
    EFI_STATUS status = pass_thru_->PassThru(pass_thru_, n.nsid, &packet, nullptr);

    const std::string what = Name(n) + ": Pass Thru " + (opcode == NVME_IO_READ ? "read" : "write") + " of LBA " +
                             std::to_string(lba) + ", " + std::to_string(count) + " blocks";
    if (metadata_bytes != 0) {
      std::vector<uint8_t> expected(metadata_bytes);
      FillRandom(expected.data(), metadata_bytes, metadata_seed);
      if (std::memcmp(expected.data(), metadata, metadata_bytes) != 0) {
        ++report_.overruns;
        Problem(what + " changed the caller's metadata buffer");
      }
      if (status != EFI_UNSUPPORTED) {
        Problem(what + " with a metadata buffer returned " + StatusName(status) + ", not EFI_UNSUPPORTED");
        return EFI_DEVICE_ERROR;
      }
      packet.MetadataBuffer = nullptr;
      packet.MetadataLength = 0;
      status = pass_thru_->PassThru(pass_thru_, n.nsid, &packet, nullptr);
    }
    if (EFI_ERROR(status)) return status;
    const uint32_t status_field = completion.DW3 >> 17;
    if (completion.DW3 == kNoCompletion || status_field != 0) {
      Problem(what + " succeeded with completion DW3 " + std::to_string(completion.DW3));
      return EFI_DEVICE_ERROR;
    }
    if (packet.TransferLength != count * f.data_bytes) {
      Problem(what + " succeeded with TransferLength " + std::to_string(packet.TransferLength));
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }

  void Flush(NamespaceUnderTest &n) {
    const EFI_STATUS status = n.bio->FlushBlocks(n.bio);
    ++FormatReport(n).flushes;
    if (EFI_ERROR(status)) Error(Name(n) + ": flush: " + StatusName(status));
  }

  void FinalFlush() {
    for (NamespaceUnderTest &n : namespaces_) {
      if (n.bio == nullptr) continue;
      const EFI_STATUS status = n.bio->FlushBlocks(n.bio);
      if (EFI_ERROR(status)) Error(Name(n) + ": final flush: " + StatusName(status));
    }
  }

  // Every block the namespace stores, data and (on the model) metadata,
  // against the shadow.
  void CompareStored() {
    for (NamespaceUnderTest &n : namespaces_) {
      const uint32_t bs = n.format.data_bytes;
      const uint16_t ms = n.format.metadata_bytes;
      const bool metadata = n.store->has_metadata() && ms != 0;
      std::vector<uint8_t> data(kCompareChunkBlocks * bs), meta(kCompareChunkBlocks * ms), expected(ms);
      VerifyFormatReport &r = FormatReport(n);
      for (uint64_t lba = 0; lba < n.shadow->blocks(); lba += kCompareChunkBlocks) {
        const uint64_t count = std::min(kCompareChunkBlocks, n.shadow->blocks() - lba);
        if (!n.store->Read(lba, count, data.data(), metadata ? meta.data() : nullptr)) {
          Error(Name(n) + ": the stored blocks cannot be read");
          break;
        }
        for (uint64_t i = 0; i < count; ++i) {
          const bool data_right = std::memcmp(data.data() + i * bs, n.shadow->Block(lba + i), bs) == 0;
          const bool meta_right = !metadata || !n.shadow->ExpectedMetadata(lba + i, expected.data()) ||
                                  std::memcmp(meta.data() + i * ms, expected.data(), ms) == 0;
          if (data_right && meta_right) continue;
          if (r.stored_mismatches++ == 0)
            Problem(Name(n) + ": stored block LBA " + std::to_string(lba + i) + " differs from what was written (" +
                    (data_right ? "metadata" : "data") + ")");
        }
        report_.stored_blocks_checked += count;
      }
    }
  }

  void CollectBusProblems() {
    report_.dma_faults = platform_->bus->DmaFaults().size();
    report_.protocol_violations = slot_->model != nullptr ? slot_->model->checker().violations().size() : 0;
    std::string why;
    if (platform_->bus->Clean(&why)) return;
    size_t start = 0;
    while (start < why.size()) {
      size_t end = why.find('\n', start);
      if (end == std::string::npos) end = why.size();
      if (end > start) Problem(why.substr(start, end - start));
      start = end + 1;
    }
  }

  const VerifyOptions &options_;
  VerifyObserver *observer_;
  std::mt19937_64 rng_;
  std::unique_ptr<Platform> platform_;
  ControllerSlot *slot_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  std::vector<NamespaceUnderTest> namespaces_;
  EFI_PHYSICAL_ADDRESS buffer_ = 0;
  UINTN buffer_pages_ = 0;
  EFI_PHYSICAL_ADDRESS metadata_ = 0;  // Pass Thru's metadata buffer (0: none needed)
  UINTN metadata_pages_ = 0;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pass_thru_ = nullptr;  // while connected, with --pass-thru
  bool transfer_limit_known_ = false;
  uint64_t guard_seed_ = 0;
  size_t mappings_ = 0;  // what the driver keeps mapped between requests
  size_t problem_limit_ = kMaxWorkloadProblems;
  VerifyReport report_;
};

}  // namespace

std::vector<NamespaceFormat> AllVerifyFormats() {
  return {
      NamespaceFormat{512, 0, false, 0, false},   NamespaceFormat{4096, 0, false, 0, false},
      NamespaceFormat{512, 8, false, 0, false},   NamespaceFormat{512, 8, true, 0, false},
      NamespaceFormat{4096, 64, true, 0, false},  NamespaceFormat{512, 8, false, 1, false},
      NamespaceFormat{512, 8, false, 2, false},   NamespaceFormat{512, 8, false, 3, false},
  };
}

VerifyReport RunVerify(const VerifyOptions &options, VerifyObserver *observer) {
  if (options.map_cut_percent > 100) throw BootError("map cuts: " + std::to_string(options.map_cut_percent) + "% is more than 100%");
  if (options.max_transfer_bytes == 0) throw BootError("the longest request must be at least one block");
  if (options.pass_thru_percent > 100)
    throw BootError("pass thru: " + std::to_string(options.pass_thru_percent) + "% is more than 100%");
  Workload workload(options, observer);
  return workload.Run();
}

}  // namespace nvmebus
