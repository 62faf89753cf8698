// Namespace lookup by NSID in a controller's namespace list.
#include "controller/controller.h"
#include "nvmebus/namespace_list.h"

namespace {

// The NSID that stands for "the first namespace of the list".
constexpr UINT32 kAnyNamespace = 0xFFFFFFFF;

}  // namespace

NVME_NAMESPACE_INFO *NvmeFindNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  if (Controller == nullptr) return nullptr;
  for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (NamespaceId == kAnyNamespace || Namespace->NamespaceId == NamespaceId) return Namespace;
  }
  return nullptr;
}
