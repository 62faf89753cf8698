// The NVM Express pass-through protocol of a controller: its install and
// release on the controller handle, and its four members.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/driver_binding.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "nvmebus/controller_info.h"

// Installs the pass-through protocol on ControllerHandle for Controller,
// with its mode (physical, logical and NVM command set; IoAlign 4; the
// controller's VS value) filled before the install, and links the instance
// to the record. Statuses: EFI_SUCCESS, also when the handle already
// carries the protocol (nothing made) and when an allocation fails (the
// controller goes without it); the status of the install, after which
// nothing is left allocated.
EFI_STATUS NvmeInstallPassThru(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               NVME_CONTROLLER_INFO *Controller);
// Takes the pass-through protocol off ControllerHandle, when it is there,
// and frees its instance and mode. Statuses: EFI_SUCCESS (also when it was
// not installed); the status of a failed uninstall, which frees nothing.
EFI_STATUS NvmeUninstallPassThru(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 NVME_CONTROLLER_INFO *Controller);

// The PassThru member: one caller-built command, checked against the
// opcode tables and sent synchronously (I/O Read, Write and Compare through
// the block path). Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (bad
// packet, a fused command, or a command the rules refuse); EFI_UNSUPPORTED
// (a command the driver keeps to itself, one that would leave a namespace
// child describing a format or namespace that is gone, one asking for
// metadata the pass-through does not carry, or one the controller does not
// offer); EFI_ACCESS_DENIED (the platform's block write policy refused a
// command that changes blocks); EFI_BAD_BUFFER_SIZE (TransferLength set to
// the bytes the command needs or can carry); EFI_NOT_READY (another
// request of the controller is in progress: this caller interrupted it
// from a higher TPL; nothing done); an allocation failure; the status of
// AllocateBuffer, of Map, of the PRP builder, of the command engine or of
// the block path. A refused command reaches neither the controller nor the
// caller's data.
EFI_STATUS EFIAPI NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event);

// The NSID after *NamespaceId in discovery order (the first for
// FFFFFFFFh). EFI_SUCCESS with it stored; EFI_NOT_FOUND after the last
// (or FFFFFFFFh on a controller without namespaces); EFI_INVALID_PARAMETER
// for a null argument or an NSID without a record.
EFI_STATUS EFIAPI NvmePassThruGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId);
// A new 16-byte pool copy of the NVMe namespace node of the namespace's
// child, without an end node. EFI_SUCCESS; EFI_INVALID_PARAMETER (null
// argument); EFI_OUT_OF_RESOURCES; EFI_NOT_FOUND (no record with this NSID,
// or its child has no such node): *DevicePath is null then and nothing
// stays allocated.
EFI_STATUS EFIAPI NvmePassThruBuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                              EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// The NSID of a path whose first node is an NVMe namespace node (Length
// 16). EFI_SUCCESS; EFI_INVALID_PARAMETER (null argument); EFI_UNSUPPORTED
// (another first node); EFI_NOT_FOUND (no record with that NSID).
EFI_STATUS EFIAPI NvmePassThruGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT32 *NamespaceId);
