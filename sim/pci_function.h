// EFI_PCI_IO_PROTOCOL over a PciBackend. This layer does every parameter
// check of the protocol, so each backend sees only well-formed requests,
// keeps the function's attributes in step with its command register, tracks
// the DMA buffers and mappings the driver holds, and lets a test make Map
// shorten or fail.
//
// The protocol structure handed to the driver is embedded in this object;
// the EFIAPI thunks find the object from the protocol pointer and refuse a
// pointer that is not one of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi/protocol/pci_io.h"
#include "sim/pci_backend.h"

namespace sim {

// Test-controlled Map behaviour. Map calls are numbered from 1 over the
// function's lifetime (map_calls() counts them, refused ones included).
struct MapFaultPlan {
  size_t cap_bytes = 0;                          // > 0: no mapping covers more than this
  uint64_t cap_from_call = 0;                    // > 0: the cap spares Map calls before number K
  std::optional<DmaOperation> cap_only;          // limit the cap to one direction
  uint64_t fail_next = 0;                        // the next N Map calls fail
  uint64_t fail_call = 0;                        // > 0: Map call number K fails
  EFI_STATUS fail_status = EFI_OUT_OF_RESOURCES; // status of a failed Map
};

// Attributes AllocateBuffer accepts.
inline constexpr uint64_t kAllocateBufferAttributes =
    EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

class PciFunction {
 public:
  explicit PciFunction(std::unique_ptr<PciBackend> backend);
  ~PciFunction();
  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  EFI_PCI_IO_PROTOCOL *protocol() { return &interface_.protocol; }
  PciBackend &backend() const { return *backend_; }
  // The object behind a protocol pointer, or nullptr when it is not one of ours.
  static PciFunction *FromProtocol(EFI_PCI_IO_PROTOCOL *protocol);

  // Whether a protocol member may run now: the firmware's rules for the
  // caller's TPL and for the boot phase. A member refused by it does
  // nothing and returns EFI_UNSUPPORTED. Without one every call is admitted.
  using Admission = std::function<bool(const char *member)>;
  void SetAdmission(Admission admission) { admission_ = std::move(admission); }
  bool CallAdmitted(const char *member) const { return !admission_ || admission_(member); }

  MapFaultPlan &map_faults() { return map_faults_; }
  uint64_t map_calls() const { return map_calls_; }
  uint64_t unmap_calls() const { return unmap_calls_; }  // refused ones included
  // Mappings and AllocateBuffer buffers the driver still holds.
  size_t live_mappings() const { return mappings_.size(); }
  size_t live_buffers() const { return buffers_.size(); }
  uint64_t attributes() const { return attributes_; }

  // Asked with the member's name before Map, Unmap, AllocateBuffer and
  // FreeBuffer do anything: false refuses the call with EFI_UNSUPPORTED
  // (the gate records why). The platform puts its firmware's rules on when
  // DMA memory may change hands here; without a gate every call goes on.
  using DmaMemoryGate = std::function<bool(const char *member)>;
  void set_dma_memory_gate(DmaMemoryGate gate) { dma_memory_gate_ = std::move(gate); }
  // Calls refused for breaking a rule of the protocol that a firmware
  // relies on (a common-buffer mapping of memory AllocateBuffer did not
  // give), one line each. Driver tests assert there are none.
  const std::vector<std::string> &refused_calls() const { return refused_calls_; }

  // The protocol members as plain methods (the thunks call these).
  EFI_STATUS MemRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, VOID *buffer);
  EFI_STATUS MemWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, VOID *buffer);
  EFI_STATUS PciRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer);
  EFI_STATUS PciWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer);
  EFI_STATUS Map(EFI_PCI_IO_PROTOCOL_OPERATION op, VOID *host, UINTN *bytes, EFI_PHYSICAL_ADDRESS *device,
                 VOID **mapping);
  EFI_STATUS Unmap(VOID *mapping);
  EFI_STATUS AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, VOID **host,
                            UINT64 attributes);
  EFI_STATUS FreeBuffer(UINTN pages, VOID *host);
  EFI_STATUS Flush();
  EFI_STATUS GetLocation(UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
  EFI_STATUS Attributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64 attributes, UINT64 *result);

 private:
  struct Interface {  // standard layout: the protocol is at offset 0
    EFI_PCI_IO_PROTOCOL protocol;
    uint64_t signature;
    PciFunction *owner;
  };

  EFI_STATUS Access(bool bar_space, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset,
                    UINTN count, VOID *buffer);
  EFI_STATUS ApplyAttributes(uint64_t attributes);
  bool MapShouldFail();
  bool Admit(const char *member) const { return !dma_memory_gate_ || dma_memory_gate_(member); }
  // True when [host, host + bytes) lies inside one AllocateBuffer buffer.
  bool InAllocatedBuffer(const void *host, size_t bytes) const;

  Interface interface_;
  std::unique_ptr<PciBackend> backend_;
  uint64_t attributes_ = 0;
  MapFaultPlan map_faults_;
  uint64_t map_calls_ = 0;
  uint64_t unmap_calls_ = 0;
  std::set<void *> mappings_;
  std::map<void *, size_t> buffers_;  // host address -> pages
  Admission admission_;
  DmaMemoryGate dma_memory_gate_;
  std::vector<std::string> refused_calls_;
};

}  // namespace sim
