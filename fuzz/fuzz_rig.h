// What the harnesses share: a firmware environment with a PCI bus and the
// statically linked driver, driven only through firmware interfaces, and the
// one way a harness reports a finding (a message and abort(), which
// libFuzzer records as a crash with the input that caused it).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi.h"
#include "efi/protocol/component_name2.h"
#include "efi/protocol/driver_binding.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "sim/nvme/config.h"

namespace fuzzrig {

// Prints "finding: what", then the context the harness set for this input,
// and aborts.
[[noreturn]] void Finding(const std::string &what);
// What the current input decoded into, for the report of a finding.
void SetContext(std::string context);

// A harness's check: a finding when the condition is false.
inline void Require(bool condition, const std::string &what) {
  if (!condition) Finding(what);
}

// Addresses of the live pool and page allocations.
using LiveMemory = std::set<uint64_t>;

// Which DMA faults a harness takes as the driver's. A controller that lies
// about its block format moves more (or less) data than the driver mapped
// for, and takes a data page for a PRP list when its transfer needs more
// pages than the driver described; the bus refuses those accesses, and they
// are the controller's doing, not the driver's: past a mapping's end, into
// no mapping, against a mapping's direction, or into the addresses of an
// earlier mapping that lie beyond the current one. Unknown unmaps and DMA
// without bus mastering stay the driver's.
enum class DmaBlame { kAllDriver, kControllerMayOverrun };

class Platform {
 public:
  // An environment on the process's one memory arena (a harness makes one
  // Platform per input, never two at a time) with the driver's load-time
  // globals restored.
  Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // A controller model on the bus; null when the model refuses the settings.
  host::PciFunctionRecord *AddController(const sim::nvme::ControllerConfig &config);
  // Runs the driver's entry point; a finding when it fails.
  void LoadDriver();

  EFI_STATUS Connect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr);
  EFI_STATUS Disconnect(EFI_HANDLE controller);

  EFI_DRIVER_BINDING_PROTOCOL *binding() const { return binding_; }
  EFI_COMPONENT_NAME2_PROTOCOL *names() const { return names_; }
  // Handles that carry this protocol now, in handle order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol);
  void *Interface(EFI_HANDLE handle, const EFI_GUID &protocol);

  LiveMemory Live();
  // A finding for a memory fault (double free, overrun of a pool guard...),
  // a refused service call, or a DMA fault the driver is to blame for.
  void CheckClean(DmaBlame blame = DmaBlame::kAllDriver);
  // A finding when an allocation of `before` is gone or a newer one is
  // still alive that is not part of the DMA buffer sets the driver keeps
  // for the next Start of a controller (gDmaBufferSetList): a leak, or a
  // release of memory the driver did not own.
  void CheckNothingLeft(const LiveMemory &before, const char *when);

  host::FirmwareEnvironment env;
  host::PciPlatform bus{env};

 private:
  EFI_HANDLE image_ = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *binding_ = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *names_ = nullptr;
};

// Length of a NUL-terminated CHAR16 string the driver handed out, read
// character by character (so that the sanitizer checks every one); a
// finding when no NUL comes within `limit` characters.
size_t CheckedString(const CHAR16 *text, size_t limit, const char *what);

}  // namespace fuzzrig
