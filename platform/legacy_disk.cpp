// Legacy (INT 13h) disk registration: each namespace with 512-byte blocks
// is handed to the platform's legacy disk service with its PCI location,
// child handle, a device number, the controller's model name and a
// cylinder/head/sector geometry. The geometry comes from the master boot
// record and the boot sector of the boot partition, and falls back to 255
// heads and 63 sectors per track. Everything read from the disk is
// bounded: a head count outside 1 to 255 or a sector count outside 1 to
// 63 makes a boot sector unusable, cylinders saturate at
// 1023, and no disk goes to the service without heads and sectors. Device
// numbers run from 1 to 255 and are never handed out twice: once they run
// out, no further disk is registered.
#include "controller/request_guards.h"
#include "efi/memory_types.h"
#include "namespace/namespace.h"
#include "nvme/opcodes.h"
#include "nvmebus/controller_name_table.h"
#include "nvmebus/globals.h"
#include "nvmebus/legacy_disk.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kLegacyBlockSize = 512;
constexpr UINT8 kDefaultHeads = 255;
constexpr UINT8 kDefaultSectors = 63;
// The largest sector number and head count a cylinder/head/sector address
// can carry.
constexpr UINT8 kMaxSectorsPerTrack = 63;
constexpr UINT8 kMaxHeads = 255;
constexpr UINT64 kDefaultCylinderSectors = UINT64{kDefaultHeads} * kDefaultSectors;  // 16065
constexpr UINT16 kMaxCylinders = 1023;

// Master boot record and boot sector positions.
constexpr UINTN kBootSignatureOffset = 510;
constexpr UINT16 kBootSignature = 0xAA55;
constexpr UINTN kPartitionTableOffset = 446;
constexpr UINTN kPartitionEntrySize = 16;
constexpr UINTN kPartitionEntries = 4;
constexpr UINTN kPartitionStartLbaOffset = 8;
constexpr UINT8 kBootIndicatorActive = 0x80;
constexpr UINT8 kBootIndicatorInvalidBits = 0x7F;
constexpr UINTN kOemNameOffset = 3;
constexpr UINTN kSectorsPerTrackOffset = 24;
constexpr UINTN kHeadsOffset = 26;
constexpr UINTN kFat16TypeOffset = 54;
constexpr UINTN kFat16TypeLastOffset = 57;
constexpr UINTN kFat32TypeOffset = 82;

UINT16 ReadLe16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }
UINT32 ReadLe32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}
BOOLEAN Matches(const UINT8 *Bytes, const char (&Text)[5]) {
  for (UINTN I = 0; I < 4; ++I) {
    if (Bytes[I] != static_cast<UINT8>(Text[I])) return FALSE;
  }
  return TRUE;
}
BOOLEAN HasBootSignature(const UINT8 *Sector) { return ReadLe16(Sector + kBootSignatureOffset) == kBootSignature; }

// Cylinders from a quotient: one more below 2, at most 1023 however large.
UINT16 CylindersFor(UINT64 Quotient) {
  const UINT64 Cylinders = Quotient < 2 ? Quotient + 1 : Quotient;
  return Cylinders > kMaxCylinders ? kMaxCylinders : static_cast<UINT16>(Cylinders);
}

VOID SetGeometry(NVME_NAMESPACE_INFO *Namespace, UINT8 Heads, UINT8 Sectors, UINT16 Cylinders) {
  Namespace->LegacyHeads = Heads;
  Namespace->LegacyHeads2 = Heads;
  Namespace->LegacySectors = Sectors;
  Namespace->LegacySectors2 = Sectors;
  Namespace->LegacyCylinders = Cylinders;
  Namespace->LegacyCylinders2 = Cylinders;
}

VOID ApplyDefaults(NVME_NAMESPACE_INFO *Namespace) {
  SetGeometry(Namespace, kDefaultHeads, kDefaultSectors,
              CylindersFor(Namespace->LegacyTotalSectors / kDefaultCylinderSectors));
}

// Keeps a geometry the record holds already; one without heads or sectors
// (a fresh record, as every record is at its one registration) gets the
// defaults and no partition start, as the legacy disk service divides by
// both.
VOID KeepOrApplyDefaults(NVME_NAMESPACE_INFO *Namespace) {
  if (Namespace->LegacyHeads != 0 && Namespace->LegacySectors != 0) return;
  ApplyDefaults(Namespace);
  Namespace->LegacyPartitionStart = 0;
}

// Pages for one block, freed with the object.
class BlockPages {
 public:
  explicit BlockPages(UINT32 BlockSize) : Pages(EFI_SIZE_TO_PAGES(BlockSize)) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address);
    if (EFI_ERROR(Status)) Address = 0;
  }
  ~BlockPages() {
    if (Address != 0) gBS->FreePages(Address, Pages);
  }
  BlockPages(const BlockPages &) = delete;
  BlockPages &operator=(const BlockPages &) = delete;

  EFI_STATUS Result() const { return Status; }
  UINT8 *Bytes() const { return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address)); }

 private:
  UINTN Pages;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status;
};

// One block into Buffer through the block data path, holding the
// controller's shared request for the read.
EFI_STATUS ReadBlock(NVME_NAMESPACE_INFO *Namespace, EFI_LBA Lba, UINT8 *Buffer) {
  NvmeSharedRequestClaim Claim(Namespace->Controller);
  if (EFI_ERROR(Claim.Status())) return Claim.Status();
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;
  return NvmeReadWriteBlocks(Namespace, Media->MediaId, Lba, Media->BlockSize, Buffer, nullptr, NVME_IO_READ);
}

// The model number of the controller's name table into the 256-byte
// Name: the low byte of each character, a zero byte after; empty when
// there is no name or it would not fit.
VOID FillName(const NVME_CONTROLLER_INFO *Controller, CHAR8 *Name) {
  Name[0] = 0;
  const NVME_CONTROLLER_NAME_TABLE *Table = Controller->ControllerNameTable;
  if (Table == nullptr) return;
  const CHAR16 *Model = Table->Entries[0].UnicodeString;
  if (Model == nullptr) return;
  const UINTN Length = NvmeBoundedStrLen(Model);
  if (Length >= LEGACY_DISK_NAME_SIZE) return;
  for (UINTN I = 0; I < Length; ++I) Name[I] = static_cast<CHAR8>(Model[I] & 0xFF);
  Name[Length] = 0;
}

}  // namespace

EFI_STATUS NvmeGeometryFromBootSector(NVME_NAMESPACE_INFO *Namespace, UINT8 *Sector) {
  if (!HasBootSignature(Sector)) return EFI_NOT_FOUND;
  const UINT8 *Oem = Sector + kOemNameOffset;
  if (!Matches(Oem, "MSDO") && !Matches(Oem, "MSWI") && !Matches(Oem, "NTFS")) {
    // A FAT12/16 type field counts by its first three letters.
    Sector[kFat16TypeLastOffset] = ' ';
    if (!Matches(Sector + kFat16TypeOffset, "FAT ") && !Matches(Sector + kFat32TypeOffset, "FAT3")) {
      return EFI_NOT_FOUND;
    }
  }
  // Both are 16-bit fields of the parameter block.
  const UINT16 Sectors = ReadLe16(Sector + kSectorsPerTrackOffset);
  const UINT16 Heads = ReadLe16(Sector + kHeadsOffset);
  if (Sectors == 0 || Sectors > kMaxSectorsPerTrack || Heads == 0 || Heads > kMaxHeads) return EFI_NOT_FOUND;
  // The volume's own sector count describes its partition, not the disk:
  // the disk's size stays its block count.
  SetGeometry(Namespace, static_cast<UINT8>(Heads), static_cast<UINT8>(Sectors),
              CylindersFor(Namespace->LegacyTotalSectors / (static_cast<UINT64>(Heads) * Sectors)));
  return EFI_SUCCESS;
}

EFI_STATUS NvmeComputeLegacyGeometry(NVME_NAMESPACE_INFO *Namespace) {
  Namespace->LegacyGeometryProbed = 1;
  Namespace->LegacyPartitionStart = 0;
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;
  // Whatever cannot be read leaves the disk with the defaults.
  if (Media == nullptr || Media->BlockSize == 0) {
    ApplyDefaults(Namespace);
    return EFI_INVALID_PARAMETER;
  }
  BlockPages Pages(Media->BlockSize);
  if (EFI_ERROR(Pages.Result())) {
    ApplyDefaults(Namespace);
    return Pages.Result();
  }
  UINT8 *Block = Pages.Bytes();

  // An unreadable block 0 is taken as a blank disk: the service still
  // gets a usable geometry, never zero heads or sectors.
  if (EFI_ERROR(ReadBlock(Namespace, 0, Block)) || !HasBootSignature(Block)) {
    ApplyDefaults(Namespace);
    return EFI_NOT_FOUND;
  }

  // A malformed table (a bad boot indicator, a partition starting beyond
  // the disk) leaves a geometry the record holds as it is.
  for (UINTN I = 0; I < kPartitionEntries; ++I) {
    const UINT8 *Entry = Block + kPartitionTableOffset + I * kPartitionEntrySize;
    if ((Entry[0] & kBootIndicatorInvalidBits) != 0 ||
        ReadLe32(Entry + kPartitionStartLbaOffset) >= Namespace->LegacyTotalSectors) {
      KeepOrApplyDefaults(Namespace);
      return EFI_SUCCESS;
    }
  }
  UINTN Chosen = 0;
  for (UINTN I = 0; I < kPartitionEntries; ++I) {
    if (Block[kPartitionTableOffset + I * kPartitionEntrySize] == kBootIndicatorActive) {
      Chosen = I;
      break;
    }
  }
  const UINT32 StartLba = ReadLe32(Block + kPartitionTableOffset + Chosen * kPartitionEntrySize +
                                   kPartitionStartLbaOffset);
  Namespace->LegacyPartitionStart = static_cast<UINT8>(StartLba & 0xFF);

  if (EFI_ERROR(ReadBlock(Namespace, StartLba, Block))) {
    KeepOrApplyDefaults(Namespace);
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(NvmeGeometryFromBootSector(Namespace, Block))) {
    ApplyDefaults(Namespace);
    Namespace->LegacyPartitionStart = 0;
  }
  return EFI_SUCCESS;
}

VOID NvmeRegisterLegacyDisk(NVME_CONTROLLER_INFO *Controller, NVME_NAMESPACE_INFO *Namespace) {
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->BlockIo.Media;
  if (Media == nullptr || Media->BlockSize != kLegacyBlockSize) return;
  // Every number from 1 to 255 is taken: a disk without one of its own
  // would share another's, so it is not registered.
  if (gLegacyDeviceNumber == 0) return;
  auto *Service = static_cast<LEGACY_DISK_SERVICE_PROTOCOL *>(NvmeLocateInterface(&LEGACY_DISK_SERVICE_PROTOCOL_GUID));
  if (Service == nullptr) return;

  VOID *Disk = nullptr;
  VOID *Parameters = nullptr;
  VOID *Name = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(LEGACY_DISK_RECORD), &Disk))) return;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(LEGACY_DRIVE_PARAMETERS), &Parameters))) {
    gBS->FreePool(Disk);
    return;
  }
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, LEGACY_DISK_NAME_SIZE, &Name))) {
    gBS->FreePool(Parameters);
    gBS->FreePool(Disk);
    return;
  }

  // The disk's block count (LastBlock is the last block's address); it
  // saturates rather than wrap for a disk of 2^64 blocks.
  const UINT64 Blocks = Media->LastBlock + 1;
  Namespace->LegacyTotalSectors = Blocks != 0 ? Blocks : Media->LastBlock;
  NvmeComputeLegacyGeometry(Namespace);

  auto *Drive = static_cast<LEGACY_DRIVE_PARAMETERS *>(Parameters);
  Drive->BytesPerSector = static_cast<UINT16>(Media->BlockSize);
  Drive->TotalSectors = Namespace->LegacyTotalSectors;
  Drive->Heads = Namespace->LegacyHeads;
  Drive->Sectors = Namespace->LegacySectors;
  Drive->Cylinders = Namespace->LegacyCylinders;
  Drive->Heads2 = Namespace->LegacyHeads2;
  Drive->Sectors2 = Namespace->LegacySectors2;
  Drive->Cylinders2 = Namespace->LegacyCylinders2;

  UINTN Segment = 0;
  UINTN Bus = 0;
  UINTN Device = 0;
  UINTN Function = 0;
  EFI_PCI_IO_PROTOCOL *PciIo = Controller->PciIo;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);

  FillName(Controller, static_cast<CHAR8 *>(Name));

  auto *Record = static_cast<LEGACY_DISK_RECORD *>(Disk);
  Record->DriveParameters = Drive;
  Record->DeviceNumber = gLegacyDeviceNumber;
  Record->ChildHandle = Namespace->ChildHandle;
  Record->PciLocation = static_cast<UINT16>(Bus * 256 + Device * 8 + Function);
  Record->Name = static_cast<CHAR8 *>(Name);
  Record->Valid = 1;
  Namespace->LegacyDiskNumber = gLegacyDeviceNumber;
  // After 255 the counter reads 0: the numbers have run out.
  gLegacyDeviceNumber = static_cast<UINT8>(gLegacyDeviceNumber + 1);

  Service->RegisterDisk(Record);
}
