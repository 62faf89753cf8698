// The command engine: one synchronous command at a time per controller. A
// command is copied into the submission queue, the tail doorbell rung, and
// the completion queue polled until the entry with the command's CID, queue
// identifier and expected phase tag arrives; completions of commands no one
// waits for (asynchronous events) are consumed on the way. A timeout, a
// fatal controller status or a completion that breaks the queue rules makes
// the engine reset the controller once; the command itself is not sent
// again. The one exception to one command at a time is a run: the I/O
// commands of one block request, several of them in flight together and
// their completions taken in any order, under the same rules.
//
// The engine, the reset (recovery.cpp) and the I/O queue setup
// (io_queues.cpp) call each other in a circle, and it is left so: the
// reset must send its setup commands through this engine, and only the
// engine sees when a reset is due. A one-way order would need either a
// reset reached through a pointer set at bring-up (the same circle, only
// hidden from the reader and the linker) or a reset in every caller of the
// engine. The circle is bounded at run time instead: a reset refuses to
// start while the controller is recovering, so a setup command that fails
// inside a reset ends that reset rather than starting another, and while
// it runs the reset mark lets only the setup commands through.
#include "controller/controller.h"
#include "controller/request_guards.h"
#include "controller/wait_clock.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"

namespace {

// The admin and the I/O queue keep their heads, tail and phase tag in the
// queue state in the same order and spacing: one block of each, ten bytes
// apart.
constexpr UINTN kCqHead = 0;
constexpr UINTN kSqHead = offsetof(NVME_QUEUE_STATE, AdminSqHead) - offsetof(NVME_QUEUE_STATE, AdminCqHead);
constexpr UINTN kSqTail = offsetof(NVME_QUEUE_STATE, AdminSqTail) - offsetof(NVME_QUEUE_STATE, AdminCqHead);
constexpr UINTN kPhase = offsetof(NVME_QUEUE_STATE, AdminPhase) - offsetof(NVME_QUEUE_STATE, AdminCqHead);
static_assert(offsetof(NVME_QUEUE_STATE, IoSqHead) - offsetof(NVME_QUEUE_STATE, IoCqHead) == kSqHead);
static_assert(offsetof(NVME_QUEUE_STATE, IoSqTail) - offsetof(NVME_QUEUE_STATE, IoCqHead) == kSqTail);
static_assert(offsetof(NVME_QUEUE_STATE, IoPhase) - offsetof(NVME_QUEUE_STATE, IoCqHead) == kPhase);

// The queue pair a request goes to and its bookkeeping in the queue state.
struct QueuePair {
  UINT8 *Submission;
  volatile UINT8 *Completion;
  UINT32 SqLastSlot;
  UINT32 CqLastSlot;
  UINT16 *CommandId;
  UINT8 *Block;  // the queue's CqHead in the queue state (reached from the state's start), and the fields after it
  UINT64 SqTailDoorbell;  // register offsets of the queue's two doorbells
  UINT64 CqHeadDoorbell;

  UINT16 &CqHead() const { return *reinterpret_cast<UINT16 *>(Block + kCqHead); }
  UINT16 &SqHead() const { return *reinterpret_cast<UINT16 *>(Block + kSqHead); }
  UINT16 &SqTail() const { return *reinterpret_cast<UINT16 *>(Block + kSqTail); }
  UINT8 &Phase() const { return Block[kPhase]; }
};

// The doorbells are those of the request's QueueId, which must match the
// queue pair (QueueIdMatches) before anything is rung.
QueuePair SelectQueuePair(NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request) {
  NVME_QUEUE_STATE *State = Controller->QueueState;
  const UINT64 SqTailDoorbell = NvmeSqTailDoorbell(Request->QueueId, Controller->DoorbellStride);
  const UINT64 CqHeadDoorbell = NvmeCqHeadDoorbell(Request->QueueId, Controller->DoorbellStride);
  if (Request->AdminQueue != 0) {
    return {static_cast<UINT8 *>(Controller->AdminSqBuffer),
            static_cast<volatile UINT8 *>(Controller->AdminCqBuffer),
            Controller->AdminSqSize,
            Controller->AdminCqSize,
            &State->AdminCommandId,
            reinterpret_cast<UINT8 *>(State) + offsetof(NVME_QUEUE_STATE, AdminCqHead),
            SqTailDoorbell,
            CqHeadDoorbell};
  }
  return {static_cast<UINT8 *>(Controller->IoSqBuffer),
          static_cast<volatile UINT8 *>(Controller->IoCqBuffer),
          Controller->IoSqSize,
          Controller->IoCqSize,
          &State->IoCommandId,
          reinterpret_cast<UINT8 *>(State) + offsetof(NVME_QUEUE_STATE, IoCqHead),
          SqTailDoorbell,
          CqHeadDoorbell};
}

UINT16 NextSlot(UINT16 Slot, UINT32 LastSlot) { return Slot >= LastSlot ? 0 : static_cast<UINT16>(Slot + 1); }

const volatile NVME_CQ_ENTRY *EntryAt(const QueuePair &Queue, UINT16 Slot) {
  return reinterpret_cast<const volatile NVME_CQ_ENTRY *>(Queue.Completion + UINTN{Slot} * sizeof(NVME_CQ_ENTRY));
}

// The whole entry as the controller wrote it, in two 8-byte reads of the
// queue page (entries are 16-byte aligned there; x86-64 is little-endian):
// the words as they are, and the fields the wait looks at.
struct CompletionWords {
  UINT64 Low;   // DW0, DW1
  UINT64 High;  // SQHD, SQID, CID, status
  UINT16 Sqhd() const { return static_cast<UINT16>(High); }
  UINT16 Sqid() const { return static_cast<UINT16>(High >> 16); }
  UINT16 Cid() const { return static_cast<UINT16>(High >> 32); }
  UINT16 Status() const { return static_cast<UINT16>(High >> 48); }
};
static_assert(offsetof(NVME_CQ_ENTRY, Sqhd) == 8 && offsetof(NVME_CQ_ENTRY, Sqid) == 10 &&
              offsetof(NVME_CQ_ENTRY, Cid) == 12 && offsetof(NVME_CQ_ENTRY, Status) == 14);

CompletionWords ReadCompletionEntry(const volatile NVME_CQ_ENTRY *Entry) {
  const volatile UINT64 *Words = reinterpret_cast<const volatile UINT64 *>(Entry);
  return {Words[0], Words[1]};
}

// The request names the queue pair AdminQueue selects: 0 for the admin
// queue, the controller's I/O queue identifier (never 0) for the I/O queue.
// The doorbells and the completion match use QueueId, so any other value
// would ring another queue's doorbell.
bool QueueIdMatches(const NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request) {
  if (Request->AdminQueue != 0) return Request->QueueId == 0;
  return Request->QueueId != 0 && Request->QueueId == Controller->IoQueueId;
}

// Only the admin Asynchronous Event Request completes when an event
// happens rather than when it is done; I/O opcode 0Ch (Verify) is an
// ordinary command.
bool IsAsyncEventRequest(const NVME_COMMAND_REQUEST *Request) {
  return Request->AdminQueue != 0 && Request->Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST;
}

// Values of CommandInFlight.
constexpr UINT8 kNothingInFlight = 0;
constexpr UINT8 kCommandInFlight = 1;  // from the slot write to the end of its wait
constexpr UINT8 kResetInFlight = 2;    // the engine's recovery reset runs

// Sets CommandInFlight for the object's life and puts back what was there
// (a command of a reset goes back to the reset).
class InFlightMark {
 public:
  InFlightMark(NVME_CONTROLLER_INFO *Controller, UINT8 What)
      : Controller(Controller), Previous(Controller->CommandInFlight) {
    Controller->CommandInFlight = What;
  }
  ~InFlightMark() { Controller->CommandInFlight = Previous; }
  InFlightMark(const InFlightMark &) = delete;
  InFlightMark &operator=(const InFlightMark &) = delete;

 private:
  NVME_CONTROLLER_INFO *Controller;
  UINT8 Previous;
};

// Whether a command may go in now. Nothing in flight: yes. While the
// engine's reset runs, only the reset's own setup commands, which their
// busy flags mark; a caller that came in from a higher TPL in between is
// refused, as it is while a command is in flight.
bool MayEnter(const NVME_CONTROLLER_INFO *Controller) {
  if (Controller->CommandInFlight == kNothingInFlight) return true;
  return Controller->CommandInFlight == kResetInFlight &&
         Controller->ControllerState == NVME_CONTROLLER_STATE_RECOVERING &&
         (Controller->SetFeaturesBusy != 0 || Controller->CreateIoCqBusy != 0 || Controller->CreateIoSqBusy != 0);
}

// Statuses after which the controller is reset.
bool NeedsRecovery(EFI_STATUS Status) {
  return Status == EFI_TIMEOUT || Status == EFI_ABORTED || Status == EFI_PROTOCOL_ERROR;
}

// Stops the controller's bus mastering after a reset that failed: a
// command that timed out may still be running on a controller that was not
// disabled, and its buffers go back to their callers once the engine
// returns. Nothing is left that the controller may reach.
VOID StopBusMastering(NVME_CONTROLLER_INFO *Controller) {
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  if (PciIo != nullptr) {
    (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
  }
}

// Runs a recovery reset on behalf of the engine and records its outcome
// when the controller was operational; a reset started while one is already
// under way is refused and leaves the state (and the bus mastering, which
// the outer reset decides on) as it is. A reset that fails turns bus
// mastering off before anything returns to a caller. The reset clears the
// admin completion page while the controller is disabled, so afterwards
// every entry whose phase tag turns is new, and the wait may consume one
// that no one waits for.
EFI_STATUS RecoverController(NVME_CONTROLLER_INFO *Controller) {
  const UINT32 Before = Controller->ControllerState;
  EFI_STATUS Status;
  {
    InFlightMark Reset(Controller, kResetInFlight);
    Status = NvmeResetController(Controller);
  }
  if (EFI_ERROR(Status) && Before != NVME_CONTROLLER_STATE_RECOVERING) StopBusMastering(Controller);
  if (Before == NVME_CONTROLLER_STATE_OPERATIONAL) {
    Controller->ControllerState = EFI_ERROR(Status) ? NVME_CONTROLLER_STATE_FAILED : NVME_CONTROLLER_STATE_OPERATIONAL;
  }
  return Status;
}

}  // namespace

namespace {

// What a look at the completion head finds.
enum class Look { kNothing, kOther, kAwaited };

// Looks at the completion head. The phase tag first: the rest of the entry
// is only valid once it has turned, and is then taken whole into *Copy.
// kAwaited when it carries the command's identifier and queue.
Look LookAtHead(const NVME_COMMAND_REQUEST *Request, const QueuePair &Queue, CompletionWords *Copy) {
  const volatile NVME_CQ_ENTRY *Entry = EntryAt(Queue, Queue.CqHead());
  if (NvmeStatusPhase(Entry->Status) != (Queue.Phase() & 1u)) return Look::kNothing;
  *Copy = ReadCompletionEntry(Entry);
  return Copy->Cid() == Request->Cid && Copy->Sqid() == Request->QueueId ? Look::kAwaited : Look::kOther;
}

// Looks again and again (LookAgain) at a queue's completion head until
// the awaited entry is there, after a look that did not find it (First:
// what it found), taking the completions no one waits for on the way.
// EFI_SUCCESS once found; EFI_TIMEOUT after TimeoutMs, or EFI_ABORTED on a
// fatal controller status.
template <typename LookAgainFn>
EFI_STATUS KeepLooking(NVME_CONTROLLER_INFO *Controller, const QueuePair &Queue, UINT32 TimeoutMs, Look First,
                       LookAgainFn LookAgain) {
  NvmeWaitClock Clock(TimeoutMs);
  // While a reset runs, its own commands are the only ones the controller
  // knows (the reset cancelled the rest), and entries of before the reset
  // may still lie ahead: nothing but the awaited entry is taken then.
  const bool ConsumeOthers = Controller->ControllerState != NVME_CONTROLLER_STATE_RECOVERING;
  for (Look Found = First;;) {
    const bool Consumed = Found == Look::kOther && ConsumeOthers;
    if (Consumed) {
      // A completion of a command no one waits for (an asynchronous event,
      // or an identifier not in use): it takes one slot, which goes back to
      // the controller, and the wait goes on at the next one. The
      // submission head is left to the awaited entry's SQHD.
      Queue.CqHead() = NextSlot(Queue.CqHead(), Queue.CqLastSlot);
      if (Queue.CqHead() == 0) Queue.Phase() ^= 1u;
      NvmeWriteRegister(Controller, Queue.CqHeadDoorbell, Queue.CqHead());
    }
    // The next entry may be there already; otherwise give the controller
    // a moment. The completion entry is memory and cheap to look at; the
    // status register is a bus read, taken once per ten microseconds of
    // waiting in place of a pause. The limit is asked after every look, so
    // a controller that posts without end cannot hold the wait beyond it.
    if (Clock.StatusDueElsePause(!Consumed) && NvmeCstsCfs(NvmeReadRegister(Controller, NVME_REG_CSTS)) != 0) {
      return EFI_ABORTED;
    }
    if (Clock.LimitPassed()) return EFI_TIMEOUT;
    Found = LookAgain();
    if (Found == Look::kAwaited) return EFI_SUCCESS;
  }
}

// Waits for the request's completion after a first look did not find it
// (First: what it found); the entry in *Copy. Out of line, and finding the
// queue pair itself: a command complete at the first look never gets
// here, and keeps its queue pair in registers.
__attribute__((noinline)) EFI_STATUS WaitLonger(NVME_CONTROLLER_INFO *Controller,
                                                const NVME_COMMAND_REQUEST *Request, Look First,
                                                CompletionWords *Copy) {
  const QueuePair Queue = SelectQueuePair(Controller, Request);
  return KeepLooking(Controller, Queue, Request->Timeout, First,
                     [&] { return LookAtHead(Request, Queue, Copy); });
}

// The wait on the request's queue pair. Besides the engine's statuses it
// returns EFI_PROTOCOL_ERROR for a matching completion whose SQHD lies
// beyond the queue's last slot.
EFI_STATUS WaitOn(NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request, VOID *Completion,
                  const QueuePair &Queue) {
  // A new pass through the completion queue starts at slot 0, and the
  // controller inverts the phase tag on every pass.
  if (Queue.CqHead() == 0) Queue.Phase() ^= 1u;

  CompletionWords Copy;
  const Look First = LookAtHead(Request, Queue, &Copy);
  if (First != Look::kAwaited) {
    CompletionWords Later;
    const EFI_STATUS Status = WaitLonger(Controller, Request, First, &Later);
    if (EFI_ERROR(Status)) return Status;
    Copy = Later;
  }

  static_assert(sizeof(Copy.Low) + sizeof(Copy.High) == NVME_COMPLETION_BUFFER_SIZE);
  __builtin_memcpy(Completion, &Copy.Low, sizeof(Copy.Low));
  __builtin_memcpy(static_cast<UINT8 *>(Completion) + sizeof(Copy.Low), &Copy.High, sizeof(Copy.High));

  // A submission queue head beyond the queue's last slot cannot be true;
  // nothing from this entry moves the heads or reaches a doorbell.
  if (Copy.Sqhd() > Queue.SqLastSlot) return EFI_PROTOCOL_ERROR;

  // The submission head is the controller's; the completion head counts the
  // completions consumed.
  Queue.SqHead() = Copy.Sqhd();
  Queue.CqHead() = NextSlot(Queue.CqHead(), Queue.CqLastSlot);
  NvmeWriteRegister(Controller, Queue.CqHeadDoorbell, Queue.CqHead());

  return NvmeStatusIsError(Copy.Status()) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The request's checks that need no TPL: a failed controller, missing
// queues, a QueueId that is not its queue's.
EFI_STATUS CheckRequest(NVME_CONTROLLER_INFO *Controller, const NVME_COMMAND_REQUEST *Request, QueuePair *Queue) {
  if (Controller->ControllerState == NVME_CONTROLLER_STATE_FAILED) return EFI_DEVICE_ERROR;
  // The queue bookkeeping first: the queue pair is found through it.
  if (Controller->QueueState == nullptr) return EFI_DEVICE_ERROR;
  *Queue = SelectQueuePair(Controller, Request);
  if (Queue->Submission == nullptr || Queue->Completion == nullptr) return EFI_DEVICE_ERROR;
  if (!QueueIdMatches(Controller, Request)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Puts Request into the submission slot at Tail with the queue's next
// identifier and moves the tail on; the doorbell is the caller's. The
// identifier is used up as the command goes in: whatever becomes of the
// command, no later one carries it while the controller may still
// complete this one. The entry goes to the slot whole (its size is fixed,
// so the compiler moves it in wide words).
__attribute__((always_inline)) inline UINT16 PlaceAtTail(const QueuePair &Queue, NVME_COMMAND_REQUEST *Request,
                                                          UINT16 Tail, UINT16 NextTail) {
  const UINT16 Cid = *Queue.CommandId;
  *Queue.CommandId = static_cast<UINT16>(Cid + 1);
  Request->Cid = Cid;
  __builtin_memcpy(Queue.Submission + UINTN{Tail} * NVME_COMMAND_REQUEST_ENTRY_SIZE, Request,
                   NVME_COMMAND_REQUEST_ENTRY_SIZE);
  Queue.SqTail() = NextTail;
  return Cid;
}

// What a wait's status becomes for the caller: a wait that timed out or
// met a fatal status resets the controller (once: not while a reset runs),
// and a completion that broke the queue rules is a device error.
EFI_STATUS AfterWait(NVME_CONTROLLER_INFO *Controller, EFI_STATUS Status) {
  if (NeedsRecovery(Status) && Controller->ControllerState == NVME_CONTROLLER_STATE_OPERATIONAL) {
    (void)RecoverController(Controller);
  }
  return Status == EFI_PROTOCOL_ERROR ? EFI_DEVICE_ERROR : Status;
}

// Sends the checked request and waits for it, at TPL_CALLBACK or above.
EFI_STATUS RunCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request, VOID *Completion,
                      const QueuePair &Queue) {
  // At TPL_CALLBACK no caller at TPL_CALLBACK or below can come in; one
  // from a higher TPL finds the command or the reset of the call it
  // interrupted in flight and is refused. The mark is set before the queue
  // is looked at and stays until the recovery a failed wait needs has run,
  // so such a caller never finds the queue between the two.
  if (!MayEnter(Controller)) return EFI_NOT_READY;
  InFlightMark InFlight(Controller, kCommandInFlight);

  // The queue is full when the next tail would meet the head (one slot
  // always stays empty); the reset empties it.
  UINT16 Tail = Queue.SqTail();
  UINT16 NextTail = NextSlot(Tail, Queue.SqLastSlot);
  if (NextTail == Queue.SqHead()) {
    if (EFI_ERROR(RecoverController(Controller))) return EFI_OUT_OF_RESOURCES;
    Tail = Queue.SqTail();
    NextTail = NextSlot(Tail, Queue.SqLastSlot);
  }

  (void)PlaceAtTail(Queue, Request, Tail, NextTail);
  NvmeWriteRegister(Controller, Queue.SqTailDoorbell, NextTail);

  // An Asynchronous Event Request completes only when an event happens;
  // it is not waited for, and a later wait consumes its completion.
  if (IsAsyncEventRequest(Request)) return EFI_SUCCESS;

  return AfterWait(Controller, WaitOn(Controller, Request, Completion, Queue));
}

}  // namespace

EFI_STATUS NvmeExecuteClaimedCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                     VOID *Completion) {
  QueuePair Queue;
  const EFI_STATUS Status = CheckRequest(Controller, Request, &Queue);
  if (EFI_ERROR(Status)) return Status;
  return RunCommand(Controller, Request, Completion, Queue);
}

EFI_STATUS EFIAPI NvmeExecuteCommand(NVME_CONTROLLER_INFO *Controller, NVME_COMMAND_REQUEST *Request,
                                     VOID *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) return EFI_INVALID_PARAMETER;
  NvmeCallbackTplScope Tpl;
  return NvmeExecuteClaimedCommand(Controller, Request, Completion);
}

namespace {

// Several I/O commands of one request in flight together: up to this many
// places, each a command the controller holds until it completes.
constexpr UINT32 kMaxIoPlaces = 32;

// The commands in flight: per place its identifier and its index in the
// run, and which places are taken.
struct IoPlaces {
  UINT16 Cid[kMaxIoPlaces];
  UINT32 Index[kMaxIoPlaces];
  UINT32 Taken = 0;  // bit per place
  UINT32 Count = 0;

  // The place whose command carries Cid, or kMaxIoPlaces for none.
  UINT32 Find(UINT16 CompletedCid) const {
    for (UINT32 Place = 0; Place < kMaxIoPlaces; ++Place) {
      if ((Taken & (1u << Place)) != 0 && Cid[Place] == CompletedCid) return Place;
    }
    return kMaxIoPlaces;
  }
  UINT32 FreePlace() const { return static_cast<UINT32>(__builtin_ctz(~Taken)); }
};

// Looks at the completion head for a completion of any command in flight.
// *Place: the place it belongs to when kAwaited.
Look LookAtHeadForAny(const QueuePair &Queue, UINT16 QueueId, const IoPlaces &Places, CompletionWords *Copy,
                      UINT32 *Place) {
  const volatile NVME_CQ_ENTRY *Entry = EntryAt(Queue, Queue.CqHead());
  if (NvmeStatusPhase(Entry->Status) != (Queue.Phase() & 1u)) return Look::kNothing;
  *Copy = ReadCompletionEntry(Entry);
  if (Copy->Sqid() != QueueId) return Look::kOther;
  *Place = Places.Find(Copy->Cid());
  return *Place < kMaxIoPlaces ? Look::kAwaited : Look::kOther;
}

// The wait for the next completion of any command in flight, as WaitOn and
// WaitLonger wait for one: the same phase, head and doorbell bookkeeping,
// the same clock and statuses. EFI_SUCCESS with the entry in *Copy and its
// place in *Place (the entry consumed; its status not judged here).
EFI_STATUS WaitForAny(NVME_CONTROLLER_INFO *Controller, const QueuePair &Queue, UINT16 QueueId, UINT32 TimeoutMs,
                      const IoPlaces &Places, CompletionWords *Copy, UINT32 *Place) {
  if (Queue.CqHead() == 0) Queue.Phase() ^= 1u;
  Look Found = LookAtHeadForAny(Queue, QueueId, Places, Copy, Place);
  if (Found != Look::kAwaited) {
    const EFI_STATUS Status = KeepLooking(Controller, Queue, TimeoutMs, Found, [&] {
      return LookAtHeadForAny(Queue, QueueId, Places, Copy, Place);
    });
    if (EFI_ERROR(Status)) return Status;
  }
  if (Copy->Sqhd() > Queue.SqLastSlot) return EFI_PROTOCOL_ERROR;
  Queue.SqHead() = Copy->Sqhd();
  Queue.CqHead() = NextSlot(Queue.CqHead(), Queue.CqLastSlot);
  NvmeWriteRegister(Controller, Queue.CqHeadDoorbell, Queue.CqHead());
  return EFI_SUCCESS;
}

VOID CopyCompletion(VOID *Completion, const CompletionWords &Copy) {
  if (Completion == nullptr) return;
  __builtin_memcpy(Completion, &Copy.Low, sizeof(Copy.Low));
  __builtin_memcpy(static_cast<UINT8 *>(Completion) + sizeof(Copy.Low), &Copy.High, sizeof(Copy.High));
}

}  // namespace

EFI_STATUS NvmeExecuteIoCommands(NVME_CONTROLLER_INFO *Controller, UINT32 MaxInFlight, UINT32 TimeoutMs,
                                 NVME_IO_COMMAND_FILL Fill, NVME_IO_COMMAND_DONE Done, VOID *Context,
                                 VOID *Completion) {
  if (Controller == nullptr || Fill == nullptr || Done == nullptr) return EFI_INVALID_PARAMETER;
  NVME_COMMAND_REQUEST Probe{};
  Probe.AdminQueue = 0;
  Probe.QueueId = Controller->IoQueueId;
  QueuePair Queue;
  EFI_STATUS Status = CheckRequest(Controller, &Probe, &Queue);
  if (EFI_ERROR(Status)) return Status;
  if (!MayEnter(Controller)) return EFI_NOT_READY;
  InFlightMark InFlight(Controller, kCommandInFlight);

  // No more places than the caller has room for, the queue holds (one
  // slot stays empty) and the bookkeeping keeps.
  if (MaxInFlight > kMaxIoPlaces) MaxInFlight = kMaxIoPlaces;
  if (MaxInFlight > Queue.SqLastSlot) MaxInFlight = Queue.SqLastSlot;
  if (MaxInFlight == 0) MaxInFlight = 1;

  IoPlaces Places;
  UINT32 Next = 0;
  UINT32 LastIndex = 0;
  bool AllFilled = false;  // Fill said the last one was
  EFI_STATUS Result = EFI_SUCCESS;
  bool Stop = false;
  for (;;) {
    // As many commands into the queue as there are places and slots, and
    // one doorbell for them all. After a failure nothing more goes in.
    bool Filled = false;
    while (!Stop && !AllFilled && Places.Count < MaxInFlight) {
      const UINT16 Tail = Queue.SqTail();
      const UINT16 NextTail = NextSlot(Tail, Queue.SqLastSlot);
      if (NextTail == Queue.SqHead()) {
        // Full with nothing of this run in it: the reset empties it.
        if (Places.Count != 0 || Filled) break;
        if (EFI_ERROR(RecoverController(Controller))) return EFI_OUT_OF_RESOURCES;
        continue;
      }
      const UINT32 Place = Places.FreePlace();
      NVME_COMMAND_REQUEST Command;
      BOOLEAN Last = FALSE;
      Status = Fill(Context, Next, Place, &Command, &Last);
      if (Status == EFI_NOT_READY && Places.Count != 0) break;
      if (EFI_ERROR(Status)) {
        Result = Status;
        Stop = true;
        break;
      }
      if (Last) {
        LastIndex = Next;
        AllFilled = true;
      }
      Command.AdminQueue = 0;
      Command.QueueId = Controller->IoQueueId;
      Places.Cid[Place] = PlaceAtTail(Queue, &Command, Tail, NextTail);
      Places.Index[Place] = Next;
      Places.Taken |= 1u << Place;
      ++Places.Count;
      ++Next;
      Filled = true;
    }
    if (Filled) NvmeWriteRegister(Controller, Queue.SqTailDoorbell, Queue.SqTail());
    if (Places.Count == 0) break;

    CompletionWords Copy;
    UINT32 Place = 0;
    Status = WaitForAny(Controller, Queue, Controller->IoQueueId, TimeoutMs, Places, &Copy, &Place);
    // The reset cancels every command still in flight; their identifiers
    // stay used up.
    if (EFI_ERROR(Status)) return AfterWait(Controller, Status);
    Places.Taken &= ~(1u << Place);
    --Places.Count;
    Done(Context, Places.Index[Place], NvmeStatusIsError(Copy.Status()) ? TRUE : FALSE);
    if (NvmeStatusIsError(Copy.Status())) {
      // The first error is the run's; the commands in flight are collected,
      // and nothing more is sent.
      if (!EFI_ERROR(Result)) {
        Result = EFI_DEVICE_ERROR;
        CopyCompletion(Completion, Copy);
      }
      Stop = true;
    } else if (!EFI_ERROR(Result) && AllFilled && Places.Index[Place] == LastIndex) {
      CopyCompletion(Completion, Copy);
    }
  }
  return Result;
}
