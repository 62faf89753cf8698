/*
 * Presents the partitions of a disk as block devices of their own, through a driver-model binding.
 * Install runs Entry, which publishes the binding; Supported then probes a controller without
 * keeping hold of it, and Start builds a Disk, gives it Disk I/O and scans it for GPT partitions,
 * then for MBR ones if no GPT child came out. Each partition found becomes a Child with its own
 * handle, whose block requests are range-checked, shifted by its first block and passed to the
 * disk. The installed protocol pointers point into the Disk and Child objects, so these are
 * heap-allocated and destroyed only after their protocols have been uninstalled. Stop works in two
 * steps: children first, then the disk once none are left.
 */
#include "host/partition_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "efi/protocol/device_path.h"
#include "host/crc32.h"
#include "host/device_path_walk.h"
#include "host/environment.h"
#include "host/service_thunk.h"

namespace host {
namespace {

using thunk::Serve;

// Entry's signature has no room for a context pointer, so Install passes the driver through this
// variable. It is set only while StartLinkedDriver runs, so Entry must be called from there.
PartitionDriver *g_installing = nullptr;  // the driver whose entry point runs

// Reads a little-endian number of up to 8 bytes at any alignment: the bytes 34 12 give 0x1234.
// Each byte is widened before the shift, because shifting an int by 32 or more is undefined.
uint64_t Le(const uint8_t *p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Pages of firmware memory for one transfer, given back on every path.
class TransferBuffer {
 public:
  // data() stays null when bytes is 0 or the allocation is refused, which fault injection in
  // Memory can also cause, so callers must test it before use. A request of 513 bytes still takes
  // a whole 4096-byte page.
  TransferBuffer(FirmwareEnvironment &env, uint64_t bytes) : env_(env), pages_(EFI_SIZE_TO_PAGES(bytes)) {
    EFI_PHYSICAL_ADDRESS a = 0;
    if (bytes != 0 && !EFI_ERROR(env_.memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, pages_, &a)))
      data_ = reinterpret_cast<uint8_t *>(a);
  }
  ~TransferBuffer() {
    // FreePages wants the same page count as was allocated and records a fault for another, so
    // pages_ is kept from the constructor.
    if (data_ != nullptr) env_.memory().FreePages(reinterpret_cast<uintptr_t>(data_), pages_);
  }
  // A copy would free the same pages twice, which Memory records as a double free.
  TransferBuffer(const TransferBuffer &) = delete;
  TransferBuffer &operator=(const TransferBuffer &) = delete;
  uint8_t *data() const { return data_; }

 private:
  FirmwareEnvironment &env_;
  size_t pages_;
  uint8_t *data_ = nullptr;
};

// Disk I/O over one Block I/O: whole blocks go through a buffer of
// firmware memory (which meets any IoAlign), partial ones are read,
// changed and written back.
struct DiskIo {
  EFI_DISK_IO_PROTOCOL protocol;  // first: the protocol pointer is the object's
  // For a whole disk this is the disk's own protocol; for a partition it is the Child's, so byte
  // transfers on a partition also pass Child::Check and get the shift by first_lba.
  EFI_BLOCK_IO_PROTOCOL *block_io;
  FirmwareEnvironment *env;
};

// Serves reads and writes of any byte range by widening it to whole blocks. With 512-byte blocks,
// offset 1000 and size 100 give first 1, end 3, a span of 1024 bytes and a skip of 488; a write of
// that range reads both blocks, replaces the 100 bytes and writes both back. Media state is
// checked before size, so even an empty request reports changed or absent media.
EFI_STATUS Transfer(DiskIo &d, UINT32 media_id, UINT64 offset, UINTN size, uint8_t *buffer, bool write) {
  EFI_BLOCK_IO_PROTOCOL *b = d.block_io;
  const EFI_BLOCK_IO_MEDIA *media = b->Media;
  if (media_id != media->MediaId) return EFI_MEDIA_CHANGED;
  if (!media->MediaPresent) return EFI_NO_MEDIA;
  if (write && media->ReadOnly) return EFI_WRITE_PROTECTED;
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t block = media->BlockSize;
  const uint64_t disk_bytes = (media->LastBlock + 1) * block;
  // Comparing with the space left after offset avoids computing offset + size, which could wrap
  // for a huge size. It also keeps the rounding below within the disk.
  if (offset > disk_bytes || size > disk_bytes - offset) return EFI_INVALID_PARAMETER;
  const uint64_t first = offset / block;
  const uint64_t end = (offset + size + block - 1) / block;
  const uint64_t span = (end - first) * block;
  TransferBuffer bounce(*d.env, span);
  if (bounce.data() == nullptr) return EFI_OUT_OF_RESOURCES;
  const uint64_t skip = offset - first * block;
  const bool partial = skip != 0 || size % block != 0;
  // A write must fetch the old contents if it covers its first or last block only in part, or the
  // bytes around the caller's range would be overwritten with the buffer's fill. A write of whole
  // blocks replaces everything and skips the read.
  if (!write || partial) {
    const EFI_STATUS s = b->ReadBlocks(b, media_id, first, span, bounce.data());
    if (EFI_ERROR(s)) return s;
  }
  if (!write) {
    std::memcpy(buffer, bounce.data() + skip, size);
    return EFI_SUCCESS;
  }
  std::memcpy(bounce.data() + skip, buffer, size);
  return b->WriteBlocks(b, media_id, first, span, bounce.data());
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 media_id, UINT64 offset, UINTN size,
                           VOID *buffer) noexcept {
  return Serve("DiskIo.ReadDisk", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    return Transfer(*reinterpret_cast<DiskIo *>(self), media_id, offset, size, static_cast<uint8_t *>(buffer), false);
  });
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 media_id, UINT64 offset, UINTN size,
                            VOID *buffer) noexcept {
  return Serve("DiskIo.WriteDisk", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    return Transfer(*reinterpret_cast<DiskIo *>(self), media_id, offset, size, static_cast<uint8_t *>(buffer), true);
  });
}

void InitDiskIo(DiskIo &d, EFI_BLOCK_IO_PROTOCOL *block_io, FirmwareEnvironment &env) {
  d.protocol.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  d.protocol.ReadDisk = ReadDisk;
  d.protocol.WriteDisk = WriteDisk;
  d.block_io = block_io;
  d.env = &env;
}

constexpr uint8_t kNoType[16] = {};

}  // namespace

// One started controller. Children keep raw pointers to this object, so it must stay at one
// address and outlive them; it owns them, and Stop does not erase it while any are left.
struct PartitionDriver::Disk {
  EFI_HANDLE controller = nullptr;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  std::vector<uint8_t> device_path;  // without its end node
  DiskIo disk_io{};
  std::vector<std::unique_ptr<Child>> children;
};

// One partition, with everything its handle's protocols point to. The static members are the Block
// I/O entry points; they get back to the object through Of, which works only while block_io is the
// first member.
struct PartitionDriver::Child {
  EFI_BLOCK_IO_PROTOCOL block_io;  // first: the protocol pointer is the object's
  // A copy of the disk's media taken in AddChild, with the partition's own LastBlock. Later
  // changes to the disk's media do not show here.
  EFI_BLOCK_IO_MEDIA media;
  DiskIo disk_io;
  Disk *disk;
  uint64_t first_lba;
  EFI_HANDLE handle;
  std::vector<uint8_t> device_path;

  static Child &Of(EFI_BLOCK_IO_PROTOCOL *p) { return *reinterpret_cast<Child *>(p); }

  // The partition's range check, then the disk's own member.
  EFI_STATUS Check(UINT32 media_id, EFI_LBA lba, UINTN size, const void *buffer) const {
    // Compares with the disk's current media rather than the copy in this object, so a partition
    // created on earlier media is refused once the disk's id changes.
    if (media_id != disk->block_io->Media->MediaId) return EFI_MEDIA_CHANGED;
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (size % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    const uint64_t blocks = size / media.BlockSize;
    // Testing lba first keeps the subtraction from wrapping. For a partition of 100 blocks
    // LastBlock is 99, so at lba 98 at most 2 blocks pass; without this check a request could
    // reach the neighbouring partition.
    if (lba > media.LastBlock || blocks > media.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  // Resets the whole disk, since a partition has no device of its own; sibling partitions share
  // the effect.
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended) noexcept {
    return Serve("PartitionBlockIo.Reset", TPL_CALLBACK, [&](FirmwareEnvironment &) {
      if (self == nullptr) return EFI_INVALID_PARAMETER;
      EFI_BLOCK_IO_PROTOCOL *b = Of(self).disk->block_io;
      return b->Reset(b, extended);
    });
  }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                                VOID *buffer) noexcept {
    return Serve("PartitionBlockIo.ReadBlocks", TPL_CALLBACK, [&](FirmwareEnvironment &) {
      if (self == nullptr) return EFI_INVALID_PARAMETER;
      Child &c = Of(self);
      // An empty request succeeds without touching the disk and without a check of media id or
      // lba, but a null buffer is still an error.
      if (size == 0) return buffer == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
      const EFI_STATUS s = c.Check(media_id, lba, size, buffer);
      if (EFI_ERROR(s)) return s;
      EFI_BLOCK_IO_PROTOCOL *b = c.disk->block_io;
      return b->ReadBlocks(b, media_id, c.first_lba + lba, size, buffer);
    });
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                                 VOID *buffer) noexcept {
    return Serve("PartitionBlockIo.WriteBlocks", TPL_CALLBACK, [&](FirmwareEnvironment &) {
      if (self == nullptr) return EFI_INVALID_PARAMETER;
      Child &c = Of(self);
      // Uses the flag copied when the partition was created, and comes before the size test, so
      // even an empty write to read-only media is refused.
      if (c.media.ReadOnly) return EFI_WRITE_PROTECTED;
      if (size == 0) return buffer == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
      const EFI_STATUS s = c.Check(media_id, lba, size, buffer);
      if (EFI_ERROR(s)) return s;
      EFI_BLOCK_IO_PROTOCOL *b = c.disk->block_io;
      return b->WriteBlocks(b, media_id, c.first_lba + lba, size, buffer);
    });
  }
  // Flushes the whole disk, so writes made through sibling partitions are included.
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *self) noexcept {
    return Serve("PartitionBlockIo.FlushBlocks", TPL_CALLBACK, [&](FirmwareEnvironment &) {
      if (self == nullptr) return EFI_INVALID_PARAMETER;
      EFI_BLOCK_IO_PROTOCOL *b = Of(self).disk->block_io;
      return b->FlushBlocks(b);
    });
  }
};

PartitionDriver::PartitionDriver(FirmwareEnvironment &env) : env_(env) {
  binding_.protocol.Supported = Supported;
  binding_.protocol.Start = Start;
  binding_.protocol.Stop = Stop;
  binding_.protocol.Version = kVersion;
  // Start and Stop are static and receive only the protocol pointer; the owner stored beside it
  // leads back to this driver.
  binding_.owner = this;
}

// Defined here because destroying the disks needs the complete Disk and Child types.
PartitionDriver::~PartitionDriver() = default;

// Publishes the binding on the image's own handle. The handle argument is a local copy, so passing
// its address to the install call changes nothing for the caller.
EFI_STATUS EFIAPI PartitionDriver::Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *) noexcept {
  PartitionDriver &d = *g_installing;
  d.binding_.protocol.ImageHandle = image;
  d.binding_.protocol.DriverBindingHandle = image;
  return d.env_.handles().InstallProtocolInterface(&image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   &d.binding_.protocol);
}

// Works once: after image_ has been set, further calls return EFI_ALREADY_STARTED. The status is
// that of StartLinkedDriver.
EFI_STATUS PartitionDriver::Install() {
  if (image_ != nullptr) return EFI_ALREADY_STARTED;
  g_installing = this;
  const EFI_STATUS status = env_.StartLinkedDriver(Entry, &image_);
  g_installing = nullptr;
  return status;
}

// Returns null for a controller that was never started or has been stopped. StartDisk uses this to
// refuse a second start, Stop to refuse an unknown controller.
PartitionDriver::Disk *PartitionDriver::FindDisk(EFI_HANDLE controller) {
  for (auto &d : disks_)
    if (d->controller == controller) return d.get();
  return nullptr;
}

// Decides from the media description alone and reads no blocks, so a disk without partitions is
// supported too.
EFI_STATUS EFIAPI PartitionDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller,
                                             EFI_DEVICE_PATH_PROTOCOL *) noexcept {
  return Serve("PartitionDriver.Supported", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    HandleDatabase &db = env.handles();
    void *path = nullptr;
    // A GET_PROTOCOL open leaves nothing to close, so the early returns need no cleanup for it.
    // The device path is required because each partition's path is built by extending it.
    if (EFI_ERROR(db.OpenProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, self->DriverBindingHandle,
                                  controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
      return EFI_UNSUPPORTED;
    void *interface = nullptr;
    // Opening BY_DRIVER is the test for whether the disk is free: it fails if a driver already
    // holds it, and that status is passed on.
    EFI_STATUS s = db.OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &interface, self->DriverBindingHandle,
                                   controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    const EFI_BLOCK_IO_MEDIA *media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface)->Media;
    // Partitions made by AddChild have LogicalPartition set, so the driver does not bind to its
    // own children. The size test accepts powers of two from 512: 4096 & 4095 is 0, while 520 &
    // 519 is 512 and is refused. ScanMbr relies on the minimum, as it reads up to byte 511 of a
    // block.
    const bool whole_disk = media != nullptr && !media->LogicalPartition && media->BlockSize >= 512 &&
                            (media->BlockSize & (media->BlockSize - 1)) == 0;
    // The open was only a probe. Left in place, it would make the BY_DRIVER open in StartDisk
    // fail.
    db.CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, self->DriverBindingHandle, controller);
    return whole_disk ? EFI_SUCCESS : EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI PartitionDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller,
                                         EFI_DEVICE_PATH_PROTOCOL *) noexcept {
  return Serve("PartitionDriver.Start", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    PartitionDriver &d = Of(self);
    return d.StartDisk(controller);
  });
}

// Takes the disk, publishes Disk I/O on it and scans for partitions. Once Disk I/O is installed
// the result is success, whether or not any partition is found or the scan can read the disk;
// every earlier failure leaves the controller as it was.
EFI_STATUS PartitionDriver::StartDisk(EFI_HANDLE controller) {
  HandleDatabase &db = env_.handles();
  if (FindDisk(controller) != nullptr) return EFI_ALREADY_STARTED;
  void *path = nullptr, *interface = nullptr;
  if (EFI_ERROR(db.OpenProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, image_, controller,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_UNSUPPORTED;
  const std::optional<size_t> path_bytes = DevicePathTotalBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path));
  if (!path_bytes) return EFI_UNSUPPORTED;
  EFI_STATUS s = db.OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &interface, image_, controller,
                                 EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto disk = std::make_unique<Disk>();
  disk->controller = controller;
  disk->block_io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface);
  const auto *p = static_cast<const uint8_t *>(path);
  // Dropping the 4-byte end node lets AddChild append a partition node and a new end node.
  disk->device_path.assign(p, p + *path_bytes - END_DEVICE_PATH_LENGTH);
  InitDiskIo(disk->disk_io, disk->block_io, env_);
  EFI_HANDLE h = controller;
  // From here others can call through the pointer into disk_io, so the Disk is filled in first.
  // Moving the unique_ptr into disks_ afterwards does not move the object.
  s = db.InstallProtocolInterface(&h, &EFI_DISK_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &disk->disk_io.protocol);
  if (EFI_ERROR(s)) {
    db.CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, image_, controller);
    return s;
  }
  Disk &d = *disk;
  disks_.push_back(std::move(disk));
  if (d.block_io->Media->MediaPresent) {
    ScanGpt(d);
    // MBR entries are looked at only if GPT gave no child. ScanMbr in turn gives up on a
    // protective entry, so a GPT disk with a damaged header shows no partitions rather than one
    // covering the disk.
    if (d.children.empty()) ScanMbr(d);
  }
  return EFI_SUCCESS;
}

// Reads the primary header at block 1 and then its entry array, adding nothing until both
// checksums match. Any failure returns silently with no children, which sends StartDisk on to
// ScanMbr; the backup header is not consulted.
void PartitionDriver::ScanGpt(Disk &disk) {
  const EFI_BLOCK_IO_MEDIA &m = *disk.block_io->Media;
  const uint32_t block = m.BlockSize;
  TransferBuffer header(env_, block);
  if (header.data() == nullptr ||
      EFI_ERROR(disk.block_io->ReadBlocks(disk.block_io, m.MediaId, 1, block, header.data())))
    return;
  const uint8_t *h = header.data();
  if (std::memcmp(h, "EFI PART", 8) != 0) return;
  const uint32_t header_size = static_cast<uint32_t>(Le(h + 12, 4));
  // The last field read below ends at byte 91, so a shorter header could not hold them all.
  if (header_size < 92 || header_size > block) return;
  uint8_t copy[512];
  std::memcpy(copy, h, header_size);
  // The header's checksum is defined with its own field as zero, so the field is cleared in the
  // copy while h keeps the stored value for the comparison.
  std::memset(copy + 16, 0, 4);
  if (Crc32(copy, header_size) != Le(h + 16, 4)) return;
  const uint64_t entries_lba = Le(h + 72, 8);
  const uint32_t count = static_cast<uint32_t>(Le(h + 80, 4));
  const uint32_t entry_size = static_cast<uint32_t>(Le(h + 84, 4));
  const uint64_t first_usable = Le(h + 40, 8), last_usable = Le(h + 48, 8);
  // Limits the size of the array before it is multiplied out and allocated. The minimum of 128
  // bytes also covers the fields read from each entry, which end at byte 47.
  if (count == 0 || count > kMaxGptEntries || entry_size < 128 || entry_size % 8 != 0 || entry_size > 1024) return;
  if (last_usable > m.LastBlock || first_usable > last_usable) return;
  const uint64_t bytes = uint64_t{count} * entry_size;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which is 32 blocks of 512
  // or 4 of 4096.
  const uint64_t blocks = (bytes + block - 1) / block;
  // Blocks 0 and 1 hold the MBR and the header, so the array cannot start there. The test against
  // LastBlock comes before the subtraction so that it cannot wrap.
  if (entries_lba < 2 || entries_lba > m.LastBlock || blocks > m.LastBlock + 1 - entries_lba) return;
  TransferBuffer entries(env_, blocks * block);
  if (entries.data() == nullptr ||
      EFI_ERROR(disk.block_io->ReadBlocks(disk.block_io, m.MediaId, entries_lba, blocks * block, entries.data())))
    return;
  // Covers exactly the entries, not the padding read to fill the last block.
  if (Crc32(entries.data(), bytes) != Le(h + 88, 4)) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = entries.data() + uint64_t{i} * entry_size;
    // An unused slot is skipped rather than ending the loop, since used ones may follow it.
    if (std::memcmp(e, kNoType, 16) == 0) continue;
    const uint64_t first = Le(e + 32, 8), last = Le(e + 40, 8);
    if (first < first_usable || last > last_usable || first > last) continue;  // outside the usable blocks
    // The number is the slot index plus one, so empty slots leave gaps and a partition's number
    // does not depend on the others. The last block is inclusive: 2048 to 4095 makes 2048 blocks.
    AddChild(disk, i + 1, first, last - first + 1, e + 16, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
  }
}

// Adds up to four primary partitions from block 0. The table sits in the first 512 bytes whatever
// the block size, and the starts and counts in it are taken as blocks of the disk's own size.
void PartitionDriver::ScanMbr(Disk &disk) {
  const EFI_BLOCK_IO_MEDIA &m = *disk.block_io->Media;
  TransferBuffer sector(env_, m.BlockSize);
  if (sector.data() == nullptr ||
      EFI_ERROR(disk.block_io->ReadBlocks(disk.block_io, m.MediaId, 0, m.BlockSize, sector.data())))
    return;
  const uint8_t *s = sector.data();
  if (s[510] != 0x55 || s[511] != 0xAA) return;
  // All four types are checked before any child is made, so a protective entry in the last slot
  // still stops the scan.
  for (int i = 0; i < 4; ++i)
    if (s[446 + 16 * i + 4] == 0xEE) return;  // a protective MBR: the disk is GPT (one that failed its checks)
  // Only the 4-byte disk signature is filled in and the rest stays zero, because the device path
  // node has a 16-byte field for both signature kinds. All partitions of the disk share it.
  uint8_t signature[16] = {};
  std::memcpy(signature, s + 440, 4);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t *e = s + 446 + 16 * i;
    const uint8_t type = e[4];
    const uint64_t first = Le(e + 8, 4), count = Le(e + 12, 4);
    // Extended containers are not followed, so logical partitions inside them get no handle.
    if (type == 0 || count == 0 || type == 0x05 || type == 0x0F || type == 0x85) continue;  // empty or extended
    // Start 0 would include the partition table itself. A range running past the end of the disk
    // is dropped, not shortened.
    if (first == 0 || first > m.LastBlock || count > m.LastBlock + 1 - first) continue;
    AddChild(disk, i + 1, first, count, signature, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  }
}

// Builds a Child and publishes it on a new handle. A failure is not reported: the half-made child
// is destroyed, and the scan goes on with the next entry.
void PartitionDriver::AddChild(Disk &disk, uint32_t number, uint64_t first_lba, uint64_t blocks,
                               const uint8_t signature[16], uint8_t mbr_type, uint8_t signature_type) {
  auto child = std::make_unique<Child>();
  Child &c = *child;
  c.disk = &disk;
  c.first_lba = first_lba;
  // A null handle asks the install call to create a new one and store it here.
  c.handle = nullptr;
  c.media = *disk.block_io->Media;
  c.media.LogicalPartition = TRUE;
  c.media.LastBlock = blocks - 1;
  c.media.LowestAlignedLba = 0;
  c.block_io.Revision = disk.block_io->Revision;
  // Points into the Child itself, so the object must not be copied or moved after this.
  c.block_io.Media = &c.media;
  c.block_io.Reset = Child::Reset;
  c.block_io.ReadBlocks = Child::Read;
  c.block_io.WriteBlocks = Child::Write;
  c.block_io.FlushBlocks = Child::Flush;
  InitDiskIo(c.disk_io, &c.block_io, env_);
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header.Type = MEDIA_DEVICE_PATH;
  hd.Header.SubType = MEDIA_HARDDRIVE_DP;
  hd.Header.Length[0] = sizeof(HARDDRIVE_DEVICE_PATH);
  hd.Header.Length[1] = 0;
  hd.PartitionNumber = number;
  hd.PartitionStart = first_lba;
  hd.PartitionSize = blocks;
  std::memcpy(hd.Signature, signature, 16);
  hd.MBRType = mbr_type;
  hd.SignatureType = signature_type;
  c.device_path = disk.device_path;
  const auto *node = reinterpret_cast<const uint8_t *>(&hd);
  c.device_path.insert(c.device_path.end(), node, node + sizeof hd);
  // The path is complete now. Its data() pointer gets installed below, so the vector must not grow
  // or be reassigned while the child exists.
  c.device_path.insert(c.device_path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  HandleDatabase &db = env_.handles();
  const ProtocolPair pairs[] = {{&EFI_DEVICE_PATH_PROTOCOL_GUID, c.device_path.data()},
                                {&EFI_BLOCK_IO_PROTOCOL_GUID, &c.block_io},
                                {&EFI_DISK_IO_PROTOCOL_GUID, &c.disk_io.protocol}};
  if (EFI_ERROR(db.InstallMultipleProtocolInterfaces(&c.handle, pairs))) return;
  void *parent = nullptr;
  // Records the child's handle as a user of the disk's Block I/O. This is how the driver model
  // knows the partition as a child of this controller and can name it in a later Stop.
  if (EFI_ERROR(db.OpenProtocol(disk.controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &parent, image_, c.handle,
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
    db.UninstallMultipleProtocolInterfaces(c.handle, pairs);
    return;
  }
  disk.children.push_back(std::move(child));
}

// Removes one partition, or leaves it as it was if its protocols are still in use. A handle that
// is not a child of this disk is refused.
EFI_STATUS PartitionDriver::StopChild(Disk &disk, EFI_HANDLE handle) {
  auto it = std::find_if(disk.children.begin(), disk.children.end(),
                         [&](const auto &c) { return c->handle == handle; });
  if (it == disk.children.end()) return EFI_INVALID_PARAMETER;
  Child &c = **it;
  HandleDatabase &db = env_.handles();
  // Done while the child's handle is still valid: uninstalling its last protocol ends the handle,
  // and the open record names it.
  db.CloseProtocol(disk.controller, &EFI_BLOCK_IO_PROTOCOL_GUID, image_, c.handle);
  // Must list the same GUIDs and pointers as AddChild installed, since an interface is matched by
  // both.
  const ProtocolPair pairs[] = {{&EFI_DEVICE_PATH_PROTOCOL_GUID, c.device_path.data()},
                                {&EFI_BLOCK_IO_PROTOCOL_GUID, &c.block_io},
                                {&EFI_DISK_IO_PROTOCOL_GUID, &c.disk_io.protocol}};
  const EFI_STATUS s = db.UninstallMultipleProtocolInterfaces(c.handle, pairs);
  if (EFI_ERROR(s)) {
    // Someone still holds the partition: it stays, with its open of the disk.
    void *parent = nullptr;
    db.OpenProtocol(disk.controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &parent, image_, c.handle,
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return s;
  }
  // Frees the memory behind the interfaces, so it must come after they are uninstalled.
  disk.children.erase(it);
  return EFI_SUCCESS;
}

// With a list of children it stops just those and keeps the disk; with a count of zero it lets go
// of the disk itself. A full stop therefore takes two calls, children first.
EFI_STATUS EFIAPI PartitionDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count,
                                        EFI_HANDLE *children) noexcept {
  return Serve("PartitionDriver.Stop", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    PartitionDriver &d = Of(self);
    Disk *disk = d.FindDisk(controller);
    if (disk == nullptr) return EFI_DEVICE_ERROR;
    if (count != 0) {
      EFI_STATUS result = EFI_SUCCESS;
      for (UINTN i = 0; i < count; ++i) {
        const EFI_STATUS s = d.StopChild(*disk, children[i]);
        // Carries on after a failure so that the remaining children are still stopped; a single
        // failure is enough to make the result an error.
        if (EFI_ERROR(s)) result = EFI_DEVICE_ERROR;
      }
      return result;
    }
    if (!disk->children.empty()) return EFI_DEVICE_ERROR;
    HandleDatabase &db = d.env_.handles();
    // Comes before anything is given up: if Disk I/O is still in use, the disk stays started and
    // still holds its Block I/O.
    EFI_STATUS s = db.UninstallProtocolInterface(controller, &EFI_DISK_IO_PROTOCOL_GUID, &disk->disk_io.protocol);
    if (EFI_ERROR(s)) return s;
    db.CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, d.image_, controller);
    // Destroys the Disk, so it comes last, after the uninstall that needed the address of its
    // disk_io.
    d.disks_.erase(std::find_if(d.disks_.begin(), d.disks_.end(), [&](const auto &x) { return x.get() == disk; }));
    return EFI_SUCCESS;
  });
}

}  // namespace host
