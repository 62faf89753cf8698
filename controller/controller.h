// The controller and command engine: register access and delay, DMA buffer
// sets, controller bring-up, command submission and completion, PRP
// construction, Identify, I/O queues, recovery, and namespace lookup.
#pragma once

#include "efi/efi.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/namespace_info.h"
#include "nvmebus/queue_state.h"

// Register access. Every controller register access goes through these two
// (inline: each command rings two doorbells). They use the controller's PCI
// I/O memory services on BAR 0, or a plain 32-bit access at RegisterBase
// when the record asks for direct access or has no PCI I/O. A failed read
// gives 0; a null controller reads 0 and writes nothing.
inline bool NvmeUsesDirectRegisterAccess(const NVME_CONTROLLER_INFO *Controller) {
  return Controller->DirectRegisterAccess != 0 || Controller->PciIo == nullptr;
}
inline volatile UINT32 *NvmeDirectRegister(const NVME_CONTROLLER_INFO *Controller, UINT64 Offset) {
  return reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(Controller->RegisterBase + Offset));
}
inline UINT32 NvmeReadRegister(NVME_CONTROLLER_INFO *Controller, UINT64 Offset) {
  if (Controller == nullptr) return 0;
  if (NvmeUsesDirectRegisterAccess(Controller)) return *NvmeDirectRegister(Controller, Offset);
  UINT32 Value = 0;
  (void)Controller->PciIo->Mem.Read(Controller->PciIo, EfiPciIoWidthUint32, 0, Offset, 1, &Value);
  return Value;
}
inline VOID NvmeWriteRegister(NVME_CONTROLLER_INFO *Controller, UINT64 Offset, UINT32 Value) {
  if (Controller == nullptr) return;
  if (NvmeUsesDirectRegisterAccess(Controller)) {
    // Every store to memory the controller reads (a submission entry, a
    // PRP list) is made before the register write that lets it look: the
    // compiler may not move plain stores past it. x86 keeps stores in
    // order, so no fence is needed.
    __asm__ __volatile__("" ::: "memory");
    *NvmeDirectRegister(Controller, Offset) = Value;
    return;
  }
  (void)Controller->PciIo->Mem.Write(Controller->PciIo, EfiPciIoWidthUint32, 0, Offset, 1, &Value);
}

// Waits Microseconds: busy on the time-stamp counter when its frequency is
// known (derived once, kept in gTimeStampFrequency), with Stall otherwise;
// returns its argument.
UINT64 NvmeDelay(UINT64 Microseconds);
// The time-stamp counter frequency NvmeDelay waits on (derived once), 0
// when it is unknown and NvmeDelay stalls instead.
UINT64 NvmeCounterFrequency(VOID);
// Without a counter frequency: creates the timer event the completion
// waits keep their limits on (gWaitTimerEvent), unless it exists. Without
// one the waits count their stalls alone. Called at bring-up, where
// creating an event is allowed.
VOID NvmePrepareWaitTimer(VOID);
// Counter ticks in Microseconds at Frequency Hz, saturating at the largest
// 64-bit value (the frequency is whatever the processor reports).
UINT64 NvmeCounterTicks(UINT64 Frequency, UINT64 Microseconds);
// The time-stamp counter frequency in Hz as CPUID tells it now: leaf 15h's
// ratio applied to its crystal, or leaf 16h's base frequency when leaf 15h
// gives no crystal; 0 when the highest basic leaf does not reach the leaf
// needed or the processor reports no frequency.
UINT64 NvmeTimeStampFrequency(VOID);

// How a status wait spends the millisecond between two polls.
enum NVME_POLL_DELAY : UINT8 { NvmePollWithStall, NvmePollWithDelay };
// CAP.TO x 500: the 1 ms polls a ready or not-ready wait may take.
UINT32 NvmeReadyTimeoutPolls(const NVME_CONTROLLER_INFO *Controller);
// Polls CSTS until (CSTS & Mask) == Value, at most Polls times, waiting 1 ms
// after each poll that does not match. EFI_SUCCESS when a poll matched;
// EFI_TIMEOUT when the polls ran out (at once, CSTS unread, for 0 polls).
EFI_STATUS NvmeWaitForStatus(NVME_CONTROLLER_INFO *Controller, UINT32 Mask, UINT32 Value, UINT32 Polls,
                             NVME_POLL_DELAY Delay);
// For a controller whose CC.EN is 1, before EN is cleared: when CSTS shows
// neither RDY nor CFS the controller is still becoming ready, and clearing
// EN then is undefined; waits up to CAP.TO for RDY. The caller clears EN
// afterwards either way.
VOID NvmeWaitBeforeClearingEnable(NVME_CONTROLLER_INFO *Controller, NVME_POLL_DELAY Delay);

// Allocation helpers; each returns null on any failure.
VOID *NvmeAllocatePages(UINTN Pages);
VOID *NvmeAllocatePool(UINTN Size);
VOID *NvmeAllocateZeroPool(EFI_MEMORY_TYPE MemoryType, UINTN Size);
VOID *NvmeAllocateCopyPool(UINTN Size, const VOID *Source);

// DMA buffer sets, one per NVMe PCI function, kept in gDmaBufferSetList.
// The End-of-DXE notification: closes its event, sets gEndOfDxeDone and
// makes a set for every NVMe function present; it runs once (a later call
// does nothing) and the context is not used.
VOID EFIAPI NvmeEndOfDxeNotify(EFI_EVENT Event, VOID *Context);
// The set of the PCI function on Handle, made unless one with its location
// exists. Statuses: EFI_SUCCESS (made or found; a page that could not be had
// stays null); the status of HandleProtocol or GetLocation;
// EFI_OUT_OF_RESOURCES (the set or its queue state could not be had;
// nothing is kept).
EFI_STATUS NvmeCreateDmaBufferSet(EFI_HANDLE Handle);
VOID NvmeFreeDmaBufferSet(EFI_PCI_IO_PROTOCOL *PciIo, NVME_DMA_BUFFER_SET *Set);
// The first set in gDmaBufferSetList with this PCI location, or null.
NVME_DMA_BUFFER_SET *NvmeFindDmaBufferSet(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function);

// Brings one controller from reset to an enabled controller with an admin
// queue pair and installs NVME_CONTROLLER_INFO_PROTOCOL.
EFI_STATUS NvmeInitializeController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                    NVME_CONTROLLER_INFO **Controller);

// The command engine. Also the member of NVME_EXECUTE_COMMAND_PROTOCOL. It
// runs at TPL_CALLBACK (a caller below is raised for the call, one above
// keeps its level) and takes one command of the controller at a time.
EFI_STATUS EFIAPI NvmeExecuteCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                     VOID *Completion);
// Statuses: EFI_SUCCESS; EFI_DEVICE_ERROR (controller failed before, the
// completion reports an error, or the completion broke the queue rules);
// EFI_TIMEOUT; EFI_ABORTED (CSTS.CFS); EFI_OUT_OF_RESOURCES (full queue
// whose reset failed); EFI_INVALID_PARAMETER (a null argument, or a
// QueueId other than 0 for the admin queue or other than the controller's
// non-zero IoQueueId for the I/O queue: nothing is sent); EFI_NOT_READY
// (another command of the controller is in flight, the caller having
// interrupted its wait from a higher TPL: nothing is sent). Only the admin
// Asynchronous Event Request (opcode 0Ch) is not waited for; its
// completion, like any completion of a command no one waits for, is
// consumed by a later wait on that queue. A matching completion whose SQHD
// lies beyond the queue's last slot makes the engine reset the controller
// and report EFI_DEVICE_ERROR.
// The engine for a caller that runs at TPL_CALLBACK or above already (it
// holds the controller's shared request, NvmeSharedRequestClaim, or its
// own NvmeCallbackTplScope): the same checks and statuses as
// NvmeExecuteCommand, without a second raise. Controller, Request and
// Completion must not be null.
EFI_STATUS NvmeExecuteClaimedCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                     VOID *Completion);

// Builds command Index (counted from 0) of a run for its place Place
// (below the run's MaxInFlight; a place is given again only after its
// command completed, so the caller may tie a PRP-list slice to it), and
// sets *Last when it is the run's last. The engine sets the queue routing
// and the identifier. EFI_NOT_READY: not now, nothing filled (the engine
// asks again after the next completion; never when nothing is in flight).
// Another error ends the run: nothing more is sent, and the commands in
// flight are collected.
typedef EFI_STATUS (*NVME_IO_COMMAND_FILL)(VOID *Context, UINT32 Index, UINT32 Place, NVME_COMMAND_REQUEST *Request,
                                           BOOLEAN *Last);
// Told of every command of a run whose completion was taken; Failed when
// it reports an error.
typedef VOID (*NVME_IO_COMMAND_DONE)(VOID *Context, UINT32 Index, BOOLEAN Failed);
// The I/O commands of one request with several of them in flight together
// on the I/O queue (at most MaxInFlight, and what the queue and the
// engine's 32 places hold), their completions collected in whatever order
// they come. For a caller at TPL_CALLBACK or above that holds the
// controller's shared request. Each wait for a completion has TimeoutMs.
// Statuses: EFI_SUCCESS (every command completed without error; Completion,
// when not null, gets the entry of the last command); EFI_DEVICE_ERROR
// (a command completed with an error: its entry goes to Completion, the
// rest in flight are collected and nothing more is sent; or a completion
// broke the queue rules); EFI_TIMEOUT, EFI_ABORTED (the controller is reset,
// which ends every command in flight); the status of Fill; and those of
// NvmeExecuteClaimedCommand before anything is sent.
EFI_STATUS NvmeExecuteIoCommands(NVME_CONTROLLER_INFO *Controller, UINT32 MaxInFlight, UINT32 TimeoutMs,
                                 NVME_IO_COMMAND_FILL Fill, NVME_IO_COMMAND_DONE Done, VOID *Context,
                                 VOID *Completion);

// One admin command (AdminQueue 1 and QueueId 0 are set here) whose data
// moves through the caller's Buffer of Length bytes: Buffer is mapped for
// Operation (EfiPciIoOperationBusMasterWrite: the controller writes it;
// EfiPciIoOperationBusMasterRead: the controller reads it), PRP1/PRP2 built
// (a list in the controller's PRP-list page when needed), the command run
// through the engine into Completion (16 bytes, or null for none) and
// everything unmapped again. Length 0 sends the command without data.
// Statuses: those of NvmeExecuteCommand; EFI_INVALID_PARAMETER (a null
// controller or request, a null Buffer with a Length, another Operation);
// EFI_NOT_READY (a command of the controller is in flight: nothing is
// mapped or sent); the status of Map; EFI_OUT_OF_RESOURCES (Map covered
// less than Length); the statuses of NvmeBuildPrp, and EFI_BAD_BUFFER_SIZE
// when one PRP-list page cannot describe Length.
EFI_STATUS NvmeExecuteAdminCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, VOID *Buffer,
                                   UINTN Length, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *Completion);

// A time limit in 100 ns units (protocol boundaries) as the engine's
// milliseconds: 0 stays 0 (no limit), below 10000 becomes 1, otherwise
// divided by 10000 and capped at the largest 32-bit value.
UINT32 NvmeTimeoutToMilliseconds(UINT64 Timeout100ns);

// Fills PRP1/PRP2 (and a PRP list page) for one contiguous buffer.
// ListDescriptor is any record with the list page's host address at byte 32
// and its bus address at byte 40 (a namespace record), or null.
// DescribedLength is always written. Statuses: EFI_SUCCESS;
// EFI_BAD_BUFFER_SIZE (a command that must not use a list needs one);
// EFI_INVALID_PARAMETER (DataBusAddress not dword aligned, or a list of the
// controller's own page is needed and ListHostAddress or ListMapping is
// null); EFI_OUT_OF_RESOURCES (the list page is missing, or maps short);
// the status of Map.
//
// Inline: a buffer inside one controller page, the common case of a block
// request, needs PRP1 alone; the rest is NvmeBuildPrpEntries.
EFI_STATUS NvmeBuildPrpEntries(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                               UINT64 DataBusAddress, VOID *ListDescriptor, VOID **ListHostAddress,
                               VOID **ListMapping, UINT64 *DescribedLength);
// PRP1/PRP2 for Length bytes at DataBusAddress with a list, when one is
// needed, in ListEntries entries at List (bus address ListBusAddress): a
// slice of a list page the caller owns and has mapped. EFI_SUCCESS;
// EFI_INVALID_PARAMETER (DataBusAddress not dword aligned);
// EFI_BAD_BUFFER_SIZE (the slice is too short, or the command must not use
// a list); nothing else is written then.
EFI_STATUS NvmeBuildPrpInSlice(const NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                               UINT64 DataBusAddress, UINT64 *List, EFI_PHYSICAL_ADDRESS ListBusAddress,
                               UINT64 ListEntries);
inline EFI_STATUS NvmeBuildPrp(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                               UINT64 DataBusAddress, VOID *ListDescriptor, VOID **ListHostAddress,
                               VOID **ListMapping, UINT64 *DescribedLength) {
  // PRP1 must be dword aligned; NvmeBuildPrpEntries refuses it otherwise.
  const UINT64 PageSize = Controller->PageSize;
  if ((DataBusAddress & 3) == 0 && Length <= PageSize - (DataBusAddress & (PageSize - 1))) {
    Request->Prp1 = DataBusAddress;
    *DescribedLength = Length;
    return EFI_SUCCESS;
  }
  return NvmeBuildPrpEntries(Controller, Request, Length, DataBusAddress, ListDescriptor, ListHostAddress,
                             ListMapping, DescribedLength);
}

// Reads one 4096-byte Identify structure (CNS 0, 1 or 2) into Buffer.
// Statuses: EFI_SUCCESS; EFI_UNSUPPORTED (CNS above 2, nothing done);
// EFI_INVALID_PARAMETER (null controller or buffer); the status of the
// request's allocation; those of NvmeExecuteAdminCommand (a mapping
// shorter than 4096 bytes is EFI_OUT_OF_RESOURCES).
EFI_STATUS NvmeIdentify(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, UINT8 Cns, UINT32 NamespaceId);

// I/O queues and recovery.
EFI_STATUS NvmeSetNumberOfQueues(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request);
EFI_STATUS NvmeCreateIoQueues(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, UINT16 QueueId,
                              UINT32 QueueSize);
EFI_STATUS NvmeResetController(NVME_CONTROLLER_INFO *Controller);
NVME_NAMESPACE_INFO *NvmeFindNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId);
