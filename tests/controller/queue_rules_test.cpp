// Which queue a request goes to and whether it is waited for: QueueId must
// name the queue AdminQueue selects, and only the admin opcode 0Ch is an
// Asynchronous Event Request (I/O opcode 0Ch is Verify, waited for like any
// command).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"

namespace controllertest {
namespace {

// Both tests fill a command request by hand, pass it to NvmeExecuteCommand and compare the queue
// state, the command trace and the model's reset count with what they were before. An accepted
// command must advance the command identifier and completion head by one and hand its completion
// back. A refused one must leave the queue state, the submission pages and the registers as they
// were.
TEST(QueueRules, VerifyOnTheIoQueueIsWaitedFor) {
  struct Case {
    const char *name;
    bool unreadable;
    EFI_STATUS status;
  };
  // One controller serves both cases and the bad block stays marked, so the readable case has to
  // come first.
  ModelController c;
  c.BringUp();
  for (const Case &k : {Case{"readable blocks", false, EFI_SUCCESS},
                        Case{"an unreadable block", true, EFI_DEVICE_ERROR}}) {
    SCOPED_TRACE(k.name);
    if (k.unreadable) c.model().FindNamespace(1)->MarkUncorrectable(9, 1);
    NVME_QUEUE_STATE &q = c.queues();
    const uint16_t cid = q.IoCommandId;
    const uint16_t head = q.IoCqHead;
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_IO_VERIFY;
    request.Nsid = 1;
    request.Cdw10 = 8;  // LBAs 8 to 11
    // The block count is zero-based: 3 means four blocks, which takes in block 9.
    request.Cdw12 = 3;
    request.QueueId = c.record()->IoQueueId;
    request.Timeout = 1000;
    NVME_CQ_ENTRY completion{};
    // A sentinel that the completion's real identifier must replace.
    completion.Cid = 0xABCD;
    EXPECT_EQ(NvmeExecuteCommand(c.record(), &request, &completion), k.status);
    EXPECT_EQ(completion.Cid, cid) << "the completion was waited for and copied out";
    EXPECT_EQ(completion.Sqid, 1);
    EXPECT_EQ(NvmeStatusCodeType(completion.Status), k.unreadable ? NVME_SCT_MEDIA : NVME_SCT_GENERIC);
    // The cast keeps the expected value in 16 bits, so 0xFFFF is followed by 0.
    EXPECT_EQ(q.IoCommandId, static_cast<uint16_t>(cid + 1));
    EXPECT_EQ(q.IoCqHead, head + 1);
    EXPECT_EQ(c.trace().back().opcode_name, "verify");
    // The next I/O command finds its own completion at once.
    EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
    EXPECT_EQ(c.model().controller_resets(), 0u);
  }
  EXPECT_TRUE(c.Clean());
}

struct QueueIdCase {
  const char *name;
  bool admin;
  uint16_t queue_id;
  bool io_queue_created;
};

// Each case gets a fresh controller, with or without its I/O queue. Snapshots are taken after
// setup and compared after the refused call.
TEST(QueueRules, QueueIdThatDoesNotNameItsQueueIsRefusedWithNothingSent) {
  const QueueIdCase cases[] = {
      {"I/O request naming the admin queue", false, 0, true},
      {"I/O request naming a queue that does not exist", false, 2, true},
      {"I/O request before the I/O queue exists", false, 0, false},
      {"I/O request naming queue 1 before it exists", false, 1, false},
      {"admin request naming the I/O queue", true, 1, true},
      {"admin request naming queue FFFFh", true, 0xFFFF, true},
  };
  for (const QueueIdCase &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    if (k.io_queue_created) {
      c.BringUp();
    } else {
      c.CreateBufferSet();
      ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
    }
    NVME_CONTROLLER_INFO *r = c.record();
    const NVME_QUEUE_STATE saved = c.queues();
    std::vector<uint8_t> admin_sq(static_cast<uint8_t *>(r->AdminSqBuffer),
                                  static_cast<uint8_t *>(r->AdminSqBuffer) + 4096);
    std::vector<uint8_t> io_sq(static_cast<uint8_t *>(r->IoSqBuffer), static_cast<uint8_t *>(r->IoSqBuffer) + 4096);
    const size_t traced = c.trace().size();
    // Drops the accesses made during setup, so the log must stay empty through the refused call.
    c.ClearRegisterLog();

    NVME_COMMAND_REQUEST request{};
    request.Opcode = k.admin ? NVME_ADMIN_GET_FEATURES : NVME_IO_FLUSH;
    request.Nsid = k.admin ? 0 : 1;
    request.Cdw10 = k.admin ? NVME_FID_NUMBER_OF_QUEUES : 0;
    // A sentinel: the engine must refuse the request before it assigns an identifier.
    request.Cid = 0x4242;
    request.AdminQueue = k.admin ? 1 : 0;
    request.QueueId = k.queue_id;
    request.Timeout = 1000;
    NVME_CQ_ENTRY completion{};
    EXPECT_EQ(NvmeExecuteCommand(r, &request, &completion), EFI_INVALID_PARAMETER);
    EXPECT_EQ(request.Cid, 0x4242);
    EXPECT_TRUE(c.registers().empty()) << "no doorbell, no register at all";
    EXPECT_EQ(c.trace().size(), traced);
    EXPECT_EQ(std::memcmp(&saved, &c.queues(), sizeof(saved)), 0);
    EXPECT_EQ(std::memcmp(admin_sq.data(), r->AdminSqBuffer, admin_sq.size()), 0) << "no admin slot written";
    EXPECT_EQ(std::memcmp(io_sq.data(), r->IoSqBuffer, io_sq.size()), 0) << "no I/O slot written";
    // A bad QueueId is the caller's error, so it must not start a reset or change the controller's
    // state.
    EXPECT_EQ(r->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);

    // The queue named rightly takes the same command.
    request.QueueId = k.admin ? 0 : 1;
    // An I/O request has no right queue to name until queue 1 exists, so those cases skip the
    // retry.
    if (k.io_queue_created || k.admin) {
      EXPECT_EQ(NvmeExecuteCommand(r, &request, &completion), EFI_SUCCESS);
    }
    EXPECT_EQ(c.model().controller_resets(), 0u);
    EXPECT_TRUE(c.Clean());
  }
}

}  // namespace
}  // namespace controllertest
