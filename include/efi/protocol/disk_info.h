// Disk information protocol: the interface type of a disk and the raw
// identification data its bus returns (for NVMe: Identify Namespace).
#pragma once

#include "efi/types.h"

// Declares the binary interface for asking a disk's driver for raw identification data. A caller
// finds the protocol instance by this GUID, compares its Interface value to learn which bus the
// disk is on, and then calls through the function pointers, passing the table itself as This.
inline constexpr EFI_GUID EFI_DISK_INFO_PROTOCOL_GUID = {
    0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27}};

// Interface value of a disk on an NVM Express controller.
inline constexpr EFI_GUID EFI_DISK_INFO_NVME_INTERFACE_GUID = {
    0x3AB14680, 0x5D3F, 0x4A4D, {0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7}};

struct EFI_DISK_INFO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_INQUIRY)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData,
                                                  UINT32 *InquiryDataSize);
// IdentifyDataSize works in both directions: buffer size in bytes on entry, data size on return.
// Reload it before reusing the variable for another call.
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_IDENTIFY)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData,
                                                   UINT32 *IdentifyDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_SENSE_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData,
                                                     UINT32 *SenseDataSize, UINT8 *SenseDataNumber);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_WHICH_IDE)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel,
                                                    UINT32 *IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  EFI_DISK_INFO_INQUIRY Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};
// A 16-byte GUID held by value plus four 8-byte pointers gives 48, so the layout assumes a 64-bit
// target.
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 48);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Interface) == 0);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Inquiry) == 16);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 24);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, SenseData) == 32);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, WhichIde) == 40);
