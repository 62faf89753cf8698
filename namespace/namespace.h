// Namespaces and block storage: discovery, publication, block read/write,
// storage security, and the device path helpers.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"

EFI_STATUS NvmeDiscoverNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId);
EFI_STATUS NvmePublishNamespaces(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller);

// The one data path to a namespace's blocks (Opcode: 02h Read, 01h Write,
// 05h Compare). Completion, when given, receives the last completion entry.
EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_INFO *Namespace, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, VOID *Completion, UINT8 Opcode);

// Device paths.
BOOLEAN NvmeIsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
UINTN NvmeGetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *NvmeAppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Node);
// Characters before the NUL (0 for null or empty), 256 for 256 or more.
UINTN NvmeBoundedStrLen(const CHAR16 *String);
