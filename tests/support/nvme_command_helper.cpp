/*
 * Drives an NVMe controller by polling, with every register access and DMA mapping going through
 * the PCI I/O protocol. Bring-up disables the controller, allocates the admin rings and enables it
 * again; I/O rings are then created through admin commands. A command is copied into a submission
 * ring and announced by doorbell, and its completion is recognised by the phase tag. The queues_
 * map owns ring memory, so entries are removed only at points tied to the controller's state. A
 * failed register access is remembered in register_status_ and keeps failing later steps until the
 * next Enable.
 */
#include "nvme_command_helper.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "nvme/opcodes.h"
#include "nvme/registers.h"

namespace nvmetest {
namespace {

constexpr size_t kPage = 4096;

// Rounds up to whole pages: 4096 bytes give 1, 4097 give 2.
size_t PagesFor(size_t bytes) { return (bytes + kPage - 1) / kPage; }

// Completion entries are written by the device behind the compiler's back
// (another process, for QEMU): read them through volatile. The status word
// (with the phase tag) is read first and the rest only after it: a device
// running concurrently may post the entry between two reads, and reading
// the front of the slot before its phase tag could pair stale fields with a
// fresh phase.
NVME_CQ_ENTRY ReadEntry(const uint8_t *slot) {
  NVME_CQ_ENTRY e;
  auto *dst = reinterpret_cast<uint8_t *>(&e);
  const volatile uint8_t *src = slot;
  constexpr size_t kStatus = offsetof(NVME_CQ_ENTRY, Status);
  for (size_t i = kStatus; i < sizeof e; ++i) dst[i] = src[i];
  // Keeps the reads of the front fields from moving ahead of the status read.
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kStatus; ++i) dst[i] = src[i];
  return e;
}

}  // namespace

// ---- DmaBuffer ---------------------------------------------------------------

DmaBuffer::DmaBuffer(NvmeCommandHelper &helper, size_t pages) : DmaBuffer(helper.pci_io(), pages) {}

// After any failure both host_ and mapping_ are null, so the destructor has nothing to release;
// callers check ok() before using the addresses.
DmaBuffer::DmaBuffer(EFI_PCI_IO_PROTOCOL *pci_io, size_t pages) : pci_io_(pci_io), pages_(pages) {
  status_ = pci_io_->AllocateBuffer(pci_io_, AllocateAnyPages, EfiBootServicesData, pages_, &host_,
                                    EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED);
  if (EFI_ERROR(status_)) {
    host_ = nullptr;
    return;
  }
  std::memset(host_, 0, bytes());
  UINTN mapped = bytes();
  status_ = pci_io_->Map(pci_io_, EfiPciIoOperationBusMasterCommonBuffer, host_, &mapped, &bus_, &mapping_);
  // Map may succeed for fewer bytes than asked. The device needs the whole buffer, so a short
  // mapping is undone and turned into an error here.
  if (!EFI_ERROR(status_) && mapped < bytes()) {
    pci_io_->Unmap(pci_io_, mapping_);
    status_ = EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(status_)) {
    mapping_ = nullptr;
    pci_io_->FreeBuffer(pci_io_, pages_, host_);
    host_ = nullptr;
  }
}

DmaBuffer::~DmaBuffer() {
  // The mapping refers to the pages, so it goes before them.
  if (mapping_ != nullptr) pci_io_->Unmap(pci_io_, mapping_);
  if (host_ != nullptr) pci_io_->FreeBuffer(pci_io_, pages_, host_);
}

// ---- Helper --------------------------------------------------------------------

NvmeCommandHelper::NvmeCommandHelper(EFI_PCI_IO_PROTOCOL *pci_io, sim::VirtualClock *clock,
                                     const HelperOptions &options)
    : pci_io_(pci_io), options_(options) {
  // The lambda keeps the raw clock pointer and the destructor may still pause, so the clock must
  // outlive the helper.
  if (clock != nullptr)
    waiter_ = [clock](uint64_t us) { clock->AdvanceUs(us); };
  else
    waiter_ = [](uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
}

NvmeCommandHelper::NvmeCommandHelper(EFI_PCI_IO_PROTOCOL *pci_io, Waiter waiter, const HelperOptions &options)
    : pci_io_(pci_io), waiter_(std::move(waiter)), options_(options) {}

NvmeCommandHelper::~NvmeCommandHelper() { ReleaseAll(); }

void NvmeCommandHelper::ReleaseAll() {
  // The controller is stopped before queues_ is cleared because it may still access the ring pages
  // while enabled.
  if (enabled_by_us_ && options_.disable_on_destroy) {
    const uint32_t cc = Read32(NVME_REG_CC);
    if (cc & NVME_CC_EN) {
      Write32(NVME_REG_CC, cc & ~NVME_CC_EN);
      WaitReady(false, ReadyBudget());
    }
  }
  enabled_by_us_ = false;
  queues_.clear();  // unmaps and frees every queue page
}

void NvmeCommandHelper::Pause(uint64_t microseconds) { waiter_(microseconds); }

uint32_t NvmeCommandHelper::Read32(uint32_t offset) {
  // Starts as all ones, a value WaitReady never accepts as a CSTS answer.
  UINT32 value = 0xFFFFFFFF;
  const EFI_STATUS s = pci_io_->Mem.Read(pci_io_, EfiPciIoWidthUint32, 0, offset, 1, &value);
  // Only failures are stored; a later good access does not clear an earlier error.
  if (EFI_ERROR(s)) register_status_ = s;
  return value;
}

void NvmeCommandHelper::Write32(uint32_t offset, uint32_t value) {
  UINT32 v = value;
  const EFI_STATUS s = pci_io_->Mem.Write(pci_io_, EfiPciIoWidthUint32, 0, offset, 1, &v);
  if (EFI_ERROR(s)) register_status_ = s;
}

uint64_t NvmeCommandHelper::ReadCap() {
  const uint64_t high = Read32(NVME_REG_CAP_HI);
  const uint64_t low = Read32(NVME_REG_CAP);
  return (high << 32) | low;
}

// Each queue has a tail and a head doorbell, spaced 4 << dstrd_ bytes apart. With stride 0, queue
// 1 has its tail at base + 8 and its head at base + 12. dstrd_ is loaded by Disable, so that must
// run before any doorbell is rung.
uint32_t NvmeCommandHelper::DoorbellOffset(uint16_t qid, bool completion_head) {
  return NVME_REG_DOORBELL_BASE + (2u * qid + (completion_head ? 1u : 0u)) * (4u << dstrd_);
}

uint64_t NvmeCommandHelper::ReadyBudget() {
  // CAP.TO is in 500 ms units; at least one poll.
  const uint64_t to = NvmeCapTo(ReadCap());
  // With TO = 2 and a 1000 us interval this gives 1000000 / 1000 + 1 = 1001 polls. An interval of
  // 0 counts as 1 to avoid dividing by zero.
  const uint64_t budget_us = (to == 0 ? 1 : to) * 500000;
  const uint64_t interval = options_.ready_poll_interval_us == 0 ? 1 : options_.ready_poll_interval_us;
  return budget_us / interval + 1;
}

EFI_STATUS NvmeCommandHelper::EnableDevice() {
  UINT64 supported = 0;
  EFI_STATUS s = pci_io_->Attributes(pci_io_, EfiPciIoAttributeOperationSupported, 0, &supported);
  if (EFI_ERROR(s)) return s;
  const UINT64 wanted = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                        EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  // Masking with the supported set means an attribute the function lacks is simply not requested.
  return pci_io_->Attributes(pci_io_, EfiPciIoAttributeOperationEnable, supported & wanted, nullptr);
}

EFI_STATUS NvmeCommandHelper::WaitReady(bool ready, uint64_t budget_polls) {
  for (uint64_t i = 0; i < budget_polls; ++i) {
    const uint32_t csts = Read32(NVME_REG_CSTS);
    if (EFI_ERROR(register_status_)) return register_status_;
    // A fatal status ends the wait only when waiting for ready; a controller being disabled may
    // still show it. All ones has both the CFS and RDY bits set, so it is excluded here and below
    // and polling goes on.
    if (ready && (csts & NVME_CSTS_CFS) && csts != 0xFFFFFFFF) return EFI_DEVICE_ERROR;
    if (((csts & NVME_CSTS_RDY) != 0) == ready && csts != 0xFFFFFFFF) return EFI_SUCCESS;
    Pause(options_.ready_poll_interval_us);
  }
  return EFI_TIMEOUT;
}

EFI_STATUS NvmeCommandHelper::Disable() {
  dstrd_ = NvmeCapDstrd(ReadCap());
  const uint32_t cc = Read32(NVME_REG_CC);
  if (EFI_ERROR(register_status_)) return register_status_;
  if (cc & NVME_CC_EN) Write32(NVME_REG_CC, cc & ~NVME_CC_EN);
  // The wait runs even if EN was already clear, since RDY may still be falling from an earlier
  // disable.
  const EFI_STATUS s = WaitReady(false, ReadyBudget());
  // On failure the rings stay allocated, as the controller may not have let go of them. On
  // success, clearing them also lets Enable add queue 0 again.
  if (!EFI_ERROR(s)) {
    enabled_by_us_ = false;
    queues_.clear();  // the controller forgot every queue
  }
  return s;
}

EFI_STATUS NvmeCommandHelper::AddQueue(uint16_t qid, uint16_t entries) {
  // A ring of one slot could not tell full from empty, and replacing an existing queue would free
  // memory the controller may be using.
  if (entries < 2 || queues_.count(qid) != 0) return EFI_INVALID_PARAMETER;
  Queue q;
  q.entries = entries;
  q.sq = std::make_unique<DmaBuffer>(pci_io_, PagesFor(size_t{entries} * sizeof(NVME_SQ_ENTRY)));
  if (!q.sq->ok()) return q.sq->status();
  q.cq = std::make_unique<DmaBuffer>(pci_io_, PagesFor(size_t{entries} * sizeof(NVME_CQ_ENTRY)));
  if (!q.cq->ok()) return q.cq->status();
  // Stored only once both rings exist; on an earlier return the local Queue frees what it got. The
  // completion ring starts zeroed, so its phase bits differ from the initial expected phase of 1.
  queues_[qid] = std::move(q);
  return EFI_SUCCESS;
}

void NvmeCommandHelper::DropQueue(uint16_t qid) { queues_.erase(qid); }

EFI_STATUS NvmeCommandHelper::Enable() {
  // Forgets errors from an earlier attempt, which would otherwise fail every step below.
  register_status_ = EFI_SUCCESS;
  EFI_STATUS s = EnableDevice();
  if (EFI_ERROR(s)) return s;
  s = Disable();
  if (EFI_ERROR(s)) return s;
  s = AddQueue(0, options_.admin_entries);
  if (EFI_ERROR(s)) return s;
  const Queue &admin = queues_[0];
  // AQA sizes are zero-based: 64 entries are written as 63 in both halves, 0x003F003F.
  const uint32_t size = options_.admin_entries - 1u;
  Write32(NVME_REG_AQA, (size << 16) | size);
  Write32(NVME_REG_ASQ, static_cast<uint32_t>(admin.sq->bus()));
  Write32(NVME_REG_ASQ_HI, static_cast<uint32_t>(admin.sq->bus() >> 32));
  Write32(NVME_REG_ACQ, static_cast<uint32_t>(admin.cq->bus()));
  Write32(NVME_REG_ACQ_HI, static_cast<uint32_t>(admin.cq->bus() >> 32));
  // The queue registers and the CC settings must be in place before EN goes from 0 to 1, so EN is
  // set by a separate write.
  Write32(NVME_REG_CC, options_.cc & ~NVME_CC_EN);
  Write32(NVME_REG_CC, options_.cc | NVME_CC_EN);
  if (EFI_ERROR(register_status_)) return register_status_;
  // Set before the wait so that the destructor still resets a controller that never became ready.
  enabled_by_us_ = true;
  return WaitReady(true, ReadyBudget());
}

EFI_STATUS NvmeCommandHelper::Shutdown() {
  const uint32_t cc = Read32(NVME_REG_CC);
  // Only the SHN field changes. EN and the queues are left as they are, so Disable or the
  // destructor still has to take them down.
  Write32(NVME_REG_CC, NvmeCcWithShn(cc, NVME_CC_SHN_NORMAL));
  if (EFI_ERROR(register_status_)) return register_status_;
  const uint64_t budget = ReadyBudget();
  for (uint64_t i = 0; i < budget; ++i) {
    const uint32_t csts = Read32(NVME_REG_CSTS);
    if (EFI_ERROR(register_status_)) return register_status_;
    if (NvmeCstsShst(csts) == NVME_CSTS_SHST_COMPLETE) return EFI_SUCCESS;
    Pause(options_.ready_poll_interval_us);
  }
  return EFI_TIMEOUT;
}

EFI_STATUS NvmeCommandHelper::Post(uint16_t qid, const NVME_SQ_ENTRY &command, uint16_t *cid, bool assign_cid) {
  auto it = queues_.find(qid);
  if (it == queues_.end()) return EFI_NOT_READY;
  Queue &q = it->second;
  NVME_SQ_ENTRY entry = command;
  // With assign_cid false the caller's CID is sent as is and the counter does not move.
  if (assign_cid) entry.Cid = q.next_cid++;
  std::memcpy(q.sq->host() + size_t{q.sq_tail} * sizeof entry, &entry, sizeof entry);
  // The entry must be in memory before the doorbell tells the controller to fetch it.
  std::atomic_thread_fence(std::memory_order_release);
  // The tail moves without a look at the controller's head, so callers must keep fewer than
  // `entries` commands outstanding.
  q.sq_tail = static_cast<uint16_t>((q.sq_tail + 1) % q.entries);
  Write32(DoorbellOffset(qid, false), q.sq_tail);
  if (cid != nullptr) *cid = entry.Cid;
  return register_status_;
}

EFI_STATUS NvmeCommandHelper::WaitCompletion(uint16_t qid, uint16_t expected_cid, NVME_CQ_ENTRY *completion) {
  auto it = queues_.find(qid);
  if (it == queues_.end()) return EFI_NOT_READY;
  Queue &q = it->second;
  const uint64_t interval = options_.poll_interval_us == 0 ? 1 : options_.poll_interval_us;
  // The defaults give 1000000 / 10 + 1 = 100001 polls.
  const uint64_t polls = options_.command_timeout_us / interval + 1;
  for (uint64_t i = 0; i < polls; ++i) {
    const NVME_CQ_ENTRY e = ReadEntry(q.cq->host() + size_t{q.cq_head} * sizeof(NVME_CQ_ENTRY));
    // The controller inverts the phase tag on each pass through the ring, so a slot whose tag
    // differs from q.phase still holds an old entry.
    if (NvmeStatusPhase(e.Status) == q.phase) {
      q.cq_head = static_cast<uint16_t>(q.cq_head + 1);
      if (q.cq_head == q.entries) {
        q.cq_head = 0;
        // In a 64-entry ring, consuming slot 63 returns the head to 0 and the first wrap makes the
        // expected phase 0.
        q.phase ^= 1;
      }
      Write32(DoorbellOffset(qid, true), q.cq_head);
      if (completion != nullptr) *completion = e;
      if (EFI_ERROR(register_status_)) return register_status_;
      // Completions are taken in ring order, not searched by CID. A mismatched entry is consumed
      // too, so the next call looks at the following slot.
      return e.Cid == expected_cid && e.Sqid == qid ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
    }
    Pause(interval);
  }
  return EFI_TIMEOUT;
}

// EFI_SUCCESS means only that the matching completion arrived; an NVMe error status is left in
// *completion for the caller to judge.
EFI_STATUS NvmeCommandHelper::Submit(uint16_t qid, const NVME_SQ_ENTRY &command, NVME_CQ_ENTRY *completion) {
  uint16_t cid = 0;
  const EFI_STATUS s = Post(qid, command, &cid);
  if (EFI_ERROR(s)) return s;
  return WaitCompletion(qid, cid, completion);
}

EFI_STATUS NvmeCommandHelper::Transfer(uint16_t qid, NVME_SQ_ENTRY command, void *data, size_t bytes,
                                       Direction direction, NVME_CQ_ENTRY *completion) {
  // Without data the command goes out with whatever PRP fields the caller put in it.
  if (bytes == 0 || data == nullptr || direction == Direction::kNone) return Submit(qid, command, completion);
  // Stays in effect for kBoth, the one direction where the device both reads and writes the
  // buffer.
  EFI_PCI_IO_PROTOCOL_OPERATION op = EfiPciIoOperationBusMasterCommonBuffer64;
  if (direction == Direction::kToDevice) op = EfiPciIoOperationBusMasterRead64;
  if (direction == Direction::kFromDevice) op = EfiPciIoOperationBusMasterWrite64;
  UINTN mapped = bytes;
  EFI_PHYSICAL_ADDRESS bus = 0;
  void *mapping = nullptr;
  EFI_STATUS s = pci_io_->Map(pci_io_, op, data, &mapped, &bus, &mapping);
  if (EFI_ERROR(s)) return s;
  if (mapped < bytes) {
    pci_io_->Unmap(pci_io_, mapping);
    return EFI_BAD_BUFFER_SIZE;
  }
  // PRP1 covers up to the end of its page; PRP2 is the next page or a list.
  const size_t first = kPage - (bus & (kPage - 1));
  // Declared out here so that the list page lives until Submit has returned.
  std::unique_ptr<DmaBuffer> list;
  command.Prp1 = bus;
  command.Prp2 = 0;
  if (bytes > first) {
    const size_t rest = bytes - first;
    if (rest <= kPage) {
      command.Prp2 = bus + first;
    } else {
      const size_t entries = PagesFor(rest);
      // One list page holds 4096 / 8 = 512 entries, which limits a page-aligned transfer to 513
      // pages.
      if (entries > kPage / sizeof(uint64_t)) {
        pci_io_->Unmap(pci_io_, mapping);
        return EFI_BAD_BUFFER_SIZE;
      }
      list = std::make_unique<DmaBuffer>(pci_io_, 1);
      if (!list->ok()) {
        pci_io_->Unmap(pci_io_, mapping);
        return list->status();
      }
      for (size_t k = 0; k < entries; ++k) {
        // bus + first is a page boundary, so each entry is page aligned. With first = 3584 and
        // 8192 bytes, rest is 4608 and two entries are written.
        const uint64_t entry = bus + first + k * kPage;
        std::memcpy(list->host() + k * sizeof entry, &entry, sizeof entry);
      }
      command.Prp2 = list->bus();
    }
  }
  s = Submit(qid, command, completion);
  // Unmapping completes the transfer to host memory, so device data may be read only after it. Its
  // status matters only if the command itself went through.
  const EFI_STATUS u = pci_io_->Unmap(pci_io_, mapping);
  return EFI_ERROR(s) ? s : u;
}

EFI_STATUS NvmeCommandHelper::Identify(uint8_t cns, uint32_t nsid, void *data4096, NVME_CQ_ENTRY *completion) {
  NVME_SQ_ENTRY c{};
  c.Opcode = NVME_ADMIN_IDENTIFY;
  c.Nsid = nsid;
  c.Cdw10 = cns;
  return Transfer(0, c, data4096, kPage, Direction::kFromDevice, completion);
}

EFI_STATUS NvmeCommandHelper::SetNumberOfQueues(uint16_t sq_count, uint16_t cq_count, NVME_CQ_ENTRY *completion) {
  NVME_SQ_ENTRY c{};
  c.Opcode = NVME_ADMIN_SET_FEATURES;
  c.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
  // Both counts are zero-based: 4 and 4 become 0x00030003. The casts to 16 bits keep a count of 0
  // from spilling into the other half.
  c.Cdw11 = (uint32_t{static_cast<uint16_t>(cq_count - 1)} << 16) | static_cast<uint16_t>(sq_count - 1);
  return Submit(0, c, completion);
}

EFI_STATUS NvmeCommandHelper::CreateIoQueuePair(uint16_t qid, uint16_t entries, NVME_CQ_ENTRY *completion) {
  // Identifier 0 belongs to the admin queue, which Enable sets up.
  if (qid == 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = AddQueue(qid, entries);
  if (EFI_ERROR(s)) return s;
  const Queue &q = queues_[qid];
  NVME_CQ_ENTRY local{};
  // The status has to be checked even when the caller does not want the completion.
  NVME_CQ_ENTRY *out = completion != nullptr ? completion : &local;

  NVME_SQ_ENTRY cq{};
  cq.Opcode = NVME_ADMIN_CREATE_IO_CQ;
  cq.Prp1 = q.cq->bus();
  // Zero-based size above the identifier: 64 entries for queue 1 give 0x003F0001. The completion
  // queue is created first because the submission queue command names it.
  cq.Cdw10 = (uint32_t{static_cast<uint16_t>(entries - 1)} << 16) | qid;
  cq.Cdw11 = 1;  // physically contiguous, interrupts off
  s = Submit(0, cq, out);
  if (!EFI_ERROR(s) && NvmeStatusIsError(out->Status)) s = EFI_DEVICE_ERROR;
  if (EFI_ERROR(s)) {
    DropQueue(qid);
    return s;
  }
  NVME_SQ_ENTRY sq{};
  sq.Opcode = NVME_ADMIN_CREATE_IO_SQ;
  sq.Prp1 = q.sq->bus();
  sq.Cdw10 = (uint32_t{static_cast<uint16_t>(entries - 1)} << 16) | qid;
  sq.Cdw11 = (uint32_t{qid} << 16) | 1;  // completion queue, physically contiguous
  s = Submit(0, sq, out);
  if (!EFI_ERROR(s) && NvmeStatusIsError(out->Status)) s = EFI_DEVICE_ERROR;
  if (EFI_ERROR(s)) {
    NVME_SQ_ENTRY del{};
    del.Opcode = NVME_ADMIN_DELETE_IO_CQ;
    del.Cdw10 = qid;
    // A separate entry keeps the completion of the failed create in *out for the caller.
    NVME_CQ_ENTRY ignored{};
    Submit(0, del, &ignored);
    DropQueue(qid);
  }
  return s;
}

EFI_STATUS NvmeCommandHelper::DeleteIoQueuePair(uint16_t qid, NVME_CQ_ENTRY *completion) {
  if (qid == 0 || queues_.count(qid) == 0) return EFI_INVALID_PARAMETER;
  NVME_CQ_ENTRY local{};
  NVME_CQ_ENTRY *out = completion != nullptr ? completion : &local;
  NVME_SQ_ENTRY c{};
  // The submission queue goes first, since a controller refuses to delete a completion queue that
  // one still uses. The ring memory is dropped only after both deletions succeed.
  c.Opcode = NVME_ADMIN_DELETE_IO_SQ;
  c.Cdw10 = qid;
  EFI_STATUS s = Submit(0, c, out);
  if (!EFI_ERROR(s) && NvmeStatusIsError(out->Status)) s = EFI_DEVICE_ERROR;
  if (EFI_ERROR(s)) return s;
  c.Opcode = NVME_ADMIN_DELETE_IO_CQ;
  s = Submit(0, c, out);
  if (!EFI_ERROR(s) && NvmeStatusIsError(out->Status)) s = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(s)) DropQueue(qid);
  return s;
}

// Gives 0 while no admin queue exists, such as before Enable or after Disable.
uint64_t NvmeCommandHelper::admin_sq_bus() const {
  auto it = queues_.find(0);
  return it == queues_.end() ? 0 : it->second.sq->bus();
}

uint64_t NvmeCommandHelper::admin_cq_bus() const {
  auto it = queues_.find(0);
  return it == queues_.end() ? 0 : it->second.cq->bus();
}

}  // namespace nvmetest
