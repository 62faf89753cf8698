// The members of the component name protocol: one driver name, one name
// for every controller, and the controller's model number for each of its
// namespace children. Only "en-US" is offered. The strings belong to the
// driver.
#include "driver/driver.h"
#include "nvmebus/controller_name_table.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/namespace_list.h"

namespace {

constinit CHAR16 kDriverName[] = u"Orlo NVMe BUS Driver";
constinit CHAR16 kControllerName[] = u"NVMe Mass Storage Controller";

// Exactly "en-US", compared up to and including its NUL: a prefix, another
// case or a list that contains it does not match.
BOOLEAN IsSupportedLanguage(const CHAR8 *Language) {
  const CHAR8 *Supported = NVME_SUPPORTED_LANGUAGES;
  for (UINTN Index = 0;; ++Index) {
    if (Language[Index] != Supported[Index]) return FALSE;
    if (Supported[Index] == '\0') return TRUE;
  }
}

}  // namespace

EFI_STATUS EFIAPI NvmeGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                    CHAR16 **DriverName) {
  (void)This;
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsSupportedLanguage(Language)) return EFI_UNSUPPORTED;
  *DriverName = kDriverName;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                        CHAR16 **ControllerName) {
  (void)This;
  // Whether the driver manages the controller comes before the argument
  // checks: a null handle is a controller the driver does not manage.
  VOID *Found = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &Found,
                        gNvmeDriverBinding.DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (Status != EFI_SUCCESS && Status != EFI_ALREADY_STARTED) return EFI_UNSUPPORTED;
  if (Language == nullptr || ControllerName == nullptr || ControllerHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsSupportedLanguage(Language)) return EFI_UNSUPPORTED;
  if (ChildHandle == nullptr) {
    *ControllerName = kControllerName;
    return EFI_SUCCESS;
  }
  const auto *Record = static_cast<const NVME_CONTROLLER_INFO *>(Found);
  if (Record == nullptr) return EFI_UNSUPPORTED;
  for (const NVME_NAMESPACE_INFO *Namespace : NvmeNamespaces(Record)) {
    if (Namespace->ChildHandle != ChildHandle) continue;
    // A controller whose name could not be built has no name for its
    // children either.
    const NVME_CONTROLLER_NAME_TABLE *Names = Record->ControllerNameTable;
    if (Names == nullptr || Names->Entries[0].UnicodeString == nullptr) return EFI_UNSUPPORTED;
    *ControllerName = Names->Entries[0].UnicodeString;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
