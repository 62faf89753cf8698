// Driver binding and lifecycle: entry, globals' helpers, Supported, Start,
// Stop, teardown and component names.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"

// Version of the driver binding.
inline constexpr UINT32 NVME_DRIVER_BINDING_VERSION = 1;
// The one language of the component names.
inline constexpr const CHAR8 *NVME_SUPPORTED_LANGUAGES = "en-US";

// The class code the driver takes: mass storage / non-volatile memory
// controller / NVM Express, at its offsets in the configuration header.
inline constexpr UINTN NVME_PCI_HEADER_BYTES = 64;
inline constexpr UINTN NVME_PCI_PROG_IF_OFFSET = 9;
inline constexpr UINTN NVME_PCI_SUB_CLASS_OFFSET = 10;
inline constexpr UINTN NVME_PCI_BASE_CLASS_OFFSET = 11;
inline constexpr UINT8 NVME_PCI_BASE_CLASS_MASS_STORAGE = 0x01;
inline constexpr UINT8 NVME_PCI_SUB_CLASS_NVM = 0x08;
inline constexpr UINT8 NVME_PCI_PROG_IF_NVME = 0x02;

// The progress code reported at every Start: I/O bus ATA/ATAPI, init.
inline constexpr UINT32 NVME_START_PROGRESS_CODE = 0x02080000;

// PCD token of the platform setting that, when TRUE, leaves the
// ready-to-boot TCG actions to the platform.
inline constexpr UINTN NVME_PCD_TOKEN_PLATFORM_TCG_ACTIONS = 753;

// The record's active namespace list: two pages of 32-bit entries. Entry 0
// is never written; NSIDs run from entry 1, and at most entries 1 to 1024
// (one Identify list) are read.
inline constexpr UINTN NVME_NAMESPACE_LIST_PAGES = 2;
inline constexpr UINTN NVME_NAMESPACE_LIST_SLOTS = 2048;
inline constexpr UINTN NVME_NAMESPACE_LIST_READ_ENTRIES = 1024;

// An NVMe namespace node: messaging, subtype 23, exactly 16 bytes long.
inline bool NvmeIsNamespaceNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT16 Length = static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
  return Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP &&
         Length == sizeof(NVME_NAMESPACE_DEVICE_PATH);
}
// The node's NamespaceId (bytes 4 to 7), read without assuming alignment.
inline UINT32 NvmeNamespaceNodeId(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId);
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

// Set-up, from the entry point: the SMM handoff memory, the handoff
// notification, the binding and component names on a new handle, the PCI
// I/O arrival and End-of-DXE notifications, and
// "MemoryOverwriteRequestControl" into gMorControl. Statuses: EFI_SUCCESS;
// otherwise the status of the failing allocation, installation or event
// creation, with everything made before it undone in reverse order.
EFI_STATUS EFIAPI NvmeDriverInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The command executor installed on a controller whose own interface could
// not be allocated: its one member is the same for every controller, and
// with an executor on the handle a later Start knows the platform steps
// were done. The release frees every other executor interface, never this.
extern constinit NVME_EXECUTE_COMMAND_PROTOCOL gNvmeSharedExecuteCommand;
// Writes gNvmeDriverBinding, gNvmeComponentName2 and
// gNvmeSharedExecuteCommand back to their load-time contents (part of
// NvmeRestoreLoadTimeGlobals). No status.
VOID NvmeRestoreProtocolInstances(VOID);
// The cached PCD protocol, located on first use; null when there is none
// (and the lookup is tried again at the next call). No status.
PCD_PROTOCOL *NvmeGetPcdProtocol(VOID);
// The platform setting of token 753: TRUE when the platform carries out the
// ready-to-boot TCG actions itself; FALSE when it has no PCD protocol.
BOOLEAN NvmePlatformTakesTcgActions(VOID);
// One progress code through the cached status code protocol. Statuses:
// EFI_UNSUPPORTED when none can be reached (the lookup is tried again at
// the next call); otherwise what ReportStatusCode returns.
EFI_STATUS NvmeReportProgressCode(VOID);

// Closes the driver's BY_DRIVER open of Protocol on Controller, asking once
// more when the firmware refuses: a probe or a failed Start must not leave
// the controller held by a driver that does not run it. Returns the status
// of the first close.
EFI_STATUS NvmeCloseControllerOpen(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const EFI_GUID *Protocol);

// The binding members. Supported: EFI_SUCCESS for an NVM Express function
// (or a namespace node naming a namespace new to a driven controller);
// EFI_ALREADY_STARTED for a node whose namespace has a record;
// EFI_UNSUPPORTED for another function, a failed configuration read or a
// node that is not an NVMe namespace node; the status of a refused open or
// close otherwise. It leaves nothing open.
EFI_STATUS EFIAPI NvmeBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Start: EFI_SUCCESS; EFI_DEVICE_ERROR when the controller cannot be opened
// by this driver; the status of a failing bring-up step (the record is then
// released); EFI_UNSUPPORTED for a node that is not an NVMe namespace node
// (the controller stays up); the status of a failing publication,
// installation, event creation or started-marker step (what was done
// stays).
EFI_STATUS EFIAPI NvmeBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Stop: EFI_SUCCESS; EFI_DEVICE_ERROR when the controller has no record, or
// its release is asked for while namespace records remain;
// EFI_INVALID_PARAMETER for children without a list; the status of a
// failing namespace release (the walk ends there).
EFI_STATUS EFIAPI NvmeBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// Teardown of a controller: tells the hooks, disables the controller, takes
// the driver's protocols off its handle, closes Start's opens and frees the
// record. EFI_SUCCESS; otherwise the status of the uninstall or close that
// failed, which ends the release with the record kept and its protocol
// back on the handle, so that a later Stop can finish it. A namespace
// child is taken down by NvmeReleaseNamespace (namespace/namespace.h).
EFI_STATUS NvmeReleaseController(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 NVME_CONTROLLER_INFO *Controller);

// Component names ("en-US" only). NvmeBuildControllerName: EFI_SUCCESS;
// EFI_NOT_READY without Identify Controller data; the status of a failed
// allocation (nothing is kept).
EFI_STATUS NvmeBuildControllerName(NVME_CONTROLLER_INFO *Controller);
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a null argument; EFI_UNSUPPORTED
// for any language but "en-US".
EFI_STATUS EFIAPI NvmeGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                    CHAR16 **DriverName);
// EFI_SUCCESS; EFI_UNSUPPORTED for a controller this driver does not
// manage, a child that is not one of its namespaces, a language other than
// "en-US" or a controller without a name; EFI_INVALID_PARAMETER for a null
// argument of a managed controller.
EFI_STATUS EFIAPI NvmeGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                        CHAR16 **ControllerName);
