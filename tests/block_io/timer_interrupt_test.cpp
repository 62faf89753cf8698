// Timer notifications interrupt the driver wherever a board's timer
// interrupt would: here inside the wait for a read's completion, which
// spins on the time-stamp counter and the pause hint and calls no service.
// A TPL_NOTIFY timer runs there, with the command in flight, and its own
// read is refused with EFI_NOT_READY (nothing sent); a TPL_CALLBACK timer
// never runs while the driver's member holds TPL_CALLBACK, only once it
// returns. The linked driver only: the image's counter reads and pauses are
// the processor's own instructions, which take no virtual interrupt.
#include "disk_fixture.h"

namespace blockio {
namespace {

struct TimerProbe {
  EFI_BLOCK_IO_PROTOCOL *bio = nullptr;
  const NVME_CONTROLLER_INFO *controller = nullptr;
  sim::nvme::Controller *model = nullptr;
  bool armed = false;
  int in_flight = 0;      // runs that found a command of the controller in flight
  int idle = 0;           // runs that found none
  int read_refused = 0;   // own reads refused with EFI_NOT_READY
  int other_status = 0;   // own reads with any other status
  size_t commands_sent = 0;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<TimerProbe *>(context);
    if (!self->armed) return;
    ++(self->controller->CommandInFlight != 0 ? self->in_flight : self->idle);
    if (self->bio == nullptr) return;
    const size_t before = self->model->trace().entries().size();
    HostBuffer buffer(512);
    const EFI_STATUS status = self->bio->ReadBlocks(self->bio, self->bio->Media->MediaId, 3, 512, buffer.data());
    ++(status == EFI_NOT_READY ? self->read_refused : self->other_status);
    self->commands_sent += self->model->trace().entries().size() - before;
  }
};

class TimerInterrupt : public BlockIoTest {};

TEST_F(TimerInterrupt, RunsNotificationsInsideACommandWaitAsTheTplAllows) {
  ControllerConfig config = OneNamespace(FormattedNamespace(1, 0));
  config.io_latency_us = 400;
  Boot(config);
  if (HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  EFI_BOOT_SERVICES *bs = env().BootServices();

  TimerProbe notify_level{bio, controller(), model()};
  TimerProbe callback_level{nullptr, controller(), model()};
  EFI_EVENT notify_timer = nullptr;
  EFI_EVENT callback_timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TimerProbe::Notify, &notify_level,
                            &notify_timer),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerProbe::Notify, &callback_level,
                            &callback_timer),
            EFI_SUCCESS);
  // Every 100 us, in 100 ns units.
  ASSERT_EQ(bs->SetTimer(notify_timer, TimerPeriodic, 1000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(callback_timer, TimerPeriodic, 1000), EFI_SUCCESS);

  Store(0, Pattern(8 * 512, 5));
  model()->trace().Clear();
  notify_level.armed = callback_level.armed = true;
  HostBuffer buffer(8 * 512);
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, buffer.size(), buffer.data()), EFI_SUCCESS);
  notify_level.armed = callback_level.armed = false;
  EXPECT_EQ(buffer.bytes(), Pattern(8 * 512, 5));

  // The 400 us wait saw the TPL_NOTIFY timer several times, each with the
  // read in flight; each of its reads was refused and sent nothing.
  EXPECT_GE(notify_level.in_flight, 3);
  EXPECT_EQ(notify_level.idle, 0);
  EXPECT_EQ(notify_level.read_refused, notify_level.in_flight);
  EXPECT_EQ(notify_level.other_status, 0);
  EXPECT_EQ(notify_level.commands_sent, 0u);
  EXPECT_EQ(IoCommandCount(), 1u);
  // The TPL_CALLBACK timer waited for the member to return.
  EXPECT_EQ(callback_level.in_flight, 0);
  EXPECT_EQ(callback_level.idle, 1);

  EXPECT_EQ(bs->CloseEvent(notify_timer), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(callback_timer), EFI_SUCCESS);
}

}  // namespace
}  // namespace blockio
