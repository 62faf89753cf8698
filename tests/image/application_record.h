// The record a test shares with the application image
// (images/leaving_application.cpp) through the Loaded Image protocol's
// LoadOptions, as a boot manager passes a boot option's data: what the
// application is to do, and what it saw.
#pragma once

#include "efi/boot_services.h"
#include "efi/protocol/loaded_image.h"
#include "efi/system_table.h"

enum ApplicationAction : UINT32 {
  kReturnWarning = 1,   // report what it sees, return EFI_WARN_STALE_DATA
  kExitWithData = 2,    // Exit(EFI_ABORTED) with exit data "bye", from a nested call
  kResetWarm = 3,       // ResetSystem(EfiResetWarm); returning after it is a fault
};

struct ApplicationRecord {
  UINT32 Action;
  UINT32 ReachedAfterLeaving;  // set when Exit or ResetSystem returned to it
  // What the application saw (kReturnWarning).
  EFI_HANDLE DeviceHandle;
  const void *FilePath;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  const void *ImageBase;
  UINT64 EntryAddress;
  BOOLEAN HasConsole;
  BOOLEAN HasLoadedImageDevicePath;
};
