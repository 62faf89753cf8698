// The one report the driver makes: a progress code per Start through the
// status code runtime protocol, located on first use.
#include "driver/driver.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"

EFI_STATUS NvmeReportProgressCode(VOID) {
  if (gStatusCodeProtocol == nullptr) {
    if (gBS == nullptr || gBS->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &Interface))) {
      Interface = nullptr;
    }
    gStatusCodeProtocol = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL *>(Interface);
    if (gStatusCodeProtocol == nullptr) return EFI_UNSUPPORTED;
  }
  return gStatusCodeProtocol->ReportStatusCode(EFI_PROGRESS_CODE, NVME_START_PROGRESS_CODE, 0,
                                               &NVME_DRIVER_CALLER_ID_GUID, nullptr);
}
