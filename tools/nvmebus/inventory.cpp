#include "tools/nvmebus/inventory.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "efi/protocol/block_io.h"
#include "efi/protocol/component_name2.h"
#include "efi/protocol/device_path.h"
#include "efi/protocol/disk_info.h"
#include "efi/protocol/driver_binding.h"
#include "host/device_path_walk.h"
#include "nvme/identify.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/driver_protocols.h"
#include "tools/nvmebus/device_path_text.h"
#include "tools/nvmebus/efi_names.h"
#include "tools/nvmebus/option_values.h"

namespace nvmebus {
namespace {

// Longest single read when walking a partition table.
constexpr uint64_t kMaxReadBytes = 1 << 20;

// Turns unprintable bytes into spaces and then trims both ends, so space or zero padding
// disappears while inner spaces stay.
std::string Ascii(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// Copies the bytes because a field in Identify data need not be aligned for T. The value is taken
// in host byte order.
template <typename T>
T Field(const uint8_t *p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof(T));
  return v;
}

// Null gives an empty string. The limit of 256 characters ends the walk when a terminator is
// missing, and characters outside ASCII become '?'.
std::string Narrow(const CHAR16 *text) {
  std::string s;
  for (size_t i = 0; text != nullptr && text[i] != 0 && i < 256; ++i)
    s += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return s;
}

const char *StateName(UINT32 state) {
  switch (state) {
    case NVME_CONTROLLER_STATE_OPERATIONAL: return "operational";
    case NVME_CONTROLLER_STATE_FAILED: return "failed";
    case NVME_CONTROLLER_STATE_RECOVERING: return "recovering";
    default: return "unknown";
  }
}

// The driver binding installed by the loaded image, and its handle.
struct DriverHandles {
  // Stays null when no driver binding names the image; `names` can be null even when this is set.
  EFI_HANDLE binding_handle = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *names = nullptr;
};

DriverHandles FindDriver(host::FirmwareEnvironment &env, EFI_HANDLE image) {
  DriverHandles d;
  for (EFI_HANDLE h : env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    auto *binding =
        static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(env.handles().Interface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    // Other drivers may have bindings in the same database; the image handle tells which one
    // belongs to the loaded image.
    if (binding != nullptr && binding->ImageHandle == image) {
      d.binding_handle = h;
      d.names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
          env.handles().Interface(h, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
      break;
    }
  }
  return d;
}

// A null `child` asks for the name of the controller itself. A missing protocol and an error
// status both give an empty string.
std::string ControllerName(const DriverHandles &d, EFI_HANDLE controller, EFI_HANDLE child) {
  if (d.names == nullptr || d.names->GetControllerName == nullptr) return "";
  CHAR16 *name = nullptr;
  const EFI_STATUS status = d.names->GetControllerName(d.names, controller, child, "en-US", &name);
  return EFI_ERROR(status) ? "" : Narrow(name);
}

void DescribeController(host::FirmwareEnvironment &env, const NVME_CONTROLLER_INFO &info, ControllerReport &out) {
  out.started = true;
  out.state = StateName(info.ControllerState);
  out.version = VersionText(info.Version);
  CapabilityReport caps;
  caps.max_queue_entries = info.MaxQueueEntries;
  caps.contiguous_queues = info.ContiguousQueuesRequired != 0;
  // The timeout is counted in units of 500 ms: a value of 20 means 10000 ms.
  caps.ready_timeout_ms = uint32_t{info.ReadyTimeout} * 500;
  // The stride is an exponent over 4 bytes: 0 gives 4 bytes between doorbells, 1 gives 8.
  caps.doorbell_stride = 4u << info.DoorbellStride;
  caps.subsystem_reset = info.SubsystemResetSupported != 0;
  caps.command_sets = info.CommandSetsSupported;
  caps.min_page_size = info.MinPageSize;
  caps.max_page_size = info.MaxPageSize;
  caps.page_size = info.PageSize;
  const uint8_t *id = info.IdentifyController;
  // The pointer comes from the driver, so it is read only if the firmware's memory records an
  // allocation for these 4096 bytes. Otherwise the model, serial, firmware and Identify-based
  // capabilities stay unset.
  if (id != nullptr && env.memory().FindAllocation(id, 4096) != nullptr) {
    out.model = Ascii(id + NVME_IDCTRL_MN, NVME_IDCTRL_MN_LENGTH);
    out.serial = Ascii(id + NVME_IDCTRL_SN, NVME_IDCTRL_SN_LENGTH);
    out.firmware = Ascii(id + NVME_IDCTRL_FR, NVME_IDCTRL_FR_LENGTH);
    const uint8_t mdts = id[NVME_IDCTRL_MDTS];
    // Bits 48 to 51 of CAP give the smallest page size as a power of two over 4096. The transfer
    // limit is another power of two over that page: with 0 in CAP and an MDTS of 5 it is 4096 << 5
    // = 131072 bytes. An MDTS of 0 means no limit and is reported as 0.
    const uint64_t min_page = 4096ull << ((info.Cap >> 48) & 0xF);
    caps.max_transfer = mdts == 0 ? 0 : (min_page << mdts);
    caps.namespaces = Field<uint32_t>(id, NVME_IDCTRL_NN);
    caps.oacs = Field<uint16_t>(id, NVME_IDCTRL_OACS);
    caps.oncs = Field<uint16_t>(id, NVME_IDCTRL_ONCS);
    caps.security_commands = (caps.oacs & 1) != 0;
    caps.hmb_preferred_pages = Field<uint32_t>(id, NVME_IDCTRL_HMPRE);
  }
  out.capabilities = caps;
}

// Reads the namespace's Identify data through Disk Info.
void DescribeIdentify(EFI_DISK_INFO_PROTOCOL *disk_info, NamespaceReport &ns) {
  if (disk_info == nullptr || disk_info->Identify == nullptr) return;
  std::vector<uint8_t> data(4096, 0);
  UINT32 size = static_cast<UINT32>(data.size());
  const EFI_STATUS status = disk_info->Identify(disk_info, data.data(), &size);
  // Recorded before the checks below, so the report shows a failed status too.
  ns.identify_status = StatusName(status);
  // `size` now holds what Disk Info returned; it must reach the end of the LBA format table,
  // because the format index below may select any entry in it.
  if (EFI_ERROR(status) || size < NVME_IDNS_LBAF + NVME_IDNS_LBAF_MAX_ENTRIES * NVME_IDNS_LBAF_ENTRY_SIZE) return;
  ns.identify = true;
  ns.nsze = Field<uint64_t>(data.data(), NVME_IDNS_NSZE);
  const uint8_t flbas = data[NVME_IDNS_FLBAS];
  ns.format_index = NvmeFlbasFormatIndex(flbas, data[NVME_IDNS_NLBAF]);
  ns.extended = NvmeFlbasIsExtended(flbas);
  // The low 16 bits are the metadata size and the next 8 the data size as a power of two:
  // 0x00090008 means 8 metadata bytes and 1 << 9 = 512 data bytes.
  const uint32_t lbaf = Field<uint32_t>(data.data(), NVME_IDNS_LBAF + ns.format_index * NVME_IDNS_LBAF_ENTRY_SIZE);
  ns.metadata_bytes = static_cast<uint16_t>(lbaf & 0xFFFF);
  const uint32_t lbads = (lbaf >> 16) & 0xFF;
  // An exponent outside 9 to 31 gives 0, which also keeps the shift within 32 bits.
  ns.data_bytes = lbads >= 9 && lbads < 32 ? 1u << lbads : 0;
  const uint8_t dps = data[NVME_IDNS_DPS];
  // The low three bits are the protection type and bit 3 its position: 0x09 is type 1 with the
  // protection information first.
  ns.pi_type = dps & 7;
  ns.pi_first = (dps & 8) != 0;
  NamespaceFormat f;
  f.data_bytes = ns.data_bytes;
  f.metadata_bytes = ns.metadata_bytes;
  f.extended = ns.extended;
  f.pi_type = ns.pi_type;
  f.pi_first = ns.pi_first;
  ns.format = FormatName(f);
}

// Reads the partition table through the namespace's Block I/O, into pages
// of the firmware's memory (page alignment meets any IoAlign).
PartitionTable ReadPartitions(host::FirmwareEnvironment &env, EFI_BLOCK_IO_PROTOCOL *bio) {
  // The caller must have checked that Media is set and points to valid memory.
  const EFI_BLOCK_IO_MEDIA &media = *bio->Media;
  EFI_BOOT_SERVICES *bs = env.BootServices();
  BlockReader read = [&](uint64_t lba, uint32_t count, uint8_t *buffer) {
    const uint64_t bytes = uint64_t{count} * media.BlockSize;
    // Refuses the read before allocating, so a size taken from a damaged table cannot ask for more
    // than 1 MiB of pages.
    if (bytes > kMaxReadBytes) return false;
    const UINTN pages = EFI_SIZE_TO_PAGES(bytes);
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &address))) return false;
    void *pages_ptr = reinterpret_cast<void *>(address);
    const EFI_STATUS status = bio->ReadBlocks(bio, media.MediaId, lba, bytes, pages_ptr);
    // The caller's buffer is changed only by a successful read; the pages are freed on both
    // outcomes.
    if (!EFI_ERROR(status)) std::memcpy(buffer, pages_ptr, bytes);
    bs->FreePages(address, pages);
    return !EFI_ERROR(status);
  };
  return ReadPartitionTable(media.BlockSize, media.LastBlock, read);
}

void DescribeNamespace(host::FirmwareEnvironment &env, EFI_HANDLE child, NamespaceReport &ns) {
  ns.handle = DescribeHandle(env, child);
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(env.handles().Interface(child, EFI_DEVICE_PATH_PROTOCOL_GUID));
  NvmeNodeFields node;
  if (FindNvmeNode(path, &node)) {
    ns.nsid = node.nsid;
    ns.eui64 = Eui64Text(node.eui64);
  }
  DescribeIdentify(
      static_cast<EFI_DISK_INFO_PROTOCOL *>(env.handles().Interface(child, EFI_DISK_INFO_PROTOCOL_GUID)), ns);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(env.handles().Interface(child, EFI_BLOCK_IO_PROTOCOL_GUID));
  // Media is also looked up in the firmware's memory before it is dereferenced. On this return
  // block_io and the fields after it keep their defaults.
  if (bio == nullptr || bio->Media == nullptr ||
      env.memory().FindAllocation(bio->Media, sizeof(EFI_BLOCK_IO_MEDIA)) == nullptr)
    return;
  ns.block_io = true;
  const EFI_BLOCK_IO_MEDIA &m = *bio->Media;
  ns.media_id = m.MediaId;
  ns.block_size = m.BlockSize;
  ns.last_block = m.LastBlock;
  // LastBlock is the address of the last block, not a count: 8191 with 512-byte blocks gives 8192
  // * 512 = 4194304 bytes.
  ns.size_bytes = m.BlockSize == 0 ? 0 : (m.LastBlock + 1) * m.BlockSize;
  ns.io_align = m.IoAlign;
  ns.read_only = m.ReadOnly != 0;
  ns.removable = m.RemovableMedia != 0;
  ns.media_present = m.MediaPresent != 0;
  ns.write_caching = m.WriteCaching != 0;
  // An MBR needs at least 512 bytes, as its signature ends at byte 511, so smaller blocks are not
  // searched for partitions.
  if (m.MediaPresent && m.BlockSize >= 512 && bio->ReadBlocks != nullptr) ns.partitions = ReadPartitions(env, bio);
}

}  // namespace

// True when the path names a partition (a hard drive media node): such a
// handle is the partition driver's child, not a namespace.
static bool NamesPartition(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const std::optional<size_t> total = host::DevicePathTotalBytes(path);
  if (!total) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  for (size_t at = 0; at < *total;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + at);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) return true;
    const size_t length = host::DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    at += length;
  }
  return false;
}

std::vector<EFI_HANDLE> NamespaceHandles(host::FirmwareEnvironment &env, EFI_HANDLE controller,
                                         const EFI_DEVICE_PATH_PROTOCOL *controller_path) {
  std::vector<EFI_HANDLE> children = env.handles().Children(controller, nullptr);
  for (EFI_HANDLE h : env.handles().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
    if (h == controller || std::find(children.begin(), children.end(), h) != children.end()) continue;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(env.handles().Interface(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    NvmeNodeFields node;
    if (controller_path != nullptr && DevicePathStartsWith(path, controller_path) && FindNvmeNode(path, &node) &&
        !NamesPartition(path))
      children.push_back(h);
  }
  auto nsid_of = [&](EFI_HANDLE h) {
    NvmeNodeFields node;
    FindNvmeNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(env.handles().Interface(h, EFI_DEVICE_PATH_PROTOCOL_GUID)),
                 &node);
    return node.nsid;
  };
  std::stable_sort(children.begin(), children.end(),
                   [&](EFI_HANDLE a, EFI_HANDLE b) { return nsid_of(a) < nsid_of(b); });
  return children;
}


// A handle without a device path gets an empty text but still lists its protocols.
HandleReport DescribeHandle(host::FirmwareEnvironment &env, EFI_HANDLE handle) {
  HandleReport r;
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(env.handles().Interface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (path != nullptr) r.device_path = DevicePathText(path);
  for (const EFI_GUID &g : env.handles().Protocols(handle)) r.protocols.push_back(GuidName(g));
  return r;
}

void TakeInventory(Platform &platform, EFI_HANDLE image_handle, Report &report) {
  host::FirmwareEnvironment &env = *platform.env;
  const DriverHandles driver = FindDriver(env, image_handle);
  // Without a matching binding, the image handle stands in for the driver's handle.
  if (driver.binding_handle != nullptr) report.driver_handle = DescribeHandle(env, driver.binding_handle);
  else if (image_handle != nullptr) report.driver_handle = DescribeHandle(env, image_handle);
  if (driver.names != nullptr && driver.names->GetDriverName != nullptr) {
    CHAR16 *name = nullptr;
    if (!EFI_ERROR(driver.names->GetDriverName(driver.names, "en-US", &name))) report.driver_name = Narrow(name);
  }
  // Slots and report entries are paired by index, so the caller must size report.controllers
  // beforehand; surplus items on either side are ignored.
  for (size_t i = 0; i < platform.controllers.size() && i < report.controllers.size(); ++i) {
    ControllerSlot &slot = platform.controllers[i];
    ControllerReport &c = report.controllers[i];
    const EFI_HANDLE handle = slot.record->handle();
    c.handle = DescribeHandle(env, handle);
    // Cleared here, as are the namespaces below, so a second inventory into the same report
    // replaces these lists instead of adding to them.
    c.managed_by.clear();
    // An agent that is the loaded driver's binding handle is shown by the driver's name, or by a
    // generic phrase when it gave none.
    for (EFI_HANDLE agent : env.handles().ManagingAgents(handle))
      c.managed_by.push_back(agent == driver.binding_handle && !report.driver_name.empty() ? report.driver_name
                             : agent == driver.binding_handle                            ? "the loaded driver"
                                                                                          : "another driver");
    c.name = ControllerName(driver, handle, nullptr);
    auto *info =
        static_cast<NVME_CONTROLLER_INFO *>(env.handles().Interface(handle, NVME_CONTROLLER_INFO_PROTOCOL_GUID));
    // The signature is checked before any other field of the structure is used.
    if (info != nullptr && info->Signature == NVME_CONTROLLER_INFO_SIGNATURE) DescribeController(env, *info, c);
    c.namespaces.clear();
    for (EFI_HANDLE child : NamespaceHandles(env, handle, slot.record->device_path())) {
      NamespaceReport ns;
      DescribeNamespace(env, child, ns);
      c.namespaces.push_back(std::move(ns));
    }
  }
}

}  // namespace nvmebus
