// A controller release that the firmware refuses part-way: the Stop that
// failed says so, and a later Stop finishes the release.
#include <gtest/gtest.h>

#include "efi/efi.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/refused_close.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/case_name.h"

namespace spinetest {
namespace {

using ReleaseRetryTest = SpineCaseTest<RefusedCloseCase>;

TEST_P(ReleaseRetryTest, RefusedCloseFailsTheStopAndALaterStopFinishes) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_NE(rig().Record(fn->handle()), nullptr);

  {
    RefusedControllerClose refused(rig().env.BootServices(), fn->handle(), param().protocol, 1);
    EXPECT_TRUE(EFI_ERROR(rig().Disconnect(fn->handle()))) << "a release that did not finish reported success";
    EXPECT_EQ(refused.refusals_left(), 0) << "the close was never asked for";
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

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseRetryTest, BothDriversWith(kRefusedCloseCases), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
