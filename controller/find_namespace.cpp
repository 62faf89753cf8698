// Namespace lookup by NSID in a controller's namespace list.
#include "controller/controller.h"

namespace {

// The NSID that stands for "the first namespace of the list".
constexpr UINT32 kAnyNamespace = 0xFFFFFFFF;

}  // namespace

NVME_NAMESPACE_INFO *NvmeFindNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId) {
  if (Controller == nullptr) return nullptr;
  LIST_ENTRY *Head = &Controller->NamespaceList;
  for (LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    NVME_NAMESPACE_INFO *Namespace = NVME_RECORD_FROM(Entry, NVME_NAMESPACE_INFO, Link);
    if (NamespaceId == kAnyNamespace || Namespace->NamespaceId == NamespaceId) return Namespace;
  }
  return nullptr;
}
