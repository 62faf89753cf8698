// A PCI backend that passes every access through to another (QEMU's) and
// watches the controller's queues on the way, so that commands sent to a
// device we cannot look into are still traced: a submission-queue tail
// doorbell write reports the entries it hands over, a completion-queue head
// doorbell write reports the completions the host has consumed. The admin
// queues come from AQA, ASQ and ACQ; I/O queues from the Create I/O queue
// commands seen on the admin queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "sim/host_memory.h"
#include "sim/forwarding_pci_backend.h"
#include "tools/nvmebus/platform/report.h"

namespace nvmebus {

class QemuCommandTracer : public sim::ForwardingPciBackend<> {
 public:
  // completion false: submitted.
  using Callback = std::function<void(const CommandRecord &, bool completion)>;

  QemuCommandTracer(std::unique_ptr<sim::PciBackend> inner, sim::HostMemory &memory, Callback callback);

  EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;

  void set_controller_index(size_t index) { controller_ = index; }

 private:
  struct Queue {
    uint64_t base = 0;     // bus address
    uint32_t entries = 0;
    uint32_t position = 0;  // SQ: last tail seen; CQ: last head seen
    uint16_t cqid = 0;      // SQ only
  };
  void Submitted(uint16_t sqid, uint32_t new_tail);
  void Consumed(uint16_t cqid, uint32_t new_head);
  void Reset();
  const uint8_t *Entry(const Queue &q, uint32_t index, size_t entry_size) const;

  sim::HostMemory &memory_;
  Callback callback_;
  size_t controller_ = 0;
  uint32_t stride_ = 4;
  uint32_t aqa_ = 0;
  uint64_t asq_ = 0;
  uint64_t acq_ = 0;
  std::map<uint16_t, Queue> sqs_;
  std::map<uint16_t, Queue> cqs_;
  std::map<uint32_t, CommandRecord> outstanding_;  // key: sqid << 16 | cid
};

}  // namespace nvmebus
