// One command at a time per controller: a command is run at TPL_CALLBACK,
// and a caller that comes in while another is being waited for (from a
// notification above TPL_CALLBACK) is refused with EFI_NOT_READY, nothing
// sent. The caller here is a hook on the controller's register reads,
// which runs at the first CSTS poll of the outer command's wait, or when a
// recovery reset disables the controller.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "controller_fixture.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/globals.h"

namespace controllertest {
namespace {

using sim::nvme::ControllerConfig;

// Runs `inner` once, inside the first access to one register after Arm: a
// read of CSTS (each poll of a wait), or a write of CC (a reset disabling
// the controller).
class RegisterHook {
 public:
  RegisterHook(ModelController &c, bool write, uint64_t offset) : io_(c.function().pci_io()), write_(write),
                                                                  offset_(offset) {
    active_ = this;
    next_read_ = io_->Mem.Read;
    next_write_ = io_->Mem.Write;
    io_->Mem.Read = Read;
    io_->Mem.Write = Write;
  }
  ~RegisterHook() {
    io_->Mem.Read = next_read_;
    io_->Mem.Write = next_write_;
    active_ = nullptr;
  }
  void Arm(std::function<void()> inner) { inner_ = std::move(inner); }
  bool ran() const { return ran_; }

 private:
  void Hit(bool write, uint64_t offset) {
    if (write != write_ || offset != offset_ || !inner_) return;
    std::function<void()> inner = std::move(inner_);
    inner_ = nullptr;
    ran_ = true;
    inner();
  }
  static EFI_STATUS EFIAPI Read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset,
                                UINTN Count, VOID *Buffer) {
    const EFI_STATUS status = active_->next_read_(This, Width, Bar, Offset, Count, Buffer);
    active_->Hit(false, Offset);
    return status;
  }
  static EFI_STATUS EFIAPI Write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset,
                                 UINTN Count, VOID *Buffer) {
    const EFI_STATUS status = active_->next_write_(This, Width, Bar, Offset, Count, Buffer);
    active_->Hit(true, Offset);
    return status;
  }

  static inline RegisterHook *active_ = nullptr;
  EFI_PCI_IO_PROTOCOL *io_;
  bool write_;
  uint64_t offset_;
  EFI_PCI_IO_PROTOCOL_IO_MEM next_read_;
  EFI_PCI_IO_PROTOCOL_IO_MEM next_write_;
  std::function<void()> inner_;
  bool ran_ = false;
};

NVME_COMMAND_REQUEST Request(bool admin, uint16_t io_queue) {
  NVME_COMMAND_REQUEST r{};
  r.Opcode = admin ? NVME_ADMIN_GET_FEATURES : NVME_IO_FLUSH;
  r.Nsid = admin ? 0 : 1;
  r.Cdw10 = admin ? NVME_FID_NUMBER_OF_QUEUES : 0;
  r.AdminQueue = admin ? 1 : 0;
  r.QueueId = admin ? 0 : io_queue;
  r.Timeout = 1000;
  return r;
}

TEST(NestedCommands, CommandWhileAnotherIsWaitedForIsRefusedWithNothingSent) {
  ControllerConfig config;
  config.admin_latency_us = 200;
  config.io_latency_us = 200;
  for (const bool outer_admin : {true, false}) {
    for (const bool inner_admin : {true, false}) {
      SCOPED_TRACE(testing::Message() << (outer_admin ? "admin" : "I/O") << " command, then an "
                                      << (inner_admin ? "admin" : "I/O") << " command inside its wait");
      ModelController c(config);
      c.BringUp();
      RegisterHook hook(c, false, NVME_REG_CSTS);
      EFI_STATUS inner_status = EFI_SUCCESS;
      EFI_TPL inner_tpl = 0;
      size_t traced_inside = 0;
      NVME_QUEUE_STATE during{};
      NVME_COMMAND_REQUEST inner = Request(inner_admin, 1);
      inner.Cid = 0x4242;
      hook.Arm([&] {
        inner_tpl = c.env.events().current_tpl();
        during = c.queues();
        traced_inside = c.trace().size();
        c.ClearRegisterLog();
        NVME_CQ_ENTRY completion{};
        inner_status = NvmeExecuteCommand(c.record(), &inner, &completion);
      });
      const size_t traced = c.trace().size();
      NVME_COMMAND_REQUEST outer = Request(outer_admin, 1);
      NVME_CQ_ENTRY completion{};
      const uint16_t cid = outer_admin ? c.queues().AdminCommandId : c.queues().IoCommandId;
      EXPECT_EQ(NvmeExecuteCommand(c.record(), &outer, &completion), EFI_SUCCESS);
      ASSERT_TRUE(hook.ran());
      EXPECT_EQ(inner_tpl, TPL_CALLBACK) << "the wait runs at TPL_CALLBACK";
      EXPECT_EQ(inner_status, EFI_NOT_READY);
      EXPECT_EQ(inner.Cid, 0x4242);
      EXPECT_EQ(traced_inside, traced + 1);
      EXPECT_EQ(c.trace().size(), traced + 1) << "only the outer command reached the controller";
      EXPECT_EQ(completion.Cid, cid);
      // Between the refusal and the end of the outer wait: the outer's
      // completion head doorbell and nothing else was written.
      for (const RegisterAccess &a : c.registers()) {
        if (a.write) {
          EXPECT_EQ(a.offset, outer_admin ? 0x1004u : 0x100Cu);
        }
      }
      EXPECT_EQ(during.AdminSqTail, c.queues().AdminSqTail);
      EXPECT_EQ(during.IoSqTail, c.queues().IoSqTail);
      EXPECT_EQ(c.record()->CommandInFlight, 0);
      EXPECT_EQ(c.record()->SharedRequestInUse, 0);
      EXPECT_EQ(c.env.events().current_tpl(), TPL_APPLICATION);
      // Both queues take commands again once the outer one is done.
      EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
      EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
      EXPECT_EQ(c.model().controller_resets(), 0u);
      EXPECT_TRUE(c.Clean());
    }
  }
}

// A recovery reset runs inside the command that failed; a caller that comes
// in while it runs (between its register steps) is refused too, while the
// reset's own commands go through.
TEST(NestedCommands, CommandWhileAResetRunsIsRefusedWithNothingSent) {
  ModelController c;
  c.BringUp();
  c.model().InjectFault(sim::nvme::Fault::DropOpcode(sim::nvme::QueueKind::kIo, NVME_IO_FLUSH));
  RegisterHook hook(c, true, NVME_REG_CC);
  std::vector<EFI_STATUS> inner_status;
  size_t traced_inside = 0;
  hook.Arm([&] {
    traced_inside = c.trace().size();
    for (const bool admin : {true, false}) {
      NVME_COMMAND_REQUEST inner = Request(admin, 1);
      NVME_CQ_ENTRY completion{};
      inner_status.push_back(NvmeExecuteCommand(c.record(), &inner, &completion));
    }
    EXPECT_EQ(c.trace().size(), traced_inside) << "nothing sent";
  });
  const size_t traced = c.trace().size();
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_TIMEOUT);
  ASSERT_TRUE(hook.ran());
  EXPECT_EQ(inner_status, (std::vector<EFI_STATUS>{EFI_NOT_READY, EFI_NOT_READY}));
  EXPECT_EQ(c.model().controller_resets(), 1u);
  EXPECT_EQ(c.record()->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
  EXPECT_EQ(c.record()->CommandInFlight, 0);
  // The flush, then the reset's own three commands.
  EXPECT_EQ(AdminOpcodes(c.trace(), traced),
            (std::vector<uint8_t>{NVME_ADMIN_SET_FEATURES, NVME_ADMIN_CREATE_IO_CQ, NVME_ADMIN_CREATE_IO_SQ}));
  EXPECT_EQ(c.trace().size(), traced + 4);
  EXPECT_EQ(c.Io(NVME_IO_FLUSH, 1), EFI_SUCCESS);
  EXPECT_TRUE(c.Clean());
}

// A caller above TPL_CALLBACK keeps its level (the engine never lowers
// it); one below is raised for the call and gets its level back.
TEST(NestedCommands, CommandRunsAtTplCallbackOrTheCallersHigherLevel) {
  struct Case {
    EFI_TPL caller;
    EFI_TPL during;
  };
  ControllerConfig config;
  config.admin_latency_us = 200;
  ModelController c(config);
  c.BringUp();
  for (const Case &k : {Case{TPL_APPLICATION, TPL_CALLBACK}, Case{TPL_CALLBACK, TPL_CALLBACK},
                        Case{TPL_NOTIFY, TPL_NOTIFY}}) {
    SCOPED_TRACE(k.caller);
    RegisterHook hook(c, false, NVME_REG_CSTS);
    EFI_TPL seen = 0;
    hook.Arm([&] { seen = c.env.events().current_tpl(); });
    const EFI_TPL old = gBS->RaiseTPL(k.caller);
    EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
    EXPECT_EQ(c.env.events().current_tpl(), k.caller);
    gBS->RestoreTPL(old);
    ASSERT_TRUE(hook.ran());
    EXPECT_EQ(seen, k.during);
  }
  EXPECT_TRUE(c.env.faults().empty()) << c.env.faults().ToString();
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
