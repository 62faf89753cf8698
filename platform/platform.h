// The driver's platform duties: the entry points that the driver entry,
// Start and the releases call, one file per duty in this folder.
#pragma once

#include "efi/efi.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"

// ---- SMM handoff (smm_handoff.cpp) -----------------------------------------

// Notify function of the handoff trigger's installation: sends one message
// per controller (the first 32 handles of NVME_CONTROLLER_INFO_PROTOCOL)
// and one per namespace to the companion SMM driver, registering each
// namespace with the legacy disk service on the way, then closes Event.
// After ready to boot (the communicate buffer released) it sends nothing
// and only closes Event.
VOID EFIAPI NvmeSmmHandoffNotify(EFI_EVENT Event, VOID *Context);
// Sends the message of MessageLength bytes already in the communicate
// buffer, behind the header it writes. Nothing is sent when no SMM
// communication protocol exists; the answer of Communicate is not looked
// at. No status.
VOID NvmeSmmCommunicate(UINT64 MessageLength);

// ---- Legacy disk registration (legacy_disk.cpp) ----------------------------

// Hands one namespace with 512-byte blocks to the legacy disk service,
// with its geometry and the next device number. No status: without the
// service, for another block size or when the records cannot be
// allocated nothing is registered and no number is used.
VOID NvmeRegisterLegacyDisk(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace);
// Fills the namespace's legacy geometry from its master boot record and
// the boot sector of its boot partition. EFI_SUCCESS (also when a
// malformed partition table leaves the fields as they were);
// EFI_NOT_FOUND when block 0 is unreadable or has no boot signature (the
// defaults are applied) or the boot sector cannot be read (fields as they
// were); the status of the page allocation; EFI_INVALID_PARAMETER for a
// namespace without media.
EFI_STATUS NvmeComputeLegacyGeometry(NVME_NAMESPACE_INFO *Namespace);
// Takes heads, sectors per track and cylinders from a FAT or NTFS boot
// sector (512 bytes at Sector; byte 57 is overwritten). EFI_SUCCESS;
// EFI_NOT_FOUND for a sector without boot signature, an unrecognised file
// system or a zero head or sector count (nothing written then).
EFI_STATUS NvmeGeometryFromBootSector(NVME_NAMESPACE_INFO *Namespace, UINT8 *Sector);

// ---- PCI I/O arrival (pci_arrival.cpp) -------------------------------------

// Notify function of every EFI_PCI_IO_PROTOCOL installation: for each new
// handle of the registration since the last run, an NVM Express function
// whose handle carries PCI_DEVICE_HOOK_PROTOCOL has the hook's member 1
// called with 0. Nothing else is touched.
VOID EFIAPI NvmePciIoArrivalNotify(EFI_EVENT Event, VOID *Context);
