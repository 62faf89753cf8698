// One controller model on the PCI bus of a firmware environment, with the
// driver's globals pointing at that environment, so the controller and
// command engine functions can be driven directly. Register accesses made
// through the function's PCI I/O are logged; the driver's records and DMA
// buffer sets are released again when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "nvme/queue_entries.h"
#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"

namespace controllertest {

struct RegisterAccess {
  bool write = false;
  uint64_t offset = 0;
  uint32_t value = 0;
};

class ModelController {
 public:
  explicit ModelController(const sim::nvme::ControllerConfig &config = {}, const host::PciSlotOptions &slot = {});
  ~ModelController();
  ModelController(const ModelController &) = delete;
  ModelController &operator=(const ModelController &) = delete;

  // A DMA buffer set for this controller as Start makes it: only before End
  // of DXE.
  void CreateBufferSet();
  // NvmeInitializeController; the record stays for the destructor to release.
  EFI_STATUS Initialize();
  // IoQueueId 1 and NvmeCreateIoQueues on the record's shared request.
  EFI_STATUS CreateIoQueues();
  // All three, each expected to succeed.
  void BringUp();

  // A command without data on the admin or the I/O queue.
  EFI_STATUS Admin(uint8_t opcode, uint32_t cdw10 = 0, uint32_t cdw11 = 0, NVME_CQ_ENTRY *completion = nullptr);
  EFI_STATUS Io(uint8_t opcode, uint32_t nsid, NVME_CQ_ENTRY *completion = nullptr);

  // Register accesses logged since the last ClearRegisterLog.
  const std::vector<RegisterAccess> &registers() const { return log_; }
  void ClearRegisterLog() { log_.clear(); }
  // Values written to one register, in order.
  std::vector<uint32_t> WritesTo(uint64_t offset) const;

  // No protocol violation and no DMA fault on the bus.
  ::testing::AssertionResult Clean() const;

  sim::nvme::Controller &model() const { return *function_->nvme(); }
  const std::vector<sim::nvme::TraceEntry> &trace() const { return model().trace().entries(); }
  host::PciFunctionRecord &function() const { return *function_; }
  EFI_HANDLE handle() const { return function_->handle(); }
  EFI_HANDLE agent() const { return agent_; }
  NVME_CONTROLLER_INFO *record() const { return record_; }
  NVME_QUEUE_STATE &queues() const { return *record_->QueueState; }

  host::FirmwareEnvironment env;
  host::PciPlatform bus{env};

 private:
  static EFI_STATUS EFIAPI LoggedRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                      UINT64 Offset, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI LoggedWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                       UINT64 Offset, UINTN Count, VOID *Buffer);
  void ReleaseRecord();
  void ReleaseBufferSets();

  host::PciFunctionRecord *function_ = nullptr;
  EFI_HANDLE agent_ = nullptr;
  NVME_CONTROLLER_INFO *record_ = nullptr;
  EFI_PCI_IO_PROTOCOL_IO_MEM real_read_ = nullptr;
  EFI_PCI_IO_PROTOCOL_IO_MEM real_write_ = nullptr;
  std::vector<RegisterAccess> log_;
};

// The trace entries of fetched commands, as opcodes, admin queue only.
std::vector<uint8_t> AdminOpcodes(const std::vector<sim::nvme::TraceEntry> &trace, size_t from = 0);

// PRP1 and PRP2 of a traced command.
uint64_t TracedPrp1(const sim::nvme::TraceEntry &entry);
uint64_t TracedPrp2(const sim::nvme::TraceEntry &entry);

}  // namespace controllertest
