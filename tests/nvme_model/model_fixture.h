// One controller model on a PCI function on the model backend, driven by
// the test command helper, with the checker and the DMA fault list at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "heap_host_memory.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "nvme/status_codes.h"
#include "nvme_command_helper.h"
#include "sim/clock.h"
#include "sim/model_pci_backend.h"
#include "sim/nvme/controller.h"
#include "sim/pci_function.h"

namespace nvmemodel {

using sim::nvme::Controller;
using sim::nvme::ControllerConfig;
using sim::nvme::NamespaceConfig;
using sim::nvme::Rule;

struct Bench {
  explicit Bench(const ControllerConfig &config = {}, const nvmetest::HelperOptions &options = {}) {
    std::string error;
    auto c = Controller::Create(config, clock, &error);
    if (!c) {
      ADD_FAILURE() << "controller not created: " << error;
      c = Controller::Create(ControllerConfig{}, clock, &error);
    }
    ctrl = c.get();
    auto be = std::make_unique<sim::ModelPciBackend>(std::move(c), memory);
    backend = be.get();
    function = std::make_unique<sim::PciFunction>(std::move(be));
    io = function->protocol();
    nvme = std::make_unique<nvmetest::NvmeCommandHelper>(io, &clock, options);
  }
  ~Bench() {
    nvme.reset();  // disables the controller while its queue memory exists
    function.reset();
  }

  // Enabled, with one I/O queue pair of `entries` slots and identifier 1.
  void Up(uint16_t entries = 16) {
    ASSERT_EQ(nvme->Enable(), EFI_SUCCESS);
    NVME_CQ_ENTRY cqe{};
    ASSERT_EQ(nvme->CreateIoQueuePair(1, entries, &cqe), EFI_SUCCESS);
    ASSERT_FALSE(NvmeStatusIsError(cqe.Status)) << NvmeStatusWithoutPhase(cqe.Status);
  }

  const std::vector<sim::DmaFault> &dma_faults() const { return backend->iommu().faults(); }
  std::string Report() const {
    std::string s = ctrl->checker().Describe();
    for (const sim::DmaFault &f : dma_faults()) s += "dma: " + f.description + "\n";
    return s;
  }
  bool Clean() const { return ctrl->checker().empty() && dma_faults().empty(); }

  sim::VirtualClock clock;          // first: outlives the controller
  nvmetest::HeapHostMemory memory;  // outlives the function
  Controller *ctrl = nullptr;
  sim::ModelPciBackend *backend = nullptr;
  std::unique_ptr<sim::PciFunction> function;
  EFI_PCI_IO_PROTOCOL *io = nullptr;
  std::unique_ptr<nvmetest::NvmeCommandHelper> nvme;
};

inline NVME_SQ_ENTRY Command(uint8_t opcode, uint32_t nsid = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0,
                             uint32_t cdw12 = 0) {
  NVME_SQ_ENTRY e{};
  e.Opcode = opcode;
  e.Nsid = nsid;
  e.Cdw10 = cdw10;
  e.Cdw11 = cdw11;
  e.Cdw12 = cdw12;
  return e;
}

// An NVM Read or Write of `blocks` blocks at `lba`.
inline NVME_SQ_ENTRY Rw(uint8_t opcode, uint32_t nsid, uint64_t lba, uint32_t blocks, uint32_t cdw12_flags = 0) {
  NVME_SQ_ENTRY e = Command(opcode, nsid, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32),
                            (blocks - 1) | cdw12_flags);
  return e;
}

inline uint8_t Sc(const NVME_CQ_ENTRY &e) { return NvmeStatusCode(e.Status); }
inline uint8_t Sct(const NVME_CQ_ENTRY &e) { return NvmeStatusCodeType(e.Status); }

}  // namespace nvmemodel
