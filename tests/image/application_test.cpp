// An EFI application image (images/leaving_application.cpp) started by the
// firmware environment: placed in EfiLoaderCode with a Loaded Image naming
// its boot device and file, a console, and each way out of StartImage:
// return, Exit with status and exit data from deep inside, ResetSystem.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "efi/protocol/device_path.h"
#include "host/environment.h"
#include "tests/image/application_record.h"
#include "tests/support/device_path_bytes.h"

namespace {

std::vector<uint8_t> ImageBytes() {
  std::ifstream in(std::string(NVME_TEST_IMAGE_DIR) + "/leaving_application.efi", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// PciRoot(0)/Pci(3,0): the boot device.
const uint8_t kDevice[] = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                           HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 3,
                           END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
// The boot file's node (\A.EFI) and the end node.
const uint8_t kFile[] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 18, 0, '\\', 0, 'A', 0, '.', 0, 'E', 0, 'F', 0, 'I', 0,
                         0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

EFI_STATUS EFIAPI ParentEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

class Application : public ::testing::Test {
 protected:
  host::FirmwareEnvironment env;
  EFI_HANDLE parent = nullptr, device = nullptr, image = nullptr;
  ApplicationRecord record{};
  std::vector<uint8_t> bytes = ImageBytes();

  void SetUp() override {
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(env.StartLinkedDriver(ParentEntry, &parent), EFI_SUCCESS);
    ASSERT_EQ(env.handles().InstallProtocolInterface(&device, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     const_cast<uint8_t *>(kDevice)),
              EFI_SUCCESS);
  }
  // Loads the image from the device's file and hands it the record.
  void Load(ApplicationAction action) {
    std::vector<uint8_t> path(kDevice, kDevice + sizeof kDevice - 4);
    path.insert(path.end(), kFile, kFile + sizeof kFile);
    ASSERT_EQ(env.BootServices()->LoadImage(FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                            bytes.data(), bytes.size(), &image),
              EFI_SUCCESS)
        << env.last_load_error();
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    ASSERT_EQ(env.BootServices()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 reinterpret_cast<void **>(&loaded)),
              EFI_SUCCESS);
    record.Action = action;
    loaded->LoadOptions = &record;
    loaded->LoadOptionsSize = sizeof record;
  }
};

TEST_F(Application, RunsFromLoaderCodeWithItsDeviceFileAndConsole) {
  Load(kReturnWarning);
  UINTN size = 1;
  CHAR16 *data = reinterpret_cast<CHAR16 *>(1);
  EXPECT_EQ(env.BootServices()->StartImage(image, &size, &data), EFI_WARN_STALE_DATA);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(record.DeviceHandle, device);
  EXPECT_EQ(nvmetest::PathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(record.FilePath)),
            std::vector<uint8_t>(kFile, kFile + sizeof kFile));
  EXPECT_EQ(record.ImageCodeType, static_cast<UINT32>(EfiLoaderCode));
  EXPECT_EQ(record.ImageDataType, static_cast<UINT32>(EfiLoaderData));
  const host::Allocation *pages = env.memory().FindAllocation(record.ImageBase);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->type, EfiLoaderCode);
  EXPECT_NE(env.memory().FindAllocation(reinterpret_cast<const void *>(record.EntryAddress)), nullptr)
      << "its code runs from the firmware's memory";
  EXPECT_TRUE(record.HasConsole);
  EXPECT_TRUE(record.HasLoadedImageDevicePath);
  EXPECT_NE(env.console().transcript().find("hello from the application\n"), std::string::npos);
  EXPECT_EQ(env.last_application_end().kind, host::ApplicationEndKind::kReturned);
  // An application is unloaded when it ends.
  void *gone = nullptr;
  EXPECT_NE(env.BootServices()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &gone), EFI_SUCCESS);
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

TEST_F(Application, ExitLeavesFromDeepInsideWithStatusAndData) {
  Load(kExitWithData);
  UINTN size = 0;
  CHAR16 *data = nullptr;
  EXPECT_EQ(env.BootServices()->StartImage(image, &size, &data), EFI_ABORTED);
  EXPECT_EQ(record.ReachedAfterLeaving, 0u);
  ASSERT_EQ(size, 8u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::u16string(data), u"bye");
  EXPECT_EQ(env.last_application_end().kind, host::ApplicationEndKind::kExit);
  EXPECT_EQ(env.last_application_end().exit_data, u"bye");
  // The exit data is the caller's now.
  EXPECT_EQ(env.BootServices()->FreePool(data), EFI_SUCCESS);
  // Exit is for a running image only.
  EXPECT_EQ(env.BootServices()->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

TEST_F(Application, ResetSystemEndsTheRunWithTheResetType) {
  int group_signals = 0;
  env.SetResetHandler([&](EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) { ++group_signals; });
  Load(kResetWarm);
  EXPECT_EQ(env.BootServices()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(record.ReachedAfterLeaving, 0u) << "ResetSystem returned to the application";
  ASSERT_EQ(env.resets().size(), 1u);
  EXPECT_EQ(env.resets()[0].type, EfiResetWarm);
  EXPECT_EQ(env.last_application_end().kind, host::ApplicationEndKind::kReset);
  EXPECT_EQ(env.last_application_end().reset_type, EfiResetWarm);
  // The platform carries out the reset itself, after StartImage.
  EXPECT_EQ(group_signals, 0);
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

}  // namespace
