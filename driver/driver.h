// Driver binding and lifecycle: entry, globals' helpers, Supported, Start,
// Stop, teardown and component names.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"

EFI_STATUS EFIAPI NvmeDriverInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
PCD_PROTOCOL *NvmeGetPcdProtocol(VOID);
EFI_STATUS NvmeReportProgressCode(VOID);

EFI_STATUS EFIAPI NvmeBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NvmeBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NvmeBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// Teardown. Cursor points at the caller's list-walk pointer, which holds the
// namespace record's Link on entry and the following entry on success.
VOID NvmeReleaseController(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                           NVME_CONTROLLER_INFO *Controller);
EFI_STATUS NvmeReleaseNamespace(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle,
                                NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace,
                                LIST_ENTRY **Cursor);

// Component names ("en-US" only).
EFI_STATUS NvmeBuildControllerName(NVME_CONTROLLER_INFO *Controller);
EFI_STATUS EFIAPI NvmeGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI NvmeGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName);
