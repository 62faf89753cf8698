// Requests that come in while another of the same controller runs: a
// notification signalled while the outer request's command is in flight
// (at its submission doorbell, the completion already posted) or between
// its pieces (at a data Map) calls ReadBlocks,
// FlushBlocks or the command-execution member. The protocol members run at
// TPL_CALLBACK, so a TPL_CALLBACK notification runs after the outer request
// has ended; one at TPL_NOTIFY comes in at once and is refused with
// EFI_NOT_READY, nothing sent, while the outer request still ends right.
// For the linked driver and the image.
#include <functional>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "nvme/queue_entries.h"
#include "nvmebus/command_request.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/service_patch.h"

namespace blockio {
namespace {

using spinetest::DriverKind;

enum class Call { kRead, kFlush, kExecute };
const char *CallName(Call call) {
  switch (call) {
    case Call::kRead: return "ReadBlocks";
    case Call::kFlush: return "FlushBlocks";
    default: return "ExecuteCommand";
  }
}

EFI_BOOT_SERVICES *Bs() { return host::FirmwareEnvironment::Current()->BootServices(); }
EFI_TPL CurrentTpl() { return host::FirmwareEnvironment::Current()->events().current_tpl(); }

// Runs `action` once, inside the first PCI I/O call of the chosen kind
// after Arm: a submission queue tail doorbell write (made once the
// command is in its slot; the model posts its completion during the
// write) or a Map.
class PciIoHook {
 public:
  enum Point { kDoorbell, kMap };
  explicit PciIoHook(EFI_PCI_IO_PROTOCOL *io) : io_(io) {
    active_ = this;
    next_write_ = io->Mem.Write;
    next_map_ = io->Map;
    io->Mem.Write = Write;
    io->Map = Map;
  }
  ~PciIoHook() {
    io_->Mem.Write = next_write_;
    io_->Map = next_map_;
    active_ = nullptr;
  }
  // At the `nth` such call from now.
  void Arm(Point point, std::function<void()> action, int nth = 1) {
    point_ = point;
    countdown_ = nth;
    action_ = std::move(action);
    heads_ = 0;
  }
  // Completion head doorbell writes since Arm: completions the driver took.
  int heads() const { return heads_; }

 private:
  void Hit(Point point) {
    if (!action_ || point != point_ || --countdown_ != 0) return;
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    action();
  }
  // Submission tail doorbells of the admin queue and I/O queue 1 (stride 4).
  static EFI_STATUS EFIAPI Write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset,
                                 UINTN Count, VOID *Buffer) {
    const EFI_STATUS status = active_->next_write_(This, Width, Bar, Offset, Count, Buffer);
    if (Offset == 0x1004 || Offset == 0x100C) ++active_->heads_;
    if (Offset == 0x1000 || Offset == 0x1008) active_->Hit(kDoorbell);
    return status;
  }
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                               UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
    const EFI_STATUS status = active_->next_map_(This, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
    if (Operation != EfiPciIoOperationBusMasterCommonBuffer) active_->Hit(kMap);
    return status;
  }

  static inline PciIoHook *active_ = nullptr;
  EFI_PCI_IO_PROTOCOL *io_;
  EFI_PCI_IO_PROTOCOL_IO_MEM next_write_;
  EFI_PCI_IO_PROTOCOL_MAP next_map_;
  Point point_ = kDoorbell;
  int countdown_ = 0;
  int heads_ = 0;
  std::function<void()> action_;
};

// A notification that makes one call and records what it saw.
struct InnerCall {
  std::function<EFI_STATUS()> call;
  bool ran = false;
  EFI_STATUS status = EFI_SUCCESS;
  size_t traced_before = 0;
  size_t traced_after = 0;
  bool outer_done = false;  // the driver had taken a completion since the hook was armed
  sim::nvme::Controller *model = nullptr;
  const PciIoHook *hook = nullptr;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<InnerCall *>(context);
    self->ran = true;
    const auto &entries = self->model->trace().entries();
    self->traced_before = entries.size();
    self->outer_done = self->hook != nullptr && self->hook->heads() != 0;
    self->status = self->call();
    self->traced_after = self->model->trace().entries().size();
  }
};

class NestedRequests : public BlockIoTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void Boot(uint8_t mdts = 5, uint8_t format = 0) {
    BlockIoTest::Boot(OneNamespace(FormattedNamespace(1, format), mdts), false, GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    bio_ = BlockIo();
    ASSERT_NE(bio_, nullptr);
    execute_ = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(host::FirmwareEnvironment::Current()->handles().Interface(
        controller()->ControllerHandle, NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
    ASSERT_NE(execute_, nullptr);
    Store(0, Pattern(64 * 512, 1));
    Store(100, Pattern(8 * 512, 2));
  }

  // One call of each kind, each with its own buffer and request. A read
  // checks what it got.
  EFI_STATUS Run(Call call, uint64_t lba, size_t blocks, uint32_t seed) {
    switch (call) {
      case Call::kRead: {
        HostBuffer buffer(blocks * 512);
        const EFI_STATUS status = bio_->ReadBlocks(bio_, 0, lba, blocks * 512, buffer.data());
        if (status == EFI_SUCCESS) {
          EXPECT_EQ(buffer.bytes(), Pattern(blocks * 512, seed)) << "ReadBlocks of LBA " << lba;
        }
        return status;
      }
      case Call::kFlush: return bio_->FlushBlocks(bio_);
      default: {
        NVME_COMMAND_REQUEST request{};
        request.Opcode = NVME_ADMIN_GET_FEATURES;
        request.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
        request.AdminQueue = 1;
        request.Timeout = 1000;
        NVME_CQ_ENTRY completion{};
        const EFI_STATUS status = execute_->ExecuteCommand(controller(), &request, &completion);
        if (status == EFI_SUCCESS) {
          EXPECT_EQ(completion.Cid, request.Cid);
        }
        return status;
      }
    }
  }

  EFI_EVENT NotifyEvent(EFI_TPL tpl, InnerCall *inner) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, InnerCall::Notify, inner, &event), EFI_SUCCESS);
    return event;
  }

  EFI_BLOCK_IO_PROTOCOL *bio_ = nullptr;
  NVME_EXECUTE_COMMAND_PROTOCOL *execute_ = nullptr;
};

TEST_P(NestedRequests, CallWhileACommandIsInFlightRunsAfterItOrIsRefused) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  for (const Call outer : {Call::kRead, Call::kFlush, Call::kExecute}) {
    for (const Call inner_call : {Call::kRead, Call::kFlush, Call::kExecute}) {
      for (const EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
        SCOPED_TRACE(testing::Message() << CallName(inner_call) << " at TPL " << tpl << " while the command of "
                                        << CallName(outer) << " is in flight");
        InnerCall inner;
        inner.model = model();
        inner.call = [&] { return Run(inner_call, 100, 8, 2); };
        EFI_EVENT event = NotifyEvent(tpl, &inner);
        const size_t traced = model()->trace().entries().size();
        {
          PciIoHook hook(controller()->PciIo);
          inner.hook = &hook;
          hook.Arm(PciIoHook::kDoorbell, [&] { EXPECT_EQ(Bs()->SignalEvent(event), EFI_SUCCESS); });
          EXPECT_EQ(Run(outer, 0, 16, 1), EFI_SUCCESS);
          inner.hook = nullptr;
        }
        ASSERT_TRUE(inner.ran);
        if (tpl == TPL_CALLBACK) {
          EXPECT_TRUE(inner.outer_done) << "the notification waited for the outer request to end";
          EXPECT_EQ(inner.traced_before, traced + 1);
          EXPECT_EQ(inner.status, EFI_SUCCESS);
          EXPECT_EQ(inner.traced_after, inner.traced_before + 1);
        } else {
          EXPECT_FALSE(inner.outer_done) << "the notification came in before the outer command was taken";
          EXPECT_EQ(inner.status, EFI_NOT_READY);
          EXPECT_EQ(inner.traced_after, inner.traced_before) << "nothing sent";
          EXPECT_EQ(model()->trace().entries().size(), traced + 1) << "only the outer command";
        }
        EXPECT_EQ(controller()->CommandInFlight, 0);
        EXPECT_EQ(controller()->SharedRequestInUse, 0);
        EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
        EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
      }
    }
  }
  EXPECT_EQ(model()->controller_resets(), 0u);
}

// Between two pieces of a read no command is in flight, but the request
// still owns the shared request and the namespace's metadata mapping: a
// block request from a TPL_NOTIFY notification is refused, while a
// command of its own through the command-execution member may run.
TEST_P(NestedRequests, BlockRequestBetweenThePiecesOfAnotherIsRefused) {
  Boot(/*mdts=*/1, /*format=*/1);  // 8 KiB pieces; 8 metadata bytes per block in a separate buffer
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    Call inner;
    EFI_STATUS status;
  };
  for (const Case &k : {Case{Call::kRead, EFI_NOT_READY}, Case{Call::kFlush, EFI_NOT_READY},
                        Case{Call::kExecute, EFI_SUCCESS}}) {
    SCOPED_TRACE(CallName(k.inner));
    InnerCall inner;
    inner.model = model();
    inner.call = [&] { return Run(k.inner, 100, 8, 2); };
    EFI_EVENT event = NotifyEvent(TPL_NOTIFY, &inner);
    const size_t traced = model()->trace().entries().size();
    {
      PciIoHook hook(controller()->PciIo);
      // The second data Map: the first piece is done, the second not sent.
      hook.Arm(PciIoHook::kMap, [&] { EXPECT_EQ(Bs()->SignalEvent(event), EFI_SUCCESS); }, 2);
      EXPECT_EQ(Run(Call::kRead, 0, 64, 1), EFI_SUCCESS);
    }
    ASSERT_TRUE(inner.ran);
    EXPECT_EQ(inner.traced_before, traced + 1) << "inside the read, after its first piece";
    EXPECT_EQ(inner.status, k.status);
    EXPECT_EQ(inner.traced_after, inner.traced_before + (k.status == EFI_SUCCESS ? 1 : 0));
    EXPECT_EQ(IoCommands(NVME_IO_READ).size(), 4u) << "the outer read in four pieces";
    EXPECT_EQ(controller()->SharedRequestInUse, 0);
    EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
    model()->trace().Clear();
  }
  EXPECT_EQ(model()->controller_resets(), 0u);
}

// A caller below TPL_CALLBACK is raised for the call and gets its level
// back; one above keeps its level, never lowered, and the call works.
TEST_P(NestedRequests, MembersRunAtTplCallbackOrTheCallersHigherLevel) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    EFI_TPL caller;
    EFI_TPL during;
  };
  for (const Call call : {Call::kRead, Call::kFlush, Call::kExecute}) {
    for (const Case &k : {Case{TPL_APPLICATION, TPL_CALLBACK}, Case{TPL_CALLBACK, TPL_CALLBACK},
                          Case{TPL_NOTIFY, TPL_NOTIFY}}) {
      SCOPED_TRACE(testing::Message() << CallName(call) << " called at TPL " << k.caller);
      EFI_TPL seen = 0;
      PciIoHook hook(controller()->PciIo);
      hook.Arm(PciIoHook::kDoorbell, [&] { seen = CurrentTpl(); });
      const EFI_TPL old = Bs()->RaiseTPL(k.caller);
      EXPECT_EQ(Run(call, 0, 16, 1), EFI_SUCCESS);
      EXPECT_EQ(CurrentTpl(), k.caller);
      Bs()->RestoreTPL(old);
      EXPECT_EQ(seen, k.during);
    }
  }
}

// Records the driver's RaiseTPL and RestoreTPL calls and checks that they
// come in matching pairs: each RestoreTPL is given the level its own
// RaiseTPL returned, the innermost raise first.
class TplPairRecorder {
 public:
  TplPairRecorder()
      : raise_(&Bs()->RaiseTPL, Raise), restore_(&Bs()->RestoreTPL, Restore) {
    active_ = this;
  }
  ~TplPairRecorder() { active_ = nullptr; }
  std::vector<std::string> mismatches;
  std::vector<EFI_TPL> open;  // levels returned by raises not yet restored
  int raises = 0;

 private:
  static EFI_TPL EFIAPI Raise(EFI_TPL level) {
    const EFI_TPL old = active_->raise_.original()(level);
    active_->open.push_back(old);
    ++active_->raises;
    return old;
  }
  static VOID EFIAPI Restore(EFI_TPL level) {
    TplPairRecorder *self = active_;
    if (self->open.empty()) {
      self->mismatches.push_back("RestoreTPL(" + std::to_string(level) + ") without a raise");
    } else if (self->open.back() != level) {
      self->mismatches.push_back("RestoreTPL(" + std::to_string(level) + ") where the raise returned " +
                                 std::to_string(self->open.back()));
    }
    if (!self->open.empty()) self->open.pop_back();
    self->restore_.original()(level);
  }

  static inline TplPairRecorder *active_ = nullptr;
  spinetest::MemberPatch<EFI_RAISE_TPL> raise_;
  spinetest::MemberPatch<EFI_RESTORE_TPL> restore_;
};

// Whatever level the caller runs at, the members raise and restore the
// TPL in matching pairs.
TEST_P(NestedRequests, MembersRaiseAndRestoreTheTplInMatchingPairs) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  for (const Call call : {Call::kRead, Call::kFlush, Call::kExecute}) {
    for (const EFI_TPL caller : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY}) {
      SCOPED_TRACE(testing::Message() << CallName(call) << " called at TPL " << caller);
      const EFI_TPL old = Bs()->RaiseTPL(caller);
      {
        TplPairRecorder recorder;
        EXPECT_EQ(Run(call, 0, 16, 1), EFI_SUCCESS);
        EXPECT_GT(recorder.raises, 0);
        EXPECT_TRUE(recorder.mismatches.empty()) << testing::PrintToString(recorder.mismatches);
        EXPECT_TRUE(recorder.open.empty()) << "raises left open: " << recorder.open.size();
      }
      EXPECT_EQ(CurrentTpl(), caller);
      Bs()->RestoreTPL(old);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, NestedRequests, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
