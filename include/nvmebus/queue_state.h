// Queue bookkeeping of one controller: command identifier counters, queue
// heads and tails (slot numbers) and the expected phase tags. It lives in
// the controller's DMA buffer set and is reached by the SMM side through the
// controller record, so the layout is fixed.
#pragma once

#include "efi/types.h"

struct NVME_QUEUE_STATE {
  UINT16 AdminCommandId;
  UINT16 IoCommandId;
  UINT16 AdminCqHead;
  UINT8 Reserved6[2];
  UINT16 AdminSqHead;
  UINT16 AdminSqTail;
  UINT8 AdminPhase;  // bit 0: phase tag expected at the admin completion head
  UINT8 Reserved13;
  UINT16 IoCqHead;
  UINT8 Reserved16[2];
  UINT16 IoSqHead;
  UINT16 IoSqTail;
  UINT8 IoPhase;     // bit 0: phase tag expected at the I/O completion head
  UINT8 Reserved23;
};
static_assert(sizeof(NVME_QUEUE_STATE) == 24);
static_assert(offsetof(NVME_QUEUE_STATE, AdminCommandId) == 0);
static_assert(offsetof(NVME_QUEUE_STATE, IoCommandId) == 2);
static_assert(offsetof(NVME_QUEUE_STATE, AdminCqHead) == 4);
static_assert(offsetof(NVME_QUEUE_STATE, Reserved6) == 6);
static_assert(offsetof(NVME_QUEUE_STATE, AdminSqHead) == 8);
static_assert(offsetof(NVME_QUEUE_STATE, AdminSqTail) == 10);
static_assert(offsetof(NVME_QUEUE_STATE, AdminPhase) == 12);
static_assert(offsetof(NVME_QUEUE_STATE, Reserved13) == 13);
static_assert(offsetof(NVME_QUEUE_STATE, IoCqHead) == 14);
static_assert(offsetof(NVME_QUEUE_STATE, Reserved16) == 16);
static_assert(offsetof(NVME_QUEUE_STATE, IoSqHead) == 18);
static_assert(offsetof(NVME_QUEUE_STATE, IoSqTail) == 20);
static_assert(offsetof(NVME_QUEUE_STATE, IoPhase) == 22);
static_assert(offsetof(NVME_QUEUE_STATE, Reserved23) == 23);
