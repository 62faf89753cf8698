// A controller release that the firmware refuses part-way: the Stop that
// failed says so, and a later Stop finishes the release.
#include <gtest/gtest.h>

#include "efi/efi.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/case_name.h"

namespace spinetest {
namespace {

// The driver's close of one of Start's opens of the controller (agent and
// controller both given, the controller handle itself), refused once.
struct RefusedClose {
  EFI_CLOSE_PROTOCOL original = nullptr;
  EFI_HANDLE controller = nullptr;
  const EFI_GUID *protocol = nullptr;
  int refusals = 0;
};
RefusedClose g_refused;

EFI_STATUS EFIAPI RefusingCloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                        EFI_HANDLE controller) noexcept {
  if (g_refused.refusals > 0 && handle == g_refused.controller && controller == g_refused.controller &&
      *protocol == *g_refused.protocol) {
    --g_refused.refusals;
    return EFI_DEVICE_ERROR;
  }
  return g_refused.original(handle, protocol, agent, controller);
}

struct RetryCase {
  const char *name;
  const EFI_GUID *protocol;
};

const RetryCase kRetryCases[] = {
    {"PciIoCloseRefused", &EFI_PCI_IO_PROTOCOL_GUID},
    {"DevicePathCloseRefused", &EFI_DEVICE_PATH_PROTOCOL_GUID},
};

using ReleaseRetryTest = SpineCaseTest<RetryCase>;

TEST_P(ReleaseRetryTest, RefusedCloseFailsTheStopAndALaterStopFinishes) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_NE(rig().Record(fn->handle()), nullptr);

  {
    MemberPatch<EFI_CLOSE_PROTOCOL> close(&rig().env.BootServices()->CloseProtocol, RefusingCloseProtocol);
    g_refused = RefusedClose{close.original(), fn->handle(), param().protocol, 1};
    EXPECT_TRUE(EFI_ERROR(rig().Disconnect(fn->handle()))) << "a release that did not finish reported success";
    EXPECT_EQ(g_refused.refusals, 0) << "the close was never asked for";
  }
  // The record is still published, so the controller can still be stopped.
  ASSERT_NE(rig().Record(fn->handle()), nullptr);

  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);
  EXPECT_EQ(fn->function().live_mappings(), 0u);
  // And it can be started again and used.
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 2u);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseRetryTest, BothDriversWith(kRetryCases), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
