// The namespace record: one per namespace the driver knows of, linked into
// its controller's namespace list. It embeds the protocol interfaces
// installed on the namespace's child handle; each member finds the record
// again by subtracting its interface's offset (NVME_RECORD_FROM). It is also
// copied byte for byte (4456 bytes) into the SMM handoff message, so every
// offset, width and gap is fixed. Reserved bytes stay zero.
#pragma once

#include "efi/protocol/block_io.h"
#include "efi/protocol/device_path.h"
#include "efi/protocol/disk_info.h"
#include "efi/protocol/storage_security.h"
#include "efi/types.h"
#include "nvmebus/list.h"

// Lays out one fixed 4456-byte record that serves three uses at once: a node of the controller's
// list, the container of the protocol interfaces callers hold, and a flat image for the SMM
// handoff. A protocol member starts from its interface pointer, steps back to the record, and from
// there reaches the owning controller and the buffers mapped for this namespace. List walks reach
// the same record through its embedded link. The compile-time checks that follow the structure tie
// all of these to exact byte positions.
struct NVME_CONTROLLER_INFO;

// "NVME" read as a little-endian 32-bit value.
inline constexpr UINT32 NVME_NAMESPACE_INFO_SIGNATURE = 0x454D564E;

struct NVME_NAMESPACE_INFO {
  UINT32 Signature;
  UINT8 Reserved4[4];
  EFI_HANDLE ChildHandle;
  UINT8 Published;
  UINT8 Reserved17[3];
  UINT32 NamespaceId;
  NVME_CONTROLLER_INFO *Controller;

  // PRP-list page of the controller's DMA buffer set, as this namespace maps it.
  VOID *PrpListHostAddress;
  // The address the controller uses for the page, which may differ from the host address the
  // processor uses. The mapping token after it is what a later unmap needs.
  EFI_PHYSICAL_ADDRESS PrpListDeviceAddress;
  VOID *PrpListMapping;

  // Held inline rather than by pointer, so the data travels with a byte copy of the record. It
  // spans offsets 56 to 4151, which puts BlockIo at 4152.
  UINT8 IdentifyNamespace[4096];

  // An interface pointer of P gives the record at P - 4152. Media inside it is a pointer, so a
  // byte copy of the record carries only the address of the media data.
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_DISK_INFO_PROTOCOL DiskInfo;
  // Unlike its neighbours this is a pointer to separate storage, so the record cannot be found by
  // subtracting an offset from the device path's address.
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL StorageSecurity;

  // Legacy disk registration.
  UINT8 LegacyDiskNumber;
  UINT8 Reserved4273[3];
  UINT8 LegacyPartitionStart;
  UINT8 LegacyHeads;
  UINT8 LegacyHeads2;
  UINT8 Reserved4279;
  UINT16 LegacyCylinders;
  UINT16 LegacyCylinders2;
  UINT8 LegacySectors;
  UINT8 LegacySectors2;
  UINT8 Reserved4286[2];
  // LEGACY_DRIVE_PARAMETERS is packed and orders its fields differently, so the geometry must be
  // moved field by field, not as one block.
  UINT64 LegacyTotalSectors;
  UINT8 Reserved4296[2];
  UINT16 LegacyGeometryProbed;
  UINT8 Reserved4300[60];

  // Must be initialised or inserted before NvmeListRemove sees it, since that follows both links
  // and zeroed ones are null. In a byte copy of the record the links still point at the original's
  // neighbours, so a copy must not be unlinked.
  LIST_ENTRY Link;

  // Bounce buffer for extended-LBA formats (metadata interleaved with data).
  VOID *ExtendedLbaBuffer;
  EFI_PHYSICAL_ADDRESS ExtendedLbaBufferDeviceAddress;
  VOID *ExtendedLbaBufferMapping;
  UINT64 ExtendedLbaBufferSize;
  // Kept beside the buffer size because a PCI I/O mapping may cover fewer bytes than were asked
  // for.
  UINT64 ExtendedLbaBufferMappedSize;

  // Separate metadata buffer.
  VOID *MetadataBuffer;
  EFI_PHYSICAL_ADDRESS MetadataBufferDeviceAddress;
  VOID *MetadataBufferMapping;
  UINT64 MetadataBufferSize;
  UINT64 MetadataBufferMappedSize;
};
// The total only holds with 8-byte pointers and handles: the last member starts at 4448 and takes
// 8 bytes, giving 4456.
static_assert(sizeof(NVME_NAMESPACE_INFO) == 4456);
static_assert(offsetof(NVME_NAMESPACE_INFO, Signature) == 0);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4) == 4);
static_assert(offsetof(NVME_NAMESPACE_INFO, ChildHandle) == 8);
static_assert(offsetof(NVME_NAMESPACE_INFO, Published) == 16);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved17) == 17);
static_assert(offsetof(NVME_NAMESPACE_INFO, NamespaceId) == 20);
static_assert(offsetof(NVME_NAMESPACE_INFO, Controller) == 24);
static_assert(offsetof(NVME_NAMESPACE_INFO, PrpListHostAddress) == 32);
static_assert(offsetof(NVME_NAMESPACE_INFO, PrpListDeviceAddress) == 40);
static_assert(offsetof(NVME_NAMESPACE_INFO, PrpListMapping) == 48);
static_assert(offsetof(NVME_NAMESPACE_INFO, IdentifyNamespace) == 56);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo) == 4152);
// Checking members inside the embedded interfaces also stops the build if a protocol header
// changes its own layout.
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.Revision) == 4152);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.Media) == 4160);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.Reset) == 4168);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.ReadBlocks) == 4176);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.WriteBlocks) == 4184);
static_assert(offsetof(NVME_NAMESPACE_INFO, BlockIo.FlushBlocks) == 4192);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo) == 4200);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo.Interface) == 4200);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo.Inquiry) == 4216);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo.Identify) == 4224);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo.SenseData) == 4232);
static_assert(offsetof(NVME_NAMESPACE_INFO, DiskInfo.WhichIde) == 4240);
static_assert(offsetof(NVME_NAMESPACE_INFO, DevicePath) == 4248);
static_assert(offsetof(NVME_NAMESPACE_INFO, StorageSecurity) == 4256);
static_assert(offsetof(NVME_NAMESPACE_INFO, StorageSecurity.ReceiveData) == 4256);
static_assert(offsetof(NVME_NAMESPACE_INFO, StorageSecurity.SendData) == 4264);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyDiskNumber) == 4272);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4273) == 4273);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyPartitionStart) == 4276);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyHeads) == 4277);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyHeads2) == 4278);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4279) == 4279);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyCylinders) == 4280);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyCylinders2) == 4282);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacySectors) == 4284);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacySectors2) == 4285);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4286) == 4286);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyTotalSectors) == 4288);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4296) == 4296);
static_assert(offsetof(NVME_NAMESPACE_INFO, LegacyGeometryProbed) == 4298);
static_assert(offsetof(NVME_NAMESPACE_INFO, Reserved4300) == 4300);
// 4300 plus the 60 reserved bytes gives 4360, a multiple of 8, so the link pointers need no hidden
// padding.
static_assert(offsetof(NVME_NAMESPACE_INFO, Link) == 4360);
static_assert(offsetof(NVME_NAMESPACE_INFO, ExtendedLbaBuffer) == 4376);
static_assert(offsetof(NVME_NAMESPACE_INFO, ExtendedLbaBufferDeviceAddress) == 4384);
static_assert(offsetof(NVME_NAMESPACE_INFO, ExtendedLbaBufferMapping) == 4392);
static_assert(offsetof(NVME_NAMESPACE_INFO, ExtendedLbaBufferSize) == 4400);
static_assert(offsetof(NVME_NAMESPACE_INFO, ExtendedLbaBufferMappedSize) == 4408);
static_assert(offsetof(NVME_NAMESPACE_INFO, MetadataBuffer) == 4416);
static_assert(offsetof(NVME_NAMESPACE_INFO, MetadataBufferDeviceAddress) == 4424);
static_assert(offsetof(NVME_NAMESPACE_INFO, MetadataBufferMapping) == 4432);
static_assert(offsetof(NVME_NAMESPACE_INFO, MetadataBufferSize) == 4440);
static_assert(offsetof(NVME_NAMESPACE_INFO, MetadataBufferMappedSize) == 4448);
