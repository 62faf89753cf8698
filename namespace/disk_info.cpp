// The Disk Info members installed on each namespace child. The interface
// type is NVM Express; Identify hands out the namespace's Identify Namespace
// data. There is no inquiry or sense data and no IDE channel.
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/memory.h"

EFI_STATUS EFIAPI NvmeDiskInfoInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize) {
  (void)This;
  (void)InquiryData;
  (void)InquiryDataSize;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NvmeDiskInfoSenseData(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData, UINT32 *SenseDataSize,
                                        UINT8 *SenseDataNumber) {
  (void)This;
  (void)SenseData;
  (void)SenseDataSize;
  (void)SenseDataNumber;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NvmeDiskInfoIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize) {
  const NVME_NAMESPACE_INFO *Namespace = NVME_RECORD_FROM(This, NVME_NAMESPACE_INFO, DiskInfo);
  // A missing size, or a missing buffer that is said to be large enough,
  // is refused before anything is written.
  if (IdentifyDataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (IdentifyData == nullptr && *IdentifyDataSize >= NVME_IDENTIFY_DATA_SIZE) return EFI_INVALID_PARAMETER;
  const bool Fits = *IdentifyDataSize >= NVME_IDENTIFY_DATA_SIZE;
  *IdentifyDataSize = NVME_IDENTIFY_DATA_SIZE;
  if (!Fits) return EFI_BUFFER_TOO_SMALL;
  NvmeCopyMem(IdentifyData, Namespace->IdentifyNamespace, NVME_IDENTIFY_DATA_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeDiskInfoWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice) {
  (void)This;
  (void)IdeChannel;
  (void)IdeDevice;
  return EFI_UNSUPPORTED;
}
