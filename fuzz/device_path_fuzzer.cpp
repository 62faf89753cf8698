// Device paths into the binding: the input's bytes, followed by an end node
// so that the path always ends inside the buffer, are the
// RemainingDevicePath of Supported and Start, called on a controller with
// three namespaces, either before the driver runs it or after a connect
// (when Start adds the namespace the node names). When the bytes form a path
// whose every node lies inside the buffer, they also go through
// ConnectController, as a boot manager would send them.
//
// A finding: a sanitizer report, a refused service call, a memory or DMA
// fault, or live memory
// after the disconnect differing from before the first connect.
#include <cstdint>
#include <vector>

#include "efi/protocol/device_path.h"
#include "fuzz/fuzz_rig.h"

namespace {

using fuzzrig::Require;

sim::nvme::ControllerConfig ThreeNamespaces() {
  sim::nvme::ControllerConfig config;
  config.namespaces.clear();
  for (uint32_t nsid : {1u, 2u, 5u}) {
    sim::nvme::NamespaceConfig ns;
    ns.nsid = nsid;
    ns.blocks = 64;
    ns.eui64 = 0x1122334455660000ull + nsid;
    config.namespaces.push_back(ns);
  }
  return config;
}

// True when the nodes, stepped over by their lengths, reach an end node
// without leaving the buffer or meeting a node shorter than a header.
bool Walkable(const std::vector<uint8_t> &path) {
  size_t at = 0;
  while (at + 4 <= path.size()) {
    const size_t length = path[at + 2] | (size_t{path[at + 3]} << 8);
    if (length < 4 || at + length > path.size()) return false;
    if (path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return true;
    at += length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> path(data + 1, data + size);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());

  fuzzrig::Platform p;
  host::PciFunctionRecord *function = p.AddController(ThreeNamespaces());
  Require(function != nullptr, "the model refused its settings");
  p.LoadDriver();
  const EFI_HANDLE controller = function->handle();
  const fuzzrig::LiveMemory before = p.Live();
  EFI_DRIVER_BINDING_PROTOCOL *binding = p.binding();

  // Mode bit 0: the driver already runs the controller (no namespace yet,
  // or, with bit 1, all of them).
  if ((mode & 1) != 0) {
    std::vector<uint8_t> first = {0x03, 0x17, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00,
                                  0, 0, 0, 0, 0, 0, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                  END_DEVICE_PATH_LENGTH, 0};
    EFI_DEVICE_PATH_PROTOCOL *one = (mode & 2) != 0 ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(first.data());
    Require(p.Connect(controller, one) == EFI_SUCCESS, "the first connect failed");
  }

  const EFI_STATUS supported = binding->Supported(binding, controller, remaining);
  if (supported == EFI_SUCCESS) {
    (void)binding->Start(binding, controller, remaining);
  } else if ((mode & 4) != 0) {
    // Start without Supported's consent, as a careless caller would: what
    // it does must still be undone by the disconnect.
    (void)binding->Start(binding, controller, remaining);
  }
  if (Walkable(path)) (void)p.Connect(controller, remaining);

  (void)p.Disconnect(controller);
  p.CheckClean();
  p.CheckNothingLeft(before, "after the disconnect");
  return 0;
}
