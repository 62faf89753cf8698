// A small EFI application for the application tests. Its Loaded Image's
// LoadOptions hold an ApplicationRecord that says what to do: report what
// it sees and return, leave through Exit with exit data from a nested call,
// or reset the platform.
#include "efi/protocol/simple_text_io.h"
#include "efi/runtime_services.h"
#include "tests/image/application_record.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr CHAR16 kBye[] = u"bye";

// Leaves from two frames down: Exit returns to StartImage, not here.
__attribute__((noinline)) void LeaveFromDeepInside(EFI_HANDLE image, EFI_BOOT_SERVICES *bs, ApplicationRecord *r) {
  CHAR16 *data = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, sizeof kBye, reinterpret_cast<VOID **>(&data)))) return;
  for (UINTN i = 0; i < sizeof kBye / sizeof kBye[0]; ++i) data[i] = kBye[i];
  bs->Exit(image, EFI_ABORTED, sizeof kBye, data);
  r->ReachedAfterLeaving = 1;
}

__attribute__((noinline)) void Nested(EFI_HANDLE image, EFI_BOOT_SERVICES *bs, ApplicationRecord *r) {
  LeaveFromDeepInside(image, bs, r);
  r->ReachedAfterLeaving = 2;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&loaded))))
    return EFI_LOAD_ERROR;
  if (loaded->LoadOptionsSize < sizeof(ApplicationRecord)) return EFI_INVALID_PARAMETER;
  auto *r = static_cast<ApplicationRecord *>(loaded->LoadOptions);
  switch (r->Action) {
    case kReturnWarning: {
      r->DeviceHandle = loaded->DeviceHandle;
      r->FilePath = loaded->FilePath;
      r->ImageCodeType = loaded->ImageCodeType;
      r->ImageDataType = loaded->ImageDataType;
      r->ImageBase = loaded->ImageBase;
      r->EntryAddress = reinterpret_cast<UINT64>(&_ModuleEntryPoint);
      r->HasConsole = SystemTable->ConOut != nullptr && SystemTable->ConIn != nullptr &&
                      SystemTable->StdErr != nullptr && SystemTable->ConsoleOutHandle != nullptr;
      VOID *path = nullptr;
      r->HasLoadedImageDevicePath =
          !EFI_ERROR(bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &path));
      CHAR16 hello[] = u"hello from the application\r\n";
      SystemTable->ConOut->OutputString(SystemTable->ConOut, hello);
      return EFI_WARN_STALE_DATA;
    }
    case kExitWithData:
      Nested(ImageHandle, bs, r);
      return EFI_DEVICE_ERROR;
    case kResetWarm:
      SystemTable->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      r->ReachedAfterLeaving = 3;
      return EFI_DEVICE_ERROR;
    default: return EFI_UNSUPPORTED;
  }
}
