// Namespaces and block storage: discovery, publication, block read/write,
// storage security, and the device path helpers.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/driver_binding.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/namespace_info.h"

// Creates the record of one namespace and appends it to the controller's
// list. EFI_INVALID_PARAMETER for NSID 0 or FFFFFFFFh and EFI_ALREADY_STARTED
// for an NSID the list holds (nothing allocated, nothing sent); otherwise the
// status of the allocations and of Identify Namespace, after which nothing
// is left allocated on failure. On a controller that supports the security
// commands the record then gets its child handle with the storage security
// protocol, and the status is that installation's (the record stays in the
// list unpublished whatever it is).
EFI_STATUS NvmeDiscoverNamespace(NVME_CONTROLLER_INFO *Controller, UINT32 NamespaceId);
// NvmeDiscoverNamespace for each entry of a list of NSIDs, in order, up to
// Entries entries or the first 0; FFFFFFFFh entries are passed over. The
// list is expected in ascending order: an entry above every NSID already
// tried or recorded is discovered without a look through the records, so
// an ascending list costs time linear in its length. An entry that breaks
// the order gets the full look-up, so a repeated NSID still makes no
// second record. A namespace whose discovery fails is simply missing.
VOID NvmeDiscoverNamespaceList(NVME_CONTROLLER_INFO *Controller, const UINT32 *List, UINTN Entries);
// Publishes every unpublished record of the controller, installing on its
// child only what the child lacks, and releases the records that failed.
// Returns the status of the last record handled (EFI_SUCCESS when there
// was none), or at once the status of a failed by-child open.
EFI_STATUS NvmePublishNamespaces(EFI_DRIVER_BINDING_PROTOCOL *This, NVME_CONTROLLER_INFO *Controller);
// Takes one namespace child down: uninstalls what the driver put on
// ChildHandle, unmaps the PRP-list page and frees the record, which Cursor
// (the caller's list-walk pointer, at the record's Link on entry) then
// passes: it holds the following entry on success. An uninstall that fails
// is returned at once; the record stays in the list, unpublished once any
// of its protocols is gone. Otherwise the status of freeing the record.
EFI_STATUS NvmeReleaseNamespace(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle,
                                NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace,
                                LIST_ENTRY **Cursor);

// The one data path to a namespace's blocks (Opcode: 02h Read, 01h Write,
// 05h Compare). Completion, when given, receives the last completion entry.
// The caller holds the controller's shared request (NvmeSharedRequestClaim).
// Statuses: EFI_SUCCESS (also for BufferSize 0); EFI_MEDIA_CHANGED;
// EFI_INVALID_PARAMETER (misaligned or null buffer, range beyond the last
// block); EFI_BAD_BUFFER_SIZE (not whole blocks); EFI_DEVICE_ERROR (a format
// the driver cannot read, or a mapping with no room for one whole block);
// otherwise the status of Map, NvmeBuildPrp or NvmeExecuteCommand. A failed
// read leaves zeros in the buffer from the failed piece on.
EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_INFO *Namespace, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, VOID *Completion, UINT8 Opcode);
// The data path for the Block I/O members (This: a namespace's embedded
// Block I/O), holding the controller's shared request (NvmeSharedRequestClaim)
// for the whole request: EFI_NOT_READY, nothing sent, when another request
// of the controller is in progress; otherwise NvmeReadWriteBlocks with no
// completion buffer.
EFI_STATUS NvmeBlockIoTransfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               VOID *Buffer, UINT8 Opcode);

// Members of the Block I/O protocol installed on each namespace child with
// blocks. The record is found from This by NVME_RECORD_FROM(This,
// NVME_NAMESPACE_INFO, BlockIo).
EFI_STATUS EFIAPI NvmeBlockIoReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
EFI_STATUS EFIAPI NvmeBlockIoReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        VOID *Buffer);
EFI_STATUS EFIAPI NvmeBlockIoWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         VOID *Buffer);
EFI_STATUS EFIAPI NvmeBlockIoFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);

// Members of the Disk Info protocol installed on each namespace child.
// Inquiry and SenseData have different signatures but the same behaviour:
// EFI_NOT_FOUND, nothing written.
EFI_STATUS EFIAPI NvmeDiskInfoInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize);
EFI_STATUS EFIAPI NvmeDiskInfoSenseData(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData, UINT32 *SenseDataSize,
                                        UINT8 *SenseDataNumber);
// Copies the namespace's 4096 bytes of Identify Namespace data when
// *IdentifyDataSize is at least 4096 (else EFI_BUFFER_TOO_SMALL); stores 4096
// in *IdentifyDataSize either way.
EFI_STATUS EFIAPI NvmeDiskInfoIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize);
EFI_STATUS EFIAPI NvmeDiskInfoWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice);

// Members of the storage security command protocol installed on each
// namespace child of a controller that supports Security Send and Receive
// (NvmeStorageSecuritySupported). Both carry one payload as one admin
// command (NSID 0, CDW10 from SecurityProtocolId and the byte-swapped
// SecurityProtocolSpecificData, CDW11 the payload length) and return, in
// this order: EFI_INVALID_PARAMETER (null This; a size with a null buffer,
// or for ReceiveData a null PayloadTransferSize; a This outside a namespace
// record); EFI_MEDIA_CHANGED (MediaId not the medium's); EFI_NOT_READY
// (another request of the controller is in progress); EFI_DEVICE_ERROR (a
// payload the command's PRP entries cannot describe); EFI_OUT_OF_RESOURCES
// (the payload maps short, or no pool for the aligned copy of a payload
// that is not dword aligned, which travels through such a copy); the
// status of Map; otherwise the command's
// status (EFI_DEVICE_ERROR for an error completion, EFI_TIMEOUT,
// EFI_ABORTED). Nothing is sent on any refusal before the command. On
// success ReceiveData stores PayloadBufferSize in *PayloadTransferSize when
// given; it is left as it was on failure.
EFI_STATUS EFIAPI NvmeStorageSecurityReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                                 UINT64 Timeout, UINT8 SecurityProtocolId,
                                                 UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                                 VOID *PayloadBuffer, UINTN *PayloadTransferSize);
EFI_STATUS EFIAPI NvmeStorageSecuritySendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                              UINT64 Timeout, UINT8 SecurityProtocolId,
                                              UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                              VOID *PayloadBuffer);
// One Security Send or Receive (Opcode) addressed to the controller (NSID
// 0), built in the controller's shared request, with the payload mapped for
// Operation; a payload that is not dword aligned travels through an
// aligned pool copy. Timeout in 100 ns units (0: no limit). Statuses:
// EFI_NOT_READY (another request of the controller is in progress: nothing
// sent); EFI_OUT_OF_RESOURCES (no pool for the aligned copy: nothing
// sent); EFI_DEVICE_ERROR (a payload the command's PRP entries cannot
// describe: nothing sent); otherwise those of NvmeExecuteAdminCommand.
EFI_STATUS NvmeSecurityCommand(NVME_CONTROLLER_INFO *Controller, UINT8 Opcode, UINT64 Timeout,
                               UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                               UINTN PayloadBufferSize, VOID *PayloadBuffer,
                               EFI_PCI_IO_PROTOCOL_OPERATION Operation);
// Whether the controller's Identify Controller data sets OACS bit 0
// (Security Send and Receive); FALSE before that data is read.
BOOLEAN NvmeStorageSecuritySupported(const NVME_CONTROLLER_INFO *Controller);
// Points the record's storage security interface at the members above (not
// installed).
VOID NvmeFillStorageSecurity(NVME_NAMESPACE_INFO *Namespace);

// Device paths.
BOOLEAN NvmeIsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
UINTN NvmeGetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *NvmeAppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Node);
// The namespace node of NamespaceId: Type 3, SubType 23, Length 16, and the
// EUI64 bytes of IdentifyNamespace (bytes 120 to 127) as stored.
VOID NvmeBuildNamespaceNode(UINT32 NamespaceId, const UINT8 *IdentifyNamespace, NVME_NAMESPACE_DEVICE_PATH *Node);
// The first NVMe namespace node of Path, or null when the end node comes
// first or a node is too short to step over or to be a namespace node.
const NVME_NAMESPACE_DEVICE_PATH *NvmeFindNamespaceNode(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Characters before the NUL (0 for null or empty), 256 for 256 or more.
UINTN NvmeBoundedStrLen(const CHAR16 *String);
