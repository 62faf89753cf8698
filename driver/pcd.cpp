// The platform configuration database: the PCD protocol, located on first
// use, and the one setting the driver reads.
#include "driver/driver.h"
#include "nvmebus/globals.h"
#include "nvmebus/protocol_lookup.h"

PCD_PROTOCOL *NvmeGetPcdProtocol(VOID) { return NvmeLocateCached(&PCD_PROTOCOL_GUID, &gPcdProtocol); }

BOOLEAN NvmePlatformTakesTcgActions(VOID) {
  PCD_PROTOCOL *Pcd = NvmeGetPcdProtocol();
  // Without a PCD protocol the platform has no say: the driver carries out
  // its own ready-to-boot TCG actions, since leaving a drive's Block SID
  // and freeze lock undone is the less safe of the two outcomes.
  if (Pcd == nullptr || Pcd->GetBool == nullptr) return FALSE;
  return Pcd->GetBool(NVME_PCD_TOKEN_PLATFORM_TCG_ACTIONS) ? TRUE : FALSE;
}
