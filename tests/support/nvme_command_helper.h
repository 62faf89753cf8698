// A small NVMe command driver for tests, over EFI_PCI_IO_PROTOCOL only, so it
// drives the controller model and QEMU's controller alike. It is not the
// product driver: it does the minimum, makes every step available on its
// own, and hands back raw completion entries so that tests judge statuses.
//
//   NvmeCommandHelper nvme(function.protocol(), clock);
//   ASSERT_EQ(nvme.Enable(), EFI_SUCCESS);
//   NVME_CQ_ENTRY cqe;
//   nvmetest::DmaBuffer id(nvme, 1);
//   nvme.Identify(1, 0, id, &cqe);
//   nvme.CreateIoQueuePair(1, 64);
//   nvme.Io(1, read_command, data, 4096, nvmetest::Direction::kFromDevice, &cqe);
//
// Waiting: each poll of a register or a completion entry is followed by a
// pause of the configured length. With a VirtualClock the pause advances
// virtual time; with a custom waiter (for example a real sleep for QEMU) it
// calls that. Time limits count those pauses, so they are virtual time for
// the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "efi/protocol/pci_io.h"
#include "nvme/queue_entries.h"
#include "sim/clock.h"

namespace nvmetest {

class NvmeCommandHelper;

// Direction of a data transfer, seen from the host.
enum class Direction { kNone, kToDevice, kFromDevice, kBoth };

// Pages from AllocateBuffer, mapped as a common buffer for as long as the
// object lives. Zero-filled at creation.
class DmaBuffer {
 public:
  DmaBuffer(NvmeCommandHelper &helper, size_t pages);
  DmaBuffer(EFI_PCI_IO_PROTOCOL *pci_io, size_t pages);
  ~DmaBuffer();
  DmaBuffer(const DmaBuffer &) = delete;
  DmaBuffer &operator=(const DmaBuffer &) = delete;

  bool ok() const { return status_ == EFI_SUCCESS; }
  EFI_STATUS status() const { return status_; }
  uint8_t *host() const { return static_cast<uint8_t *>(host_); }
  uint64_t bus() const { return bus_; }
  size_t bytes() const { return pages_ * 4096; }

 private:
  EFI_PCI_IO_PROTOCOL *pci_io_;
  size_t pages_;
  void *host_ = nullptr;
  void *mapping_ = nullptr;
  uint64_t bus_ = 0;
  EFI_STATUS status_ = EFI_NOT_STARTED;
};

struct HelperOptions {
  uint16_t admin_entries = 64;         // entries of each admin queue
  uint32_t cc = 0x00460000;            // CC written while disabled (IOCQES 4, IOSQES 6); EN is added
  uint64_t poll_interval_us = 10;      // pause after each unanswered completion poll
  uint64_t ready_poll_interval_us = 1000;
  uint64_t command_timeout_us = 1000000;  // 1 s per command
  bool disable_on_destroy = true;      // reset the controller before its queue memory goes away
};

class NvmeCommandHelper {
 public:
  using Waiter = std::function<void(uint64_t microseconds)>;

  // clock: virtual time advanced by each pause (may be null: then the pause
  // is a real sleep).
  NvmeCommandHelper(EFI_PCI_IO_PROTOCOL *pci_io, sim::VirtualClock *clock, const HelperOptions &options = {});
  NvmeCommandHelper(EFI_PCI_IO_PROTOCOL *pci_io, Waiter waiter, const HelperOptions &options = {});
  ~NvmeCommandHelper();
  NvmeCommandHelper(const NvmeCommandHelper &) = delete;
  NvmeCommandHelper &operator=(const NvmeCommandHelper &) = delete;

  EFI_PCI_IO_PROTOCOL *pci_io() const { return pci_io_; }
  HelperOptions &options() { return options_; }

  // ---- Registers (32-bit accesses on BAR 0) -------------------------------
  uint32_t Read32(uint32_t offset);
  void Write32(uint32_t offset, uint32_t value);
  uint64_t ReadCap();  // high half first, then low half
  uint32_t DoorbellOffset(uint16_t qid, bool completion_head);
  // The status of the last failed register access (EFI_SUCCESS when none).
  EFI_STATUS register_status() const { return register_status_; }

  // ---- Bring-up -------------------------------------------------------
  // Attributes Enable of memory, bus master (and dual address cycle when
  // supported).
  EFI_STATUS EnableDevice();
  // Clears CC.EN when set and waits for CSTS.RDY = 0 (CAP.TO budget).
  EFI_STATUS Disable();
  // EnableDevice, Disable, admin queue memory, AQA/ASQ/ACQ, CC, CC.EN, and
  // the wait for CSTS.RDY = 1. EFI_DEVICE_ERROR when CSTS.CFS is raised,
  // EFI_TIMEOUT when the budget runs out.
  EFI_STATUS Enable();
  // Waits for CSTS.RDY to become `ready` within `budget_polls` polls.
  EFI_STATUS WaitReady(bool ready, uint64_t budget_polls);
  // CC.SHN = normal, wait for CSTS.SHST = complete (CAP.TO budget).
  EFI_STATUS Shutdown();

  // ---- Commands ---------------------------------------------------------
  // Copies `command` into the submission queue of `qid` (0 = admin) and
  // rings the tail doorbell. When assign_cid, the CID is the queue's next
  // identifier; the CID used is returned through *cid.
  EFI_STATUS Post(uint16_t qid, const NVME_SQ_ENTRY &command, uint16_t *cid = nullptr, bool assign_cid = true);
  // Waits for the next completion of queue `qid` (phase tag), consumes it and
  // writes the head doorbell. EFI_SUCCESS when its CID is expected_cid and its
  // SQID is qid; EFI_PROTOCOL_ERROR otherwise (the entry is still returned);
  // EFI_TIMEOUT when none came.
  EFI_STATUS WaitCompletion(uint16_t qid, uint16_t expected_cid, NVME_CQ_ENTRY *completion);
  // Post, then WaitCompletion.
  EFI_STATUS Submit(uint16_t qid, const NVME_SQ_ENTRY &command, NVME_CQ_ENTRY *completion);
  // Maps `data` for the command's direction, fills PRP1/PRP2 (with one PRP
  // list page when needed), submits, waits and unmaps. EFI_BAD_BUFFER_SIZE
  // when Map shortened the buffer or one list page cannot describe it.
  EFI_STATUS Transfer(uint16_t qid, NVME_SQ_ENTRY command, void *data, size_t bytes, Direction direction,
                      NVME_CQ_ENTRY *completion);
  EFI_STATUS Identify(uint8_t cns, uint32_t nsid, void *data4096, NVME_CQ_ENTRY *completion);
  EFI_STATUS SetNumberOfQueues(uint16_t sq_count, uint16_t cq_count, NVME_CQ_ENTRY *completion);
  // Create I/O CQ then I/O SQ with the same identifier and `entries` slots.
  EFI_STATUS CreateIoQueuePair(uint16_t qid, uint16_t entries, NVME_CQ_ENTRY *completion = nullptr);
  EFI_STATUS DeleteIoQueuePair(uint16_t qid, NVME_CQ_ENTRY *completion = nullptr);
  // An NVM command with data on I/O queue `qid`.
  EFI_STATUS Io(uint16_t qid, const NVME_SQ_ENTRY &command, void *data, size_t bytes, Direction direction,
                NVME_CQ_ENTRY *completion) {
    return Transfer(qid, command, data, bytes, direction, completion);
  }

  // ---- Inspection ---------------------------------------------------------
  bool HasQueue(uint16_t qid) const { return queues_.count(qid) != 0; }
  uint64_t admin_sq_bus() const;
  uint64_t admin_cq_bus() const;

 private:
  struct Queue {
    uint16_t entries = 0;
    std::unique_ptr<DmaBuffer> sq;
    std::unique_ptr<DmaBuffer> cq;
    uint16_t sq_tail = 0;
    uint16_t cq_head = 0;
    uint8_t phase = 1;
    uint16_t next_cid = 0;
  };

  void Pause(uint64_t microseconds);
  uint64_t ReadyBudget();
  EFI_STATUS AddQueue(uint16_t qid, uint16_t entries);
  void DropQueue(uint16_t qid);
  void ReleaseAll();

  EFI_PCI_IO_PROTOCOL *pci_io_;
  Waiter waiter_;
  HelperOptions options_;
  EFI_STATUS register_status_ = EFI_SUCCESS;
  uint32_t dstrd_ = 0;
  bool enabled_by_us_ = false;
  std::map<uint16_t, Queue> queues_;
};

}  // namespace nvmetest
