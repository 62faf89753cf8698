// The driver's Block I/O path against a bare loop, both over the same link
// to QEMU's NVMe controller, in one run:
//
//   qemu_ratio_bench [--driver linked|image|both] [--batches N]
//                    [--requests-4k N] [--requests-1m N]
//
// The driver is loaded into a firmware environment whose memory is QEMU's
// guest RAM and connects QEMU's controller; the cases are ReadBlocks and
// WriteBlocks of 4 KiB and 1 MiB from a page-aligned buffer the device
// reaches as it is (no bounce). The bare loop is what an ideal host does for
// the same request on its own I/O queue pair of the same controller (queue
// 2, made through the driver's command-execution protocol before the timed
// part): the same Read or Write commands, one per largest transfer (MDTS),
// the same PRP layout (PRP1, PRP2 as the second page or as a PRP list), the
// same doorbell writes through the same PCI I/O protocol, the completion
// polled in shared memory with the polling rule of WaitForCompletion below,
// and nothing else: no mapping per request, no checks.
//
// Batches of driver requests and of bare requests alternate (which one goes
// first alternates too), so both see the same machine and the same QEMU;
// the table gives the median of the per-batch host time per request of
// each, their ratio, and the register reads and writes per request of each,
// counted under the PCI I/O protocol. Nearly all of a request's time is
// QEMU's: each register read is one qtest round trip to another process,
// and QEMU does the copying; that part is the link's cost, not the
// driver's, and it is the same on both sides of the ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "host/environment.h"
#include "host/handle_database.h"
#include "host/pci_platform.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/namespace_info.h"
#include "sim/forwarding_pci_backend.h"
#include "sim/pci_backend.h"
#include "sim/qemu/qemu_backend.h"
#include "sim/qemu/qemu_process.h"
#include "spine_rig.h"

namespace {

using spinetest::DriverKind;

// ---- The bare loop's polling rule -------------------------------------------

// The completion entry is looked at every kEntryPollUs of waiting; CSTS is
// read once per kStatusPollUs of waiting, never for a completion that is
// already posted.
constexpr uint64_t kEntryPollUs = 1;
constexpr uint64_t kStatusPollUs = 10;

enum class WaitEnd { kPosted, kFatalStatus, kTimeLimit };

// Waits until posted() holds: between looks, delay(kEntryPollUs); after each
// kStatusPollUs of waiting, read_status() (CSTS), ending the wait when CFS is
// set; the wait ends when limit_us of waiting have passed.
template <typename Posted, typename ReadStatus, typename Delay>
WaitEnd WaitForCompletion(Posted posted, ReadStatus read_status, Delay delay, uint64_t limit_us) {
  uint64_t waited_us = 0;
  uint64_t since_status_us = 0;
  while (!posted()) {
    if (since_status_us >= kStatusPollUs) {
      since_status_us = 0;
      if ((read_status() & NVME_CSTS_CFS) != 0) return WaitEnd::kFatalStatus;
    }
    if (waited_us >= limit_us) return WaitEnd::kTimeLimit;
    delay(kEntryPollUs);
    waited_us += kEntryPollUs;
    since_status_us += kEntryPollUs;
  }
  return WaitEnd::kPosted;
}

// ---- Register access counts under the PCI I/O protocol ---------------------

// Forwards everything to the QEMU backend and counts BAR accesses.
class CountingBackend : public sim::ForwardingPciBackend<sim::qemu::QemuPciBackend> {
 public:
  using ForwardingPciBackend::ForwardingPciBackend;

  EFI_STATUS BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) override {
    ++reads_;
    return ForwardingPciBackend::BarRead(bar, offset, size, value);
  }
  EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override {
    ++writes_;
    return ForwardingPciBackend::BarWrite(bar, offset, size, value);
  }

  uint64_t reads() const { return reads_; }
  uint64_t writes() const { return writes_; }
  const sim::qemu::QemuPciBackend &qemu() const { return inner(); }

 private:
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
};

// ---- The delay both sides wait with -----------------------------------------

// The driver waits on the time-stamp counter when the processor reports its
// frequency (CPUID 15h), with the firmware's Stall otherwise. The linked
// driver's processor is the host's virtual one, whose counter runs on the
// environment's clock like Stall; the image executes the real instructions.
// The bare loop waits the same way: real time for the image on a processor
// that reports the frequency, the environment's Stall in every other case.
bool HostReportsCounterFrequency() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 0x15) return false;
  __cpuid_count(0x15, 0, eax, ebx, ecx, edx);
  return eax != 0 && ebx != 0;
}

void RealTimeSpin(uint64_t microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// ---- The bare loop ----------------------------------------------------------

constexpr uint16_t kBareQueueId = 2;
constexpr uint16_t kBareQueueEntries = 64;
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kLargestRequest = 1u << 20;
constexpr uint64_t kWaitLimitUs = 10'000'000;
constexpr uint32_t kAdminTimeoutMs = 1000;

// PCI I/O memory the device reaches: pages from AllocateBuffer, mapped as a
// common buffer for the object's life.
class DeviceMemory {
 public:
  DeviceMemory(EFI_PCI_IO_PROTOCOL *io, size_t pages) : io_(io), pages_(pages) {
    if (io_->AllocateBuffer(io_, AllocateAnyPages, EfiBootServicesData, pages_, &host_, 0) != EFI_SUCCESS) {
      host_ = nullptr;
      return;
    }
    std::memset(host_, 0, pages_ * kPageBytes);
    UINTN bytes = pages_ * kPageBytes;
    if (io_->Map(io_, EfiPciIoOperationBusMasterCommonBuffer, host_, &bytes, &bus_, &mapping_) != EFI_SUCCESS ||
        bytes != pages_ * kPageBytes) {
      mapping_ = nullptr;
    }
  }
  ~DeviceMemory() {
    if (mapping_ != nullptr) io_->Unmap(io_, mapping_);
    if (host_ != nullptr) io_->FreeBuffer(io_, pages_, host_);
  }
  DeviceMemory(const DeviceMemory &) = delete;
  DeviceMemory &operator=(const DeviceMemory &) = delete;

  bool ok() const { return mapping_ != nullptr; }
  uint8_t *host() const { return static_cast<uint8_t *>(host_); }
  uint64_t bus() const { return bus_; }

 private:
  EFI_PCI_IO_PROTOCOL *io_;
  size_t pages_;
  void *host_ = nullptr;
  EFI_PHYSICAL_ADDRESS bus_ = 0;
  void *mapping_ = nullptr;
};

// One I/O queue pair driven directly: submission entry, tail doorbell,
// completion polled in memory, head doorbell.
class BareQueue {
 public:
  using Delay = void (*)(void *context, uint64_t microseconds);

  BareQueue(EFI_PCI_IO_PROTOCOL *io, uint8_t dstrd, uint64_t largest_transfer, Delay delay, void *delay_context)
      : io_(io),
        dstrd_(dstrd),
        largest_transfer_(largest_transfer),
        delay_(delay),
        delay_context_(delay_context),
        sq_(io, 1),
        cq_(io, 1),
        prp_list_(io, 1),
        data_(io, kLargestRequest / kPageBytes) {}

  bool memory_ok() const { return sq_.ok() && cq_.ok() && prp_list_.ok() && data_.ok(); }
  uint64_t sq_bus() const { return sq_.bus(); }
  uint64_t cq_bus() const { return cq_.bus(); }
  uint8_t *data() const { return data_.host(); }

  // One request of `bytes` at `lba` (512-byte blocks), cut at the largest
  // transfer. An empty string on success, else what went wrong.
  std::string Transfer(bool write, uint64_t lba, uint64_t bytes) {
    for (uint64_t offset = 0; offset < bytes; offset += largest_transfer_) {
      const uint64_t piece = std::min(largest_transfer_, bytes - offset);
      std::string error = Command(write ? NVME_IO_WRITE : NVME_IO_READ, lba + offset / 512, data_.bus() + offset, piece);
      if (!error.empty()) return error;
    }
    return {};
  }

 private:
  std::string Command(uint8_t opcode, uint64_t lba, uint64_t bus, uint64_t bytes) {
    NVME_SQ_ENTRY c{};
    c.Opcode = opcode;
    c.Cid = next_cid_++;
    c.Nsid = 1;
    c.Prp1 = bus;
    const uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
    if (pages == 2) {
      c.Prp2 = bus + kPageBytes;
    } else if (pages > 2) {
      auto *list = reinterpret_cast<uint64_t *>(prp_list_.host());
      for (uint64_t page = 1; page < pages; ++page) list[page - 1] = bus + page * kPageBytes;
      c.Prp2 = prp_list_.bus();
    }
    c.Cdw10 = static_cast<uint32_t>(lba);
    c.Cdw11 = static_cast<uint32_t>(lba >> 32);
    c.Cdw12 = static_cast<uint32_t>(bytes / 512 - 1);
    std::memcpy(sq_.host() + sq_tail_ * sizeof(NVME_SQ_ENTRY), &c, sizeof(c));
    sq_tail_ = static_cast<uint16_t>((sq_tail_ + 1) % kBareQueueEntries);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!WriteRegister(NvmeSqTailDoorbell(kBareQueueId, dstrd_), sq_tail_)) return "tail doorbell write failed";

    volatile const NVME_CQ_ENTRY *entry = reinterpret_cast<volatile const NVME_CQ_ENTRY *>(cq_.host()) + cq_head_;
    const WaitEnd end = WaitForCompletion([&] { return NvmeStatusPhase(entry->Status) == phase_; },
                                          [&] { return ReadRegister(NVME_REG_CSTS); },
                                          [&](uint64_t us) { delay_(delay_context_, us); }, kWaitLimitUs);
    if (end == WaitEnd::kFatalStatus) return "CSTS.CFS set";
    if (end == WaitEnd::kTimeLimit) return "no completion in time";
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint16_t cid = entry->Cid;
    const uint16_t status = entry->Status;
    cq_head_ = static_cast<uint16_t>((cq_head_ + 1) % kBareQueueEntries);
    if (cq_head_ == 0) phase_ ^= 1u;
    if (!WriteRegister(NvmeCqHeadDoorbell(kBareQueueId, dstrd_), cq_head_)) return "head doorbell write failed";
    if (cid != c.Cid) return "completion of command " + std::to_string(cid) + ", expected " + std::to_string(c.Cid);
    if (NvmeStatusIsError(status)) return "completion status " + std::to_string(status);
    return {};
  }

  bool WriteRegister(uint64_t offset, uint32_t value) {
    return io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, offset, 1, &value) == EFI_SUCCESS;
  }
  uint32_t ReadRegister(uint64_t offset) {
    uint32_t value = 0;
    if (io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, offset, 1, &value) != EFI_SUCCESS) return NVME_CSTS_CFS;
    return value;
  }

  EFI_PCI_IO_PROTOCOL *io_;
  uint8_t dstrd_;
  uint64_t largest_transfer_;
  Delay delay_;
  void *delay_context_;
  DeviceMemory sq_;
  DeviceMemory cq_;
  DeviceMemory prp_list_;
  DeviceMemory data_;
  uint16_t sq_tail_ = 0;
  uint16_t cq_head_ = 0;
  uint8_t phase_ = 1;
  uint16_t next_cid_ = 0;
};

// ---- One booted platform on QEMU ---------------------------------------------

struct Platform {
  std::unique_ptr<sim::qemu::QemuProcess> qemu;
  std::unique_ptr<spinetest::DriverRig> rig;
  CountingBackend *link = nullptr;
  host::PciFunctionRecord *function = nullptr;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  NVME_EXECUTE_COMMAND_PROTOCOL *execute = nullptr;
  NVME_CONTROLLER_INFO *record = nullptr;
  bool real_time_delay = false;

  ~Platform() {
    // The bus disconnects the driver while QEMU still answers; the
    // environment's memory is QEMU's RAM, so QEMU goes last.
    rig.reset();
    qemu.reset();
  }
};

constexpr uint64_t kNamespaceBytes = 64u << 20;

std::unique_ptr<Platform> Boot(DriverKind kind, std::string *why) {
  auto p = std::make_unique<Platform>();
  sim::qemu::QemuConfig config;
  config.memory_bytes = 256u << 20;
  config.controllers[0].namespaces[0].image_bytes = kNamespaceBytes;
  try {
    p->qemu = sim::qemu::QemuProcess::Start(config);
  } catch (const sim::qemu::QemuError &e) {
    *why = e.what();
    return nullptr;
  }
  p->rig = std::make_unique<spinetest::DriverRig>(
      kind, host::EnvironmentOptions{p->qemu->guest_ram(), p->qemu->guest_ram_bytes(), 0});
  std::vector<std::unique_ptr<sim::qemu::QemuPciBackend>> backends;
  try {
    backends = sim::qemu::MakeNvmeBackends(*p->qemu, p->rig->bus.host_memory());
  } catch (const sim::qemu::QemuError &e) {
    *why = e.what();
    return nullptr;
  }
  if (backends.size() != 1) {
    *why = "QEMU shows " + std::to_string(backends.size()) + " NVMe controllers";
    return nullptr;
  }
  auto counting = std::make_unique<CountingBackend>(std::move(backends[0]));
  p->link = counting.get();
  p->function = p->rig->bus.AddBackend(std::move(counting), why);
  if (p->function == nullptr) return nullptr;
  EFI_STATUS status = p->rig->Load();
  if (status == EFI_SUCCESS) status = p->rig->Connect(p->function->handle());
  if (status != EFI_SUCCESS) {
    *why = "driver load or connect failed: status " + std::to_string(status);
    return nullptr;
  }
  host::HandleDatabase &handles = p->rig->env.handles();
  for (EFI_HANDLE h : handles.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(handles.Interface(h, EFI_BLOCK_IO_PROTOCOL_GUID));
    if (bio != nullptr && NVME_RECORD_FROM(bio, NVME_NAMESPACE_INFO, BlockIo)->NamespaceId == 1) p->block_io = bio;
  }
  p->execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      handles.Interface(p->function->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  p->record = p->rig->Record(p->function->handle());
  if (p->block_io == nullptr || p->execute == nullptr || p->record == nullptr ||
      p->block_io->Media->BlockSize != 512) {
    *why = "no Block I/O of 512-byte blocks on namespace 1, or no command-execution protocol";
    return nullptr;
  }
  p->real_time_delay = kind == DriverKind::kImage && HostReportsCounterFrequency();
  return p;
}

void PlatformDelay(void *context, uint64_t microseconds) {
  auto *p = static_cast<Platform *>(context);
  if (p->real_time_delay) {
    RealTimeSpin(microseconds);
  } else {
    p->rig->env.BootServices()->Stall(static_cast<UINTN>(microseconds));
  }
}

EFI_STATUS Admin(Platform &p, uint8_t opcode, uint64_t prp1, uint32_t cdw10, uint32_t cdw11) {
  NVME_COMMAND_REQUEST request{};
  request.Opcode = opcode;
  request.Prp1 = prp1;
  request.Cdw10 = cdw10;
  request.Cdw11 = cdw11;
  request.AdminQueue = 1;
  request.QueueId = 0;
  request.Timeout = kAdminTimeoutMs;
  UINT8 completion[NVME_COMPLETION_BUFFER_SIZE] = {};
  return p.execute->ExecuteCommand(p.record, &request, completion);
}

// ---- The interleaved run ----------------------------------------------------

struct Options {
  bool linked = true;
  bool image = true;
  int batches = 41;
  int requests_4k = 64;
  int requests_1m = 8;
};

struct Side {
  std::vector<double> us_per_request;  // one per batch
  uint64_t requests = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
};

// The q-quantile (0 to 1) of the values, interpolated between neighbours.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(at);
  const size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}
double Median(const std::vector<double> &values) { return Quantile(values, 0.5); }

// Runs one batch of `count` requests through `run` (which returns an empty
// string on success) and adds its time and register accesses to `side`.
template <typename Run>
std::string Batch(Platform &p, Side &side, int count, Run run) {
  const uint64_t reads = p.link->reads();
  const uint64_t writes = p.link->writes();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string error = run(i);
    if (!error.empty()) return error;
  }
  const auto end = std::chrono::steady_clock::now();
  side.us_per_request.push_back(std::chrono::duration<double, std::micro>(end - start).count() / count);
  side.requests += static_cast<uint64_t>(count);
  side.reads += p.link->reads() - reads;
  side.writes += p.link->writes() - writes;
  return {};
}

struct Row {
  std::string name;
  Side driver;
  Side bare;
};

std::string RunCase(Platform &p, BareQueue &bare, void *driver_buffer, bool write, uint64_t bytes,
                    const Options &options, Row *row) {
  EFI_BLOCK_IO_PROTOCOL *bio = p.block_io;
  const UINT32 media_id = bio->Media->MediaId;
  const uint64_t blocks = bytes / 512;
  const uint64_t slots = kNamespaceBytes / 2 / bytes;  // the bare loop and the driver use the same LBAs
  const int count = bytes >= kLargestRequest ? options.requests_1m : options.requests_4k;
  auto driver = [&](int i) -> std::string {
    const EFI_LBA lba = (static_cast<uint64_t>(i) % slots) * blocks;
    const EFI_STATUS s = write ? bio->WriteBlocks(bio, media_id, lba, bytes, driver_buffer)
                               : bio->ReadBlocks(bio, media_id, lba, bytes, driver_buffer);
    return s == EFI_SUCCESS ? std::string() : "driver request failed: status " + std::to_string(s);
  };
  auto direct = [&](int i) -> std::string {
    std::string error = bare.Transfer(write, (static_cast<uint64_t>(i) % slots) * blocks, bytes);
    return error.empty() ? error : "bare request failed: " + error;
  };
  // One batch each first, not counted: the page cache and QEMU warm up.
  Side warm;
  std::string error = Batch(p, warm, count, driver);
  if (error.empty()) error = Batch(p, warm, count, direct);
  for (int b = 0; error.empty() && b < options.batches; ++b) {
    if (b % 2 == 0) {
      error = Batch(p, row->driver, count, driver);
      if (error.empty()) error = Batch(p, row->bare, count, direct);
    } else {
      error = Batch(p, row->bare, count, direct);
      if (error.empty()) error = Batch(p, row->driver, count, driver);
    }
  }
  return error;
}

// The register-read round trip of the link alone (CSTS), median of batches.
double RegisterReadUs(Platform &p, int batches) {
  EFI_PCI_IO_PROTOCOL *io = p.function->pci_io();
  std::vector<double> per_read;
  for (int b = 0; b < batches; ++b) {
    constexpr int kReads = 32;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      UINT32 csts = 0;
      io->Mem.Read(io, EfiPciIoWidthUint32, 0, NVME_REG_CSTS, 1, &csts);
    }
    per_read.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kReads);
  }
  return Median(per_read);
}

std::string RunDriver(DriverKind kind, const Options &options, std::vector<Row> *rows, double *read_us) {
  std::string why;
  if (kind == DriverKind::kImage && !spinetest::ImageAvailable(&why)) return why;
  std::unique_ptr<Platform> p = Boot(kind, &why);
  if (p == nullptr) return why;
  EFI_PCI_IO_PROTOCOL *io = p->function->pci_io();

  UINT64 cap = 0;
  if (io->Mem.Read(io, EfiPciIoWidthUint64, 0, NVME_REG_CAP, 1, &cap) != EFI_SUCCESS) return "CAP read failed";
  const uint8_t dstrd = static_cast<uint8_t>((cap & NVME_CAP_DSTRD_MASK) >> 32);
  const uint8_t mdts = p->record->IdentifyController[NVME_IDCTRL_MDTS];
  const uint64_t largest = mdts == 0 ? kLargestRequest : std::min<uint64_t>(kLargestRequest, kPageBytes << mdts);

  std::string error;
  {
    BareQueue bare(io, dstrd, largest, PlatformDelay, p.get());
    if (!bare.memory_ok()) return "bare queue memory could not be set up";
    // Queue 2 of the same controller: completion queue first, physically
    // contiguous, no interrupts.
    const uint32_t size_and_id = (uint32_t{kBareQueueEntries - 1} << 16) | kBareQueueId;
    if (Admin(*p, NVME_ADMIN_CREATE_IO_CQ, bare.cq_bus(), size_and_id, 1) != EFI_SUCCESS ||
        Admin(*p, NVME_ADMIN_CREATE_IO_SQ, bare.sq_bus(), size_and_id, (uint32_t{kBareQueueId} << 16) | 1) !=
            EFI_SUCCESS) {
      return "the bare queue pair could not be created";
    }
    EFI_PHYSICAL_ADDRESS buffer_address = 0;
    const UINTN pages = kLargestRequest / kPageBytes;
    EFI_BOOT_SERVICES *bs = p->rig->env.BootServices();
    if (bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &buffer_address) != EFI_SUCCESS) {
      return "no pages for the driver's buffer";
    }
    void *buffer = reinterpret_cast<void *>(buffer_address);
    for (uint64_t i = 0; i < kLargestRequest; ++i) {
      static_cast<uint8_t *>(buffer)[i] = static_cast<uint8_t>(i * 7);
      bare.data()[i] = static_cast<uint8_t>(i * 7);
    }
    const size_t bounces_before = p->link->qemu().bounced_maps();
    for (bool write : {false, true}) {
      for (uint64_t bytes : {uint64_t{4} << 10, kLargestRequest}) {
        Row row;
        row.name = spinetest::CaseNameOf(kind) + "/" + (write ? "Write" : "Read") + "/" +
                   (bytes >= kLargestRequest ? "1MiB" : "4KiB");
        error = RunCase(*p, bare, buffer, write, bytes, options, &row);
        if (!error.empty()) break;
        rows->push_back(std::move(row));
      }
      if (!error.empty()) break;
    }
    if (error.empty() && p->link->qemu().bounced_maps() != bounces_before) {
      error = "the driver's buffer was bounced: the figures would include a copy";
    }
    *read_us = RegisterReadUs(*p, options.batches);
    bs->FreePages(buffer_address, pages);
    if (Admin(*p, NVME_ADMIN_DELETE_IO_SQ, 0, kBareQueueId, 0) != EFI_SUCCESS ||
        Admin(*p, NVME_ADMIN_DELETE_IO_CQ, 0, kBareQueueId, 0) != EFI_SUCCESS) {
      if (error.empty()) error = "the bare queue pair could not be deleted";
    }
  }
  ::testing::AssertionResult clean = p->rig->Clean();
  if (error.empty() && !clean) error = std::string("platform not clean: ") + clean.message();
  if (error.empty() && !p->link->qemu().last_error().empty()) error = "link: " + p->link->qemu().last_error();
  return error;
}

bool ParseOptions(int argc, char **argv, Options *options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](int *out) {
      if (i + 1 >= argc) return false;
      *out = std::atoi(argv[++i]);
      return *out > 0;
    };
    if (arg == "--driver" && i + 1 < argc) {
      const std::string which = argv[++i];
      options->linked = which == "linked" || which == "both";
      options->image = which == "image" || which == "both";
      if (!options->linked && !options->image) return false;
    } else if (arg == "--batches") {
      if (!value(&options->batches)) return false;
    } else if (arg == "--requests-4k") {
      if (!value(&options->requests_4k)) return false;
    } else if (arg == "--requests-1m") {
      if (!value(&options->requests_1m)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--driver linked|image|both] [--batches N] [--requests-4k N] [--requests-1m N]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Row> rows;
  std::vector<std::pair<std::string, double>> read_costs;
  int failures = 0;
  for (DriverKind kind : {DriverKind::kLinked, DriverKind::kImage}) {
    if ((kind == DriverKind::kLinked && !options.linked) || (kind == DriverKind::kImage && !options.image)) continue;
    double read_us = 0;
    const std::string error = RunDriver(kind, options, &rows, &read_us);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", spinetest::CaseNameOf(kind).c_str(), error.c_str());
      ++failures;
      continue;
    }
    read_costs.emplace_back(spinetest::CaseNameOf(kind), read_us);
  }
  std::printf("%d batches per side, interleaved; %d requests per 4 KiB batch, %d per 1 MiB batch\n\n",
              options.batches, options.requests_4k, options.requests_1m);
  std::printf("| case | driver µs/req | bare µs/req | driver/bare | pairs p25-p75 | driver rd/req | driver wr/req | "
              "bare rd/req | bare wr/req |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row &r : rows) {
    const double d = Median(r.driver.us_per_request);
    const double b = Median(r.bare.us_per_request);
    // The ratio of each interleaved pair of batches: its spread shows how
    // much of the median ratio is noise.
    std::vector<double> pairs;
    for (size_t i = 0; i < r.driver.us_per_request.size() && i < r.bare.us_per_request.size(); ++i) {
      if (r.bare.us_per_request[i] > 0) pairs.push_back(r.driver.us_per_request[i] / r.bare.us_per_request[i]);
    }
    const double dn = static_cast<double>(r.driver.requests);
    const double bn = static_cast<double>(r.bare.requests);
    std::printf("| %s | %.1f | %.1f | %.3f | %.3f-%.3f | %.2f | %.2f | %.2f | %.2f |\n", r.name.c_str(), d, b,
                b > 0 ? d / b : 0, Quantile(pairs, 0.25), Quantile(pairs, 0.75), static_cast<double>(r.driver.reads) / dn,
                static_cast<double>(r.driver.writes) / dn, static_cast<double>(r.bare.reads) / bn,
                static_cast<double>(r.bare.writes) / bn);
  }
  for (const auto &[name, us] : read_costs) {
    std::printf("\n%s platform: one register read over the link (a qtest round trip) takes %.1f µs", name.c_str(), us);
  }
  std::printf("\n");
  return failures == 0 ? 0 : 1;
}
