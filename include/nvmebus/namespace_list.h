// Walks of a controller's namespace list: the record that holds a list
// entry, for a changeable and for a read-only list, and a range over the
// records in list order for range-based for:
//
//   for (NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) ...
//
// The walk takes the following entry before the body runs, so the body may
// unlink and free the record it was given (and only that one).
#pragma once

#include "efi/types.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"

// The namespace record whose Link is Link.
inline NVME_NAMESPACE_INFO *NvmeNamespaceFromLink(LIST_ENTRY *Link) {
  return NVME_RECORD_FROM(Link, NVME_NAMESPACE_INFO, Link);
}
inline const NVME_NAMESPACE_INFO *NvmeNamespaceFromLink(const LIST_ENTRY *Link) {
  return reinterpret_cast<const NVME_NAMESPACE_INFO *>(reinterpret_cast<const UINT8 *>(Link) -
                                                       offsetof(NVME_NAMESPACE_INFO, Link));
}

// Entry is LIST_ENTRY or const LIST_ENTRY; Record the matching record type.
template <typename Record, typename Entry>
class NvmeNamespaceIterator {
 public:
  explicit NvmeNamespaceIterator(Entry *Current) : Current_(Current), Next_(Current->ForwardLink) {}
  Record *operator*() const { return NvmeNamespaceFromLink(Current_); }
  NvmeNamespaceIterator &operator++() {
    Current_ = Next_;
    Next_ = Current_->ForwardLink;
    return *this;
  }
  bool operator!=(const NvmeNamespaceIterator &Other) const { return Current_ != Other.Current_; }

 private:
  Entry *Current_;
  Entry *Next_;
};

template <typename Record, typename Entry>
struct NvmeNamespaceRange {
  Entry *Head;
  NvmeNamespaceIterator<Record, Entry> begin() const {
    return NvmeNamespaceIterator<Record, Entry>(Head->ForwardLink);
  }
  NvmeNamespaceIterator<Record, Entry> end() const { return NvmeNamespaceIterator<Record, Entry>(Head); }
};

// The records of Controller's namespace list, in list order.
inline NvmeNamespaceRange<NVME_NAMESPACE_INFO, LIST_ENTRY> NvmeNamespaces(NVME_CONTROLLER_INFO *Controller) {
  return {&Controller->NamespaceList};
}
inline NvmeNamespaceRange<const NVME_NAMESPACE_INFO, const LIST_ENTRY> NvmeNamespaces(
    const NVME_CONTROLLER_INFO *Controller) {
  return {&Controller->NamespaceList};
}

// The controller has one PRP-list page, and it has one mapping while any
// namespace holds it: the namespaces share it, since the Unmap of any
// mapping of a page may end the device's access to the page through every
// other mapping of it. The record of Controller's list, other than Except,
// that holds the mapping, or null. A record is zero-filled when allocated,
// and one whose list is not set up yet holds no namespace.
inline const NVME_NAMESPACE_INFO *NvmePrpListHolder(const NVME_CONTROLLER_INFO *Controller,
                                                    const NVME_NAMESPACE_INFO *Except) {
  if (Controller->NamespaceList.ForwardLink == nullptr) return nullptr;
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Controller)) {
    if (Namespace != Except && Namespace->PrpListMapping != nullptr) return Namespace;
  }
  return nullptr;
}
