// The partition driver of the firmware: a UEFI driver (driver binding on
// its own image handle) that manages every whole-disk Block I/O device with
// a device path. On such a disk it installs Disk I/O, reads the partition
// table through the disk's Block I/O, and gives each partition a child
// handle with the disk's device path and a hard drive node
// (HD(number,GPT|MBR,signature,start,size)), a Block I/O confined to the
// partition (media with LogicalPartition set) and a Disk I/O. GPT tables are
// taken when their header and entry array pass their CRC32 checks; else the
// four primary entries of an MBR that is not a protective one (extended
// partitions are not followed). Children hold the disk's Block I/O
// BY_CHILD_CONTROLLER; Stop takes them and the Disk I/O away again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/protocol/block_io.h"
#include "efi/protocol/disk_io.h"
#include "efi/protocol/driver_binding.h"
#include "efi/system_table.h"

namespace host {

class FirmwareEnvironment;

class PartitionDriver {
 public:
  // Version of the binding: below the bus driver's own, so that a Block I/O
  // producer that also manages a handle is asked first.
  static constexpr UINT32 kVersion = 0x10;
  // Most GPT entries read (the table's own count is capped at this).
  static constexpr uint32_t kMaxGptEntries = 1024;

  explicit PartitionDriver(FirmwareEnvironment &env);
  ~PartitionDriver();
  PartitionDriver(const PartitionDriver &) = delete;
  PartitionDriver &operator=(const PartitionDriver &) = delete;

  // Creates the image handle and installs the driver binding on it.
  EFI_STATUS Install();
  EFI_HANDLE image_handle() const { return image_; }

 private:
  struct Disk;
  struct Child;

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL *remaining) noexcept;
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL *remaining) noexcept;
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count,
                                EFI_HANDLE *children) noexcept;
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) noexcept;

  EFI_STATUS StartDisk(EFI_HANDLE controller);
  EFI_STATUS StopChild(Disk &disk, EFI_HANDLE child);
  void ScanGpt(Disk &disk);
  void ScanMbr(Disk &disk);
  void AddChild(Disk &disk, uint32_t number, uint64_t first_lba, uint64_t blocks, const uint8_t signature[16],
                uint8_t mbr_type, uint8_t signature_type);
  Disk *FindDisk(EFI_HANDLE controller);

  FirmwareEnvironment &env_;
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL protocol;  // first: the protocol pointer is the object's
    PartitionDriver *owner;
  };
  static PartitionDriver &Of(EFI_DRIVER_BINDING_PROTOCOL *p) { return *reinterpret_cast<Binding *>(p)->owner; }

  Binding binding_{};
  EFI_HANDLE image_ = nullptr;
  std::vector<std::unique_ptr<Disk>> disks_;
};

}  // namespace host
