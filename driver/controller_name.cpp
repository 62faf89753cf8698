// The name of a controller's namespaces: the model number from Identify
// Controller, kept in the controller record's name table for "en-US".
#include "driver/driver.h"
#include "nvme/identify.h"
#include "nvmebus/controller_name_table.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

constexpr CHAR8 kLanguage[] = "en-US";

}  // namespace

EFI_STATUS NvmeBuildControllerName(NVME_CONTROLLER_INFO *Controller) {
  if (Controller->IdentifyController == nullptr) return EFI_NOT_READY;

  // 40 model-number bytes widened to 16 bits; character 40 stays 0.
  CHAR16 Name[NVME_CONTROLLER_NAME_CHARS];
  NvmeZeroMem(Name, sizeof(Name));
  const UINT8 *ModelNumber = Controller->IdentifyController + NVME_IDCTRL_MN;
  for (UINTN Index = 0; Index < NVME_IDCTRL_MN_LENGTH; ++Index) Name[Index] = ModelNumber[Index];
  // The controller pads with spaces. Character 0 is never removed, so a
  // model number of spaces only becomes a single space.
  for (UINTN Index = NVME_IDCTRL_MN_LENGTH - 1; Index > 0 && Name[Index] == u' '; --Index) Name[Index] = 0;

  VOID *Table = nullptr;
  VOID *Language = nullptr;
  VOID *String = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_CONTROLLER_NAME_TABLE), &Table);
  if (EFI_ERROR(Status)) return Status;
  NvmeZeroMem(Table, sizeof(NVME_CONTROLLER_NAME_TABLE));
  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(kLanguage), &Language);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(Table);
    return Status;
  }
  Status = gBS->AllocatePool(EfiBootServicesData, NVME_CONTROLLER_NAME_BYTES, &String);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(Language);
    gBS->FreePool(Table);
    return Status;
  }
  NvmeCopyMem(Language, kLanguage, sizeof(kLanguage));
  NvmeCopyMem(String, Name, NVME_CONTROLLER_NAME_BYTES);

  auto *Names = static_cast<NVME_CONTROLLER_NAME_TABLE *>(Table);
  Names->Entries[0].Language = static_cast<CHAR8 *>(Language);
  Names->Entries[0].UnicodeString = static_cast<CHAR16 *>(String);
  Names->Entries[1].Language = nullptr;
  Names->Entries[1].UnicodeString = nullptr;
  Controller->ControllerNameTable = Names;
  return EFI_SUCCESS;
}
