// The command-execution member as another platform driver uses it: an
// Asynchronous Event Request's completion does not block later admin
// commands, I/O opcode 0Ch (Verify) is waited for, and a QueueId that does
// not name the queue AdminQueue selects is refused with no doorbell rung,
// and a command that completes only as the recovery disables the controller
// is not taken for the recovery's own. For the linked driver and the image.
#include "disk_fixture.h"
#include "tests/support/case_name.h"
#include "nvme/queue_entries.h"
#include "nvmebus/command_request.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/queue_state.h"

namespace blockio {
namespace {

using spinetest::DriverKind;

// Counts register writes through the controller's PCI I/O.
class WriteCounter {
 public:
  explicit WriteCounter(EFI_PCI_IO_PROTOCOL *io) : io_(io), next_(io->Mem.Write) {
    active_ = this;
    io->Mem.Write = Write;
  }
  ~WriteCounter() {
    io_->Mem.Write = next_;
    active_ = nullptr;
  }
  int writes() const { return writes_; }

 private:
  static EFI_STATUS EFIAPI Write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset,
                                 UINTN Count, VOID *Buffer) {
    ++active_->writes_;
    return active_->next_(This, Width, Bar, Offset, Count, Buffer);
  }
  static inline WriteCounter *active_ = nullptr;
  EFI_PCI_IO_PROTOCOL *io_;
  EFI_PCI_IO_PROTOCOL_IO_MEM next_;
  int writes_ = 0;
};

class ExecuteCommandMember : public BlockIoTest, public ::testing::WithParamInterface<DriverKind> {
 protected:
  void Boot() {
    BlockIoTest::Boot(OneNamespace(FormattedNamespace(1, 0)), false, GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    execute_ = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(host::FirmwareEnvironment::Current()->handles().Interface(
        controller()->ControllerHandle, NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
    ASSERT_NE(execute_, nullptr);
    resets_ = model()->controller_resets();
  }

  EFI_STATUS Execute(NVME_COMMAND_REQUEST &request, NVME_CQ_ENTRY *completion) {
    return execute_->ExecuteCommand(controller(), &request, completion);
  }
  static NVME_COMMAND_REQUEST Admin(uint8_t opcode, uint32_t cdw10 = 0) {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = opcode;
    r.Cdw10 = cdw10;
    r.AdminQueue = 1;
    r.Timeout = 1000;
    return r;
  }
  // A read through Block I/O that must work at once, and the data it got.
  void ExpectReadWorks() {
    Store(40, Pattern(4 * 512, 9));
    EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
    ASSERT_NE(bio, nullptr);
    HostBuffer in(4 * 512);
    EXPECT_EQ(bio->ReadBlocks(bio, 0, 40, 4 * 512, in.data()), EFI_SUCCESS);
    EXPECT_EQ(in.bytes(), Pattern(4 * 512, 9));
  }

  NVME_EXECUTE_COMMAND_PROTOCOL *execute_ = nullptr;
  uint32_t resets_ = 0;
};

TEST_P(ExecuteCommandMember, EventCompletionDoesNotHoldUpTheNextAdminCommand) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  NVME_COMMAND_REQUEST event_request = Admin(NVME_ADMIN_ASYNC_EVENT_REQUEST);
  NVME_CQ_ENTRY completion{};
  ASSERT_EQ(Execute(event_request, &completion), EFI_SUCCESS);
  ASSERT_EQ(model()->held_async_event_requests(), 1u);
  model()->PostAsyncEvent(2, 1, 0x0C);

  const uint64_t start = model()->trace().entries().back().submitted_ns;
  NVME_COMMAND_REQUEST request = Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES);
  EXPECT_EQ(Execute(request, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion.Cid, request.Cid);
  EXPECT_EQ(model()->controller_resets(), resets_) << "no timeout, no reset";
  EXPECT_LT(model()->trace().entries().back().completed_ns - start, 1'000'000'000u);
  EXPECT_EQ(model()->held_async_event_requests(), 0u);
  ExpectReadWorks();
}

TEST_P(ExecuteCommandMember, VerifyOnTheIoQueueIsWaitedFor) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_IO_VERIFY;
  request.Nsid = 1;
  request.Cdw10 = 16;
  request.Cdw12 = 7;
  request.QueueId = controller()->IoQueueId;
  request.Timeout = 1000;
  NVME_CQ_ENTRY completion{};
  completion.Cid = 0xABCD;
  EXPECT_EQ(Execute(request, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion.Cid, request.Cid) << "its completion was waited for";
  ASSERT_EQ(IoCommands(NVME_IO_VERIFY).size(), 1u);
  EXPECT_TRUE(IoCommands(NVME_IO_VERIFY)[0].completed);
  ExpectReadWorks();
  EXPECT_EQ(model()->controller_resets(), resets_);
}

TEST_P(ExecuteCommandMember, QueueIdNotNamingItsQueueIsRefusedWithoutADoorbell) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char *name;
    bool admin;
    uint16_t queue_id;
  };
  for (const Case &k : {Case{"I/O request naming the admin queue", false, 0},
                        Case{"I/O request naming queue 2", false, 2},
                        Case{"admin request naming the I/O queue", true, 1}}) {
    SCOPED_TRACE(k.name);
    NVME_COMMAND_REQUEST request{};
    request.Opcode = k.admin ? NVME_ADMIN_GET_FEATURES : NVME_IO_FLUSH;
    request.Nsid = k.admin ? 0 : 1;
    request.Cdw10 = k.admin ? NVME_FID_NUMBER_OF_QUEUES : 0;
    request.AdminQueue = k.admin ? 1 : 0;
    request.QueueId = k.queue_id;
    request.Timeout = 1000;
    NVME_CQ_ENTRY completion{};
    const size_t traced = model()->trace().entries().size();
    {
      WriteCounter counter(controller()->PciIo);
      EXPECT_EQ(Execute(request, &completion), EFI_INVALID_PARAMETER);
      EXPECT_EQ(counter.writes(), 0) << "no doorbell";
    }
    EXPECT_EQ(model()->trace().entries().size(), traced);
    ExpectReadWorks();
  }
  EXPECT_EQ(model()->controller_resets(), resets_);
}

// The timed-out command's entry lands at slot 0 with the phase tag of the
// pass after the reset, and with the identifier the reset's first command
// reuses; the reset must wait for its own command's entry.
TEST_P(ExecuteCommandMember, LateCompletionIsNotTakenForTheRecoverysOwn) {
  Boot();
  if (IsSkipped() || HasFatalFailure()) return;
  NVME_CQ_ENTRY completion{};
  const NVME_QUEUE_STATE *queues = controller()->QueueState;
  for (int guard = 0; queues->AdminCqHead != 0 || (queues->AdminPhase & 1) != 0; ++guard) {
    ASSERT_LT(guard, 200);
    NVME_COMMAND_REQUEST request = Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES);
    ASSERT_EQ(Execute(request, &completion), EFI_SUCCESS);
  }
  model()->SetCommandLatencyUs(5, 0);
  model()->InjectFault(sim::nvme::Fault::OnOpcode(sim::nvme::FaultKind::kLateCompletion, sim::nvme::QueueKind::kAdmin,
                                                  NVME_ADMIN_GET_FEATURES));
  NVME_COMMAND_REQUEST late = Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES);
  EXPECT_EQ(Execute(late, &completion), EFI_TIMEOUT);
  EXPECT_EQ(model()->controller_resets(), resets_ + 1);
  EXPECT_EQ(controller()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_TRUE(model()->checker().violations().empty());
  ExpectReadWorks();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExecuteCommandMember, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace blockio
