// The one report the driver makes: a progress code per Start through the
// status code runtime protocol, located on first use.
#include "driver/driver.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"

EFI_STATUS NvmeReportProgressCode(VOID) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL *StatusCode =
      NvmeLocateCached(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &gStatusCodeProtocol);
  if (StatusCode == nullptr) return EFI_UNSUPPORTED;
  return StatusCode->ReportStatusCode(EFI_PROGRESS_CODE, NVME_START_PROGRESS_CODE, 0, &NVME_DRIVER_CALLER_ID_GUID,
                                      nullptr);
}
