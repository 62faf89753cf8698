// A PCI backend that passes every access through to another one, which it
// owns; a subclass overrides the accesses it watches.
#pragma once

#include <memory>
#include <utility>

#include "sim/pci_backend.h"

namespace sim {

template <typename Inner = PciBackend>
class ForwardingPciBackend : public PciBackend {
 public:
  // The pointer must not be null, because the forwarding methods dereference it without a check.
  explicit ForwardingPciBackend(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  EFI_STATUS ConfigRead(uint32_t offset, unsigned size, uint32_t *value) override {
    return inner_->ConfigRead(offset, size, value);
  }
  EFI_STATUS ConfigWrite(uint32_t offset, unsigned size, uint32_t value) override {
    return inner_->ConfigWrite(offset, size, value);
  }
  uint64_t BarSize(unsigned bar) const override { return inner_->BarSize(bar); }
  EFI_STATUS BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) override {
    return inner_->BarRead(bar, offset, size, value);
  }
  EFI_STATUS BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override {
    return inner_->BarWrite(bar, offset, size, value);
  }
  EFI_STATUS Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                 bool dual_address_cycle) override {
    return inner_->Map(op, host, bytes, bus_address, mapping, dual_address_cycle);
  }
  EFI_STATUS Unmap(void *mapping) override { return inner_->Unmap(mapping); }
  EFI_STATUS Flush() override { return inner_->Flush(); }
  EFI_STATUS AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t attributes, void **host) override {
    return inner_->AllocateBuffer(type, pages, attributes, host);
  }
  EFI_STATUS FreeBuffer(size_t pages, void *host) override { return inner_->FreeBuffer(pages, host); }
  uint64_t SupportedAttributes() const override { return inner_->SupportedAttributes(); }
  PciLocation Location() const override { return inner_->Location(); }

  // The reference is valid only while this wrapper lives, and calls made through it skip a
  // subclass's overrides.
  Inner &inner() { return *inner_; }
  const Inner &inner() const { return *inner_; }

 private:
  // Destroyed after a subclass's own members, so their destructors can still use it.
  std::unique_ptr<Inner> inner_;
};

}  // namespace sim
