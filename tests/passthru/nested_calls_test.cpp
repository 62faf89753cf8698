// A PassThru call that comes in from a higher TPL while a request of the
// same controller is in progress (a Block I/O read or another PassThru
// call, caught with its command in the controller) is refused with
// EFI_NOT_READY: nothing sent, the caller's buffer untouched. Likewise a
// Block I/O read that interrupts a PassThru call. The interrupted request
// still ends right. For the linked driver and the image.
#include <functional>

#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

enum class Call { kBlockIoRead, kPassThruIdentify, kPassThruRead };

const char *CallName(Call call) {
  switch (call) {
    case Call::kBlockIoRead: return "BlockIoRead";
    case Call::kPassThruIdentify: return "PassThruIdentify";
    default: return "PassThruRead";
  }
}

struct NestCase {
  std::string name;
  Call outer;
  Call inner;
};

std::vector<NestCase> Cases() {
  std::vector<NestCase> out;
  for (Call outer : {Call::kBlockIoRead, Call::kPassThruIdentify, Call::kPassThruRead}) {
    for (Call inner : {Call::kBlockIoRead, Call::kPassThruIdentify, Call::kPassThruRead}) {
      if (outer == Call::kBlockIoRead && inner == Call::kBlockIoRead) continue;  // the block tests' own
      out.push_back({std::string(CallName(outer)) + "Interrupted" + CallName(inner), outer, inner});
    }
  }
  return out;
}

struct Inner {
  std::function<EFI_STATUS()> call;
  bool ran = false;
  EFI_STATUS status = EFI_SUCCESS;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<Inner *>(context);
    self->ran = true;
    self->status = self->call();
  }
};

using NestedCalls = PassThruCaseTest<NestCase>;

TEST_P(NestedCalls, AnInterruptingCallIsRefusedAndTheOuterOneEndsRight) {
  const NestCase &c = param();
  Boot(OneNamespaceController());
  if (HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = &rig().Namespaces(function()->handle())[0]->BlockIo;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  const std::vector<uint8_t> disk = Pattern(8 * 512, 5);
  HostBuffer seed(8 * 512);
  seed.Fill(disk);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 0, 8 * 512, seed.data()), EFI_SUCCESS);

  // Each call with its own buffer; PassThru with its own packet.
  auto run = [&](Call call, HostBuffer &buffer) -> EFI_STATUS {
    if (call == Call::kBlockIoRead) return bio->ReadBlocks(bio, 0, 0, 8 * 512, buffer.data());
    EFI_NVM_EXPRESS_COMMAND cmd{};
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.TransferBuffer = buffer.data();
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &completion;
    if (call == Call::kPassThruIdentify) {
      cmd.Cdw0.Opcode = NVME_ADMIN_IDENTIFY;
      cmd.Flags = CDW10_VALID;
      cmd.Cdw10 = NVME_CNS_CONTROLLER;
      packet.TransferLength = 4096;
      packet.QueueType = kAdmin;
    } else {
      cmd.Cdw0.Opcode = NVME_IO_READ;
      cmd.Flags = 0xFC;
      cmd.Nsid = 1;
      packet.TransferLength = 8 * 512;
      packet.QueueType = kIo;
    }
    return pt->PassThru(pt, 0, &packet, nullptr);
  };

  HostBuffer inner_buffer(8 * 512, 0, 0x5A);
  Inner inner;
  inner.call = [&] { return run(c.inner, inner_buffer); };
  EFI_BOOT_SERVICES *bs = rig().env.BootServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Inner::Notify, &inner, &event), EFI_SUCCESS);
  size_t traced_at_signal = 0;
  size_t traced_after_inner = 0;
  model()->trace().SetCallback([&](sim::nvme::TraceEvent e, const TraceEntry &) {
    if (e != sim::nvme::TraceEvent::kSubmitted || inner.ran) return;
    traced_at_signal = model()->trace().entries().size();
    EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
    traced_after_inner = model()->trace().entries().size();
  });

  HostBuffer outer_buffer(8 * 512);
  const EFI_STATUS outer = run(c.outer, outer_buffer);
  model()->trace().SetCallback(nullptr);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);

  ASSERT_TRUE(inner.ran);
  EXPECT_EQ(inner.status, EFI_NOT_READY);
  EXPECT_EQ(traced_after_inner, traced_at_signal) << "the refused call sent a command";
  EXPECT_EQ(inner_buffer.bytes(), std::vector<uint8_t>(8 * 512, 0x5A));
  EXPECT_EQ(outer, EFI_SUCCESS);
  if (c.outer != Call::kPassThruIdentify) {
    EXPECT_EQ(outer_buffer.bytes(), disk);
  }
  // Afterwards the inner call goes through.
  EXPECT_EQ(run(c.inner, inner_buffer), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, NestedCalls, spinetest::BothDriversWith(Cases()), nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
