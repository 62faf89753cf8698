// Doubly linked lists with the list entry embedded in the record, and the
// step back from an embedded member to the record that contains it.
//
// An empty list is a head whose two links point at the head itself. A
// record is reached from its entry (or from an embedded protocol interface)
// by subtracting the member's fixed offset: NVME_RECORD_FROM.
#pragma once

#include "efi/types.h"

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(offsetof(LIST_ENTRY, ForwardLink) == 0);
static_assert(offsetof(LIST_ENTRY, BackLink) == 8);

// Constant initialiser of an empty list head, for constinit globals:
//   constinit LIST_ENTRY gList = NVME_LIST_HEAD_INIT(gList);
#define NVME_LIST_HEAD_INIT(Head) {&(Head), &(Head)}

// Makes Head (or a free-standing entry) an empty list.
constexpr VOID NvmeListInitialize(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

constexpr bool NvmeListIsEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

// Links Entry in as the last element of the list at Head.
constexpr VOID NvmeListInsertTail(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

// Unlinks Entry from its list and leaves it linked to itself, so a second
// removal, or a removal of an entry never inserted (but initialised), is
// harmless.
constexpr VOID NvmeListRemove(LIST_ENTRY *Entry) {
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
}

// The record of type Type whose member Member is at Pointer. Type must be
// one of the fixed-layout records (standard layout), so offsetof is exact.
#define NVME_RECORD_FROM(Pointer, Type, Member) \
  (reinterpret_cast<Type *>(reinterpret_cast<UINT8 *>(Pointer) - offsetof(Type, Member)))
