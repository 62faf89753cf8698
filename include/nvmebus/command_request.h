// The command request handed to the command engine: one NVMe submission
// queue entry followed by the queue selection and the time limit. Other
// platform drivers build it too (through NVME_EXECUTE_COMMAND_PROTOCOL), so
// the layout is fixed.
#pragma once

#include "efi/types.h"

struct NVME_COMMAND_REQUEST {
  // Bytes 0-63: the submission queue entry, copied to the queue as it is
  // except for Cid, which the engine assigns.
  UINT8 Opcode;   // CDW0 bits 7:0
  UINT8 Flags;    // CDW0 bits 15:8: FUSE in bits 1:0, PSDT in bits 7:6
  UINT16 Cid;     // CDW0 bits 31:16
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT64 Mptr;    // metadata pointer, bus address
  UINT64 Prp1;
  UINT64 Prp2;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;

  // Non-zero: admin queue; 0: the I/O queue.
  UINT8 AdminQueue;
  UINT8 Reserved65;
  // Queue identifier for the doorbells and completion matching: 0 for admin
  // commands, the controller's I/O queue identifier otherwise.
  UINT16 QueueId;
  // Milliseconds; 0 means no limit.
  UINT32 Timeout;
};
static_assert(sizeof(NVME_COMMAND_REQUEST) == 72);
static_assert(offsetof(NVME_COMMAND_REQUEST, Opcode) == 0);
static_assert(offsetof(NVME_COMMAND_REQUEST, Flags) == 1);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cid) == 2);
static_assert(offsetof(NVME_COMMAND_REQUEST, Nsid) == 4);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw2) == 8);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw3) == 12);
static_assert(offsetof(NVME_COMMAND_REQUEST, Mptr) == 16);
static_assert(offsetof(NVME_COMMAND_REQUEST, Prp1) == 24);
static_assert(offsetof(NVME_COMMAND_REQUEST, Prp2) == 32);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw10) == 40);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw11) == 44);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw12) == 48);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw13) == 52);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw14) == 56);
static_assert(offsetof(NVME_COMMAND_REQUEST, Cdw15) == 60);
static_assert(offsetof(NVME_COMMAND_REQUEST, AdminQueue) == 64);
static_assert(offsetof(NVME_COMMAND_REQUEST, Reserved65) == 65);
static_assert(offsetof(NVME_COMMAND_REQUEST, QueueId) == 66);
static_assert(offsetof(NVME_COMMAND_REQUEST, Timeout) == 68);

// Bytes of the request that form the submission queue entry.
inline constexpr UINTN NVME_COMMAND_REQUEST_ENTRY_SIZE = 64;
// Size of the completion buffer the engine fills.
inline constexpr UINTN NVME_COMPLETION_BUFFER_SIZE = 16;
