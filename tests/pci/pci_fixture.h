// One PCI function on the model backend, with a generic device whose DMA
// port the test drives to play the device side.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "heap_host_memory.h"
#include "sim/generic_pci_device.h"
#include "sim/model_pci_backend.h"
#include "sim/pci_function.h"

namespace pcitest {

struct FunctionOnBus {
  explicit FunctionOnBus(const sim::GenericPciConfig &config = {}, const sim::ModelBackendOptions &options = {}) {
    auto dev = std::make_unique<sim::GenericPciDevice>(config);
    device = dev.get();
    auto be = std::make_unique<sim::ModelPciBackend>(std::move(dev), memory, options);
    backend = be.get();
    function = std::make_unique<sim::PciFunction>(std::move(be));
    io = function->protocol();
  }

  // Memory space and bus mastering on, as a driver does before using it.
  void EnableAll() {
    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable,
                             EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
              EFI_SUCCESS);
  }

  const std::vector<sim::DmaFault> &faults() const { return backend->iommu().faults(); }

  nvmetest::HeapHostMemory memory;  // declared first: outlives the function
  sim::GenericPciDevice *device = nullptr;
  sim::ModelPciBackend *backend = nullptr;
  std::unique_ptr<sim::PciFunction> function;
  EFI_PCI_IO_PROTOCOL *io = nullptr;
};

}  // namespace pcitest
