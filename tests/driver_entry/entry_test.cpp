// The entry point of the statically linked driver keeps the system table
// and its two service tables in the driver globals.
#include <gtest/gtest.h>

#include "nvmebus/entry.h"
#include "nvmebus/globals.h"

namespace {

TEST(DriverEntry, StoresSystemTableAndItsServiceTables) {
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(gRT, nullptr);

  // Distinct addresses only; the entry point stores the tables and does not
  // call through them yet.
  alignas(8) unsigned char boot_services[64];
  alignas(8) unsigned char runtime_services[64];
  EFI_SYSTEM_TABLE st{};
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.BootServices = reinterpret_cast<EFI_BOOT_SERVICES *>(boot_services);
  st.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(runtime_services);
  int image_handle = 0;

  EXPECT_EQ(_ModuleEntryPoint(&image_handle, &st), EFI_SUCCESS);
  EXPECT_EQ(gST, &st);
  EXPECT_EQ(gBS, st.BootServices);
  EXPECT_EQ(gRT, st.RuntimeServices);

  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace
