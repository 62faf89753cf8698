// The platform configuration database: the PCD protocol, located on first
// use, and the one setting the driver reads.
#include "driver/driver.h"
#include "nvmebus/globals.h"

PCD_PROTOCOL *NvmeGetPcdProtocol(VOID) {
  if (gPcdProtocol == nullptr) {
    // A failed lookup leaves the cache null (the firmware writes null on
    // failure; the cache is not trusted to survive one), so the next call
    // tries again.
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &Interface))) Interface = nullptr;
    gPcdProtocol = static_cast<PCD_PROTOCOL *>(Interface);
  }
  return gPcdProtocol;
}

BOOLEAN NvmePlatformTakesTcgActions(VOID) {
  PCD_PROTOCOL *Pcd = NvmeGetPcdProtocol();
  // Without a PCD protocol the platform has no say: the driver carries out
  // its own ready-to-boot TCG actions, since leaving a drive's Block SID
  // and freeze lock undone is the less safe of the two outcomes.
  if (Pcd == nullptr || Pcd->GetBool == nullptr) return FALSE;
  return Pcd->GetBool(NVME_PCD_TOKEN_PLATFORM_TCG_ACTIONS) ? TRUE : FALSE;
}
