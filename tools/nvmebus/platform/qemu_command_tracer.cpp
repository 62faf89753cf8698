/*
 * Follows a controller's queues through the register writes the host makes, and turns the queue
 * entries in host memory into command records. BarWrite is the way in: values for AQA, ASQ and ACQ
 * are remembered, setting CC.EN makes queue 0 from them, and doorbell writes lead to Submitted or
 * Consumed. Submitted also learns the I/O queues from the create commands it sees, and leaves each
 * command in outstanding_ for Consumed to pair with its completion.
 */
#include "tools/nvmebus/platform/qemu_command_tracer.h"

#include <cstring>

#include "nvme/names.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"

namespace nvmebus {
namespace {

constexpr uint64_t kCc = 0x14;
constexpr uint64_t kAqa = 0x24;
constexpr uint64_t kAsq = 0x28;
constexpr uint64_t kAcq = 0x30;
constexpr uint64_t kDoorbells = 0x1000;

// A command identifier is unique only within its submission queue, so the queue is part of the
// key: sqid 1 with cid 5 gives 0x10005.
uint32_t Key(uint16_t sqid, uint16_t cid) { return (uint32_t{sqid} << 16) | cid; }

// ASQ and ACQ may be written whole or as two 32-bit halves, so one half must leave the other as it
// was: 0x1 written at offset 4 over 0x2000 gives 0x100002000.
void SetHalf(uint64_t *reg, uint64_t offset_in_reg, unsigned size, uint64_t value) {
  if (size == 8) {
    *reg = value;
  } else if (offset_in_reg == 0) {
    *reg = (*reg & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
  } else {
    *reg = (*reg & 0xFFFFFFFFull) | (value << 32);
  }
}

}  // namespace

QemuCommandTracer::QemuCommandTracer(std::unique_ptr<sim::PciBackend> inner, sim::HostMemory &memory,
                                     Callback callback)
    : ForwardingPciBackend(std::move(inner)), memory_(memory), callback_(std::move(callback)) {
  uint64_t cap = 0;
  // CAP bits 32 to 35 hold the doorbell stride as a power of two: 0 gives 4 bytes, 1 gives 8. If
  // the read fails, the default of 4 stays.
  if (this->inner().BarRead(0, 0, 8, &cap) == EFI_SUCCESS) stride_ = 4u << ((cap >> 32) & 0xF);
}

const uint8_t *QemuCommandTracer::Entry(const Queue &q, uint32_t index, size_t entry_size) const {
  if (q.base == 0 || q.entries == 0) return nullptr;
  const uint64_t bus = q.base + uint64_t{index} * entry_size;
  const void *host = memory_.HostAddressOfBus(bus);
  if (host == nullptr || !memory_.Contains(host, entry_size)) return nullptr;
  return static_cast<const uint8_t *>(host);
}

void QemuCommandTracer::Reset() {
  sqs_.clear();
  cqs_.clear();
  outstanding_.clear();
}

void QemuCommandTracer::Submitted(uint16_t sqid, uint32_t new_tail) {
  auto it = sqs_.find(sqid);
  if (it == sqs_.end()) return;
  Queue &q = it->second;
  // Wraps at the end of the queue: with 4 entries, position 3 and new tail 1, slots 3 and 0 are
  // read.
  for (uint32_t i = q.position; q.entries != 0 && i != new_tail % q.entries; i = (i + 1) % q.entries) {
    const uint8_t *p = Entry(q, i, sizeof(NVME_SQ_ENTRY));
    if (p == nullptr) break;
    NVME_SQ_ENTRY sqe;
    std::memcpy(&sqe, p, sizeof(sqe));
    CommandRecord c;
    c.controller = controller_;
    c.sqid = sqid;
    c.cid = sqe.Cid;
    c.opcode = sqe.Opcode;
    c.opcode_name = NvmeOpcodeName(sqid == 0, sqe.Opcode);
    c.nsid = sqe.Nsid;
    c.cdw10 = sqe.Cdw10;
    if (sqid == 0 && sqe.Opcode == NVME_ADMIN_CREATE_IO_CQ) {
      Queue cq;
      cq.base = sqe.Prp1;
      // The size field is zero-based: Cdw10 0x003F0001 describes queue 1 with 64 entries.
      cq.entries = (sqe.Cdw10 >> 16) + 1;
      cqs_[static_cast<uint16_t>(sqe.Cdw10 & 0xFFFF)] = cq;
    } else if (sqid == 0 && sqe.Opcode == NVME_ADMIN_CREATE_IO_SQ) {
      Queue sq;
      sq.base = sqe.Prp1;
      sq.entries = (sqe.Cdw10 >> 16) + 1;
      sq.cqid = static_cast<uint16_t>(sqe.Cdw11 >> 16);
      sqs_[static_cast<uint16_t>(sqe.Cdw10 & 0xFFFF)] = sq;
    }
    outstanding_[Key(sqid, c.cid)] = c;
    if (callback_) callback_(c, false);
  }
  if (q.entries != 0) q.position = new_tail % q.entries;
}

void QemuCommandTracer::Consumed(uint16_t cqid, uint32_t new_head) {
  auto it = cqs_.find(cqid);
  if (it == cqs_.end()) return;
  Queue &q = it->second;
  for (uint32_t i = q.position; q.entries != 0 && i != new_head % q.entries; i = (i + 1) % q.entries) {
    const uint8_t *p = Entry(q, i, sizeof(NVME_CQ_ENTRY));
    if (p == nullptr) break;
    NVME_CQ_ENTRY cqe;
    std::memcpy(&cqe, p, sizeof(cqe));
    auto found = outstanding_.find(Key(cqe.Sqid, cqe.Cid));
    CommandRecord c;
    // A completion that matches no outstanding command is still reported, with the identifiers
    // from its own entry.
    if (found != outstanding_.end()) {
      c = found->second;
      outstanding_.erase(found);
    } else {
      c.controller = controller_;
      c.sqid = cqe.Sqid;
      c.cid = cqe.Cid;
      c.opcode_name = "unknown";
    }
    c.completed = true;
    c.status = NvmeStatusWithoutPhase(cqe.Status);
    c.status_name = NvmeStatusFieldName(c.status);
    c.dw0 = cqe.Dw0;
    if (callback_) callback_(c, true);
  }
  if (q.entries != 0) q.position = new_head % q.entries;
}

EFI_STATUS QemuCommandTracer::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (bar != 0) return inner().BarWrite(bar, offset, size, value);
  if (offset >= kDoorbells) {
    const uint64_t index = (offset - kDoorbells) / stride_;
    const uint16_t qid = static_cast<uint16_t>(index / 2);
    // With a stride of 4, offset 0x1008 is index 2, the tail of submission queue 1, and 0x100C is
    // index 3, the head of completion queue 1.
    if (index % 2 == 0) {
      // The device may fetch as soon as the doorbell is written: read the
      // entries before passing the write on.
      Submitted(qid, static_cast<uint32_t>(value));
      return inner().BarWrite(bar, offset, size, value);
    }
    const EFI_STATUS status = inner().BarWrite(bar, offset, size, value);
    Consumed(qid, static_cast<uint32_t>(value));
    return status;
  }
  if (offset == kCc && (value & NVME_CC_EN) == 0) Reset();
  // An empty map means the admin queues are not set up yet. A later CC write with EN still set
  // must not put them back to position 0.
  if (offset == kCc && (value & NVME_CC_EN) != 0 && sqs_.empty()) {
    Queue asq;
    asq.base = asq_;
    asq.entries = (aqa_ & 0xFFF) + 1;
    Queue acq;
    acq.base = acq_;
    acq.entries = ((aqa_ >> 16) & 0xFFF) + 1;
    sqs_[0] = asq;
    cqs_[0] = acq;
  }
  if (offset == kAqa) aqa_ = static_cast<uint32_t>(value);
  if (offset == kAsq || offset == kAsq + 4) SetHalf(&asq_, offset - kAsq, size, value);
  if (offset == kAcq || offset == kAcq + 4) SetHalf(&acq_, offset - kAcq, size, value);
  return inner().BarWrite(bar, offset, size, value);
}

}  // namespace nvmebus
