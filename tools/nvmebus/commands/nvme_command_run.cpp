/*
 * Turns the options of one subcommand into an NVMe command, runs it through the driver on a
 * freshly built platform and collects the outcome in a report. The command is described in the
 * report first, and the packet is then filled from those same report fields, so what is printed is
 * what was sent. After that the order is fixed: build the platform, load the driver, connect the
 * controller, look up the protocol, and only then send or list. A failure in loading, connecting
 * or the lookup ends the run with the report's error set.
 */
#include "tools/nvmebus/commands/nvme_command_run.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "efi/protocol/device_path.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "nvme/names.h"
#include "nvme/opcodes.h"
#include "nvme/queue_entries.h"
#include "tools/nvmebus/platform/boot_error.h"
#include "tools/nvmebus/platform/device_path_text.h"
#include "tools/nvmebus/platform/driver_loading.h"
#include "tools/nvmebus/platform/efi_names.h"
#include "tools/nvmebus/platform/platform.h"

namespace nvmebus {
namespace {

// 64 bits wide so that rounding a 32-bit byte count up to whole pages cannot wrap.
constexpr uint64_t kPage = 4096;
constexpr uint32_t kIdentifyBytes = 4096;
constexpr uint32_t kSmartLogBytes = 512;
constexpr uint32_t kErrorEntryBytes = 64;
constexpr uint32_t kDefaultSecurityBytes = 2048;
constexpr uint8_t kLogErrorInformation = 0x01;
constexpr uint8_t kLogSmartHealth = 0x02;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint32_t kNoCompletion = 0xFFFFFFFF;  // a completion dword the call did not write

// The command a subcommand sends, in the report's fields.
void DescribeCommand(const NvmeCommandOptions &o, NvmeCommandReport *r) {
  // Defaults for the admin commands that read data; the cases below change only what differs.
  // Fields a case leaves alone, such as the NSID of id-ctrl, keep the report's zeros.
  r->admin = true;
  r->direction = DataDirection::kFromController;
  switch (o.kind) {
    case NvmeCommandKind::kIdCtrl:
      r->opcode = NVME_ADMIN_IDENTIFY;
      r->cdw[0] = NVME_CNS_CONTROLLER;
      r->data_length = kIdentifyBytes;
      break;
    case NvmeCommandKind::kIdNs:
      r->opcode = NVME_ADMIN_IDENTIFY;
      // Without a namespace on the command line, namespace 1 is identified.
      r->nsid = o.nsid == 0 ? 1 : o.nsid;
      r->cdw[0] = NVME_CNS_NAMESPACE;
      r->data_length = kIdentifyBytes;
      break;
    case NvmeCommandKind::kSmartLog:
    case NvmeCommandKind::kErrorLog: {
      const bool smart = o.kind == NvmeCommandKind::kSmartLog;
      r->opcode = NVME_ADMIN_GET_LOG_PAGE;
      r->nsid = o.nsid != 0 ? o.nsid : kAllNamespaces;
      // Asking for 0 entries still reads one, since a length of 0 would make the dword count below
      // wrap.
      r->data_length = smart ? kSmartLogBytes : std::max<uint32_t>(1, o.error_entries) * kErrorEntryBytes;
      const uint32_t numd = r->data_length / 4 - 1;  // dwords, zero-based
      // The low half of the count goes to the upper 16 bits of CDW10, the rest to CDW11. For the
      // SMART log, 512 / 4 - 1 = 127, which gives CDW10 = 007f0002h; four error entries are 256
      // bytes, which gives 003f0001h.
      r->cdw[0] = (smart ? kLogSmartHealth : kLogErrorInformation) | (numd & 0xffff) << 16;
      r->cdw[1] = numd >> 16;
      break;
    }
    case NvmeCommandKind::kGetFeature:
      r->opcode = NVME_ADMIN_GET_FEATURES;
      r->nsid = o.nsid;
      // The feature goes to bits 7:0 and the selection to bits 10:8; feature 2 with select 1 gives
      // 102h. The mask keeps a larger select out of the neighbouring bits.
      r->cdw[0] = o.feature_id | uint32_t{o.select & 7u} << 8;
      r->data_length = o.data_length;
      if (r->data_length == 0) r->direction = DataDirection::kNone;
      break;
    case NvmeCommandKind::kSecurityRecv:
      r->opcode = NVME_ADMIN_SECURITY_RECEIVE;
      r->nsid = o.nsid;
      r->data_length = o.data_length != 0 ? o.data_length : kDefaultSecurityBytes;
      // The protocol goes to bits 31:24 and the specific value to bits 23:8, so the defaults 1 and
      // 1 give 01000100h. CDW11 repeats the buffer size as the allocation length.
      r->cdw[0] = uint32_t{o.security_protocol} << 24 | uint32_t{o.security_specific} << 8;
      r->cdw[1] = r->data_length;
      break;
    case NvmeCommandKind::kAdminPassthru:
    case NvmeCommandKind::kIoPassthru:
      r->admin = o.kind == NvmeCommandKind::kAdminPassthru;
      r->opcode = o.opcode;
      r->nsid = o.nsid;
      std::copy(std::begin(o.cdw), std::end(o.cdw), r->cdw);
      r->data_length = o.data_length;
      // A raw command without a length has no data phase, whatever direction was asked for.
      r->direction = o.data_length == 0 ? DataDirection::kNone : o.direction;
      break;
    case NvmeCommandKind::kListNs:
      break;
  }
  r->opcode_name = NvmeOpcodeName(r->admin, r->opcode);
}

// Pages of the firmware's memory (QEMU's guest memory with --qemu) for the
// command's data, given back when the run ends.
class DataBuffer {
 public:
  // Rounds up to whole pages: 512 bytes take one page, 4097 take two. Zero bytes allocate nothing
  // and leave data() null. A failed allocation throws before address_ is set, and no destructor
  // runs for the unfinished object, so nothing is freed by mistake.
  DataBuffer(EFI_BOOT_SERVICES *bs, uint32_t bytes) : bs_(bs), pages_((bytes + kPage - 1) / kPage) {
    if (pages_ == 0) return;
    EFI_PHYSICAL_ADDRESS address = 0;
    const EFI_STATUS status = bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages_, &address);
    if (EFI_ERROR(status)) throw BootError("cannot allocate the data buffer: " + StatusName(status));
    address_ = address;
    // Zeroed so that write data shorter than the transfer is followed by zeros and not by old
    // memory contents.
    std::memset(data(), 0, pages_ * kPage);
  }
  ~DataBuffer() {
    if (address_ != 0) bs_->FreePages(address_, pages_);
  }
  // Not copyable, because two owners would free the same pages twice.
  DataBuffer(const DataBuffer &) = delete;
  DataBuffer &operator=(const DataBuffer &) = delete;
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address_)); }

 private:
  EFI_BOOT_SERVICES *bs_;
  uint64_t pages_;
  EFI_PHYSICAL_ADDRESS address_ = 0;
};

// Sends the command that DescribeCommand left in *r and fills in the result half of the report.
// The buffer lives only for this call, so received data is copied into the report before
// returning. A failed allocation leaves as a BootError and is not put into the report.
void SendCommand(EFI_BOOT_SERVICES *bs, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt, const NvmeCommandOptions &o,
                 NvmeCommandReport *r) {
  DataBuffer buffer(bs, r->direction == DataDirection::kNone ? 0 : r->data_length);
  if (r->direction == DataDirection::kToController)
    std::memcpy(buffer.data(), o.write_data.data(), std::min<size_t>(o.write_data.size(), r->data_length));

  EFI_NVM_EXPRESS_COMMAND command{};
  command.Cdw0.Opcode = r->opcode;
  // All six dwords are marked valid, so a zero is passed on as a zero and not treated as absent.
  command.Flags = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW13_VALID | CDW14_VALID | CDW15_VALID;
  command.Nsid = r->nsid;
  command.Cdw10 = r->cdw[0];
  command.Cdw11 = r->cdw[1];
  command.Cdw12 = r->cdw[2];
  command.Cdw13 = r->cdw[3];
  command.Cdw14 = r->cdw[4];
  command.Cdw15 = r->cdw[5];
  EFI_NVM_EXPRESS_COMPLETION completion{kNoCompletion, kNoCompletion, kNoCompletion, kNoCompletion};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  // Widened before multiplying: 10000 ms becomes 100,000,000 units, and 32 bits would overflow
  // from about 429,500 ms.
  packet.CommandTimeout = uint64_t{o.timeout_ms} * 10000;  // 100 ns units
  packet.TransferBuffer = r->direction == DataDirection::kNone ? nullptr : buffer.data();
  packet.TransferLength = r->direction == DataDirection::kNone ? 0 : r->data_length;
  packet.QueueType = r->admin ? NVME_ADMIN_QUEUE : NVME_IO_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;

  // The null event asks for a blocking call, so the packet, completion and buffer may be read as
  // soon as it returns.
  const EFI_STATUS status = pt->PassThru(pt, r->nsid, &packet, nullptr);
  r->pass_thru_status = StatusName(status);
  r->transfer_length = packet.TransferLength;
  // The completion was filled with ones before the call, and DW3 alone decides whether it was
  // written, since DW0 can hold any value a command returns.
  r->completed = completion.DW3 != kNoCompletion;
  if (r->completed) {
    r->completion[0] = completion.DW0;
    r->completion[1] = completion.DW1;
    r->completion[2] = completion.DW2;
    r->completion[3] = completion.DW3;
    // The upper half of DW3 holds the phase bit in bit 0 and the status above it. The masks select
    // bits without shifting them, so an invalid opcode, status code 1, is stored as 0002h.
    const uint16_t word = static_cast<uint16_t>(completion.DW3 >> 16);
    r->status = static_cast<uint16_t>(word & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK));
    r->status_name = NvmeStatusFieldName(word);
  } else {
    r->status_name = "(no completion)";
  }
  if (r->direction == DataDirection::kFromController && !EFI_ERROR(status)) {
    // The length is what the call reported back, capped at the size asked for so the copy stays
    // inside the buffer.
    r->data.assign(buffer.data(), buffer.data() + std::min(r->transfer_length, r->data_length));
    // Data that came with an error status is kept raw. The status is also 0 when no completion was
    // written, so such data is still decoded if the call itself succeeded.
    if (r->status == 0) r->decoded = DecodeCommandData(r->admin, r->opcode, r->cdw[0], r->cdw[1], r->data);
  }
  if (o.kind == NvmeCommandKind::kGetFeature && r->completed && r->status == 0)
    r->feature_value = DecodeFeatureValue(o.feature_id, completion.DW0);
}

void ListNamespaces(EFI_BOOT_SERVICES *bs, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt, NvmeCommandReport *r) {
  // This value asks GetNextNamespace for the first namespace; each call then replaces it with the
  // next NSID.
  uint32_t nsid = kAllNamespaces;
  EFI_STATUS status;
  // A controller has at most 2^32 - 2 namespaces; the bound stops a walk
  // that never ends.
  for (unsigned guard = 0; guard < (1u << 20); ++guard) {
    status = pt->GetNextNamespace(pt, &nsid);
    if (EFI_ERROR(status)) break;
    ListedNamespace n;
    n.nsid = nsid;
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    const EFI_STATUS built = pt->BuildDevicePath(pt, nsid, &path);
    // A namespace whose path cannot be built stays in the list, with the reason in place of the
    // path.
    if (EFI_ERROR(built)) {
      n.device_path = "(BuildDevicePath: " + StatusName(built) + ")";
    } else {
      n.device_path = DevicePathNodeText(path);  // one node, the namespace's
      // BuildDevicePath allocates the node from pool and leaves it to the caller to free.
      bs->FreePool(path);
    }
    r->namespaces.push_back(n);
  }
  // EFI_NOT_FOUND is the normal end of the walk, so it counts as success, also when it comes at
  // once and the list is empty. Another error keeps its name, and the namespaces found so far stay
  // in the report.
  r->pass_thru_status = StatusName(status == EFI_NOT_FOUND ? EFI_SUCCESS : status);
  r->status_name = "SUCCESS";
}

}  // namespace

std::string NvmeCommandName(NvmeCommandKind kind) {
  switch (kind) {
    case NvmeCommandKind::kIdCtrl: return "id-ctrl";
    case NvmeCommandKind::kIdNs: return "id-ns";
    case NvmeCommandKind::kListNs: return "list-ns";
    case NvmeCommandKind::kSmartLog: return "smart-log";
    case NvmeCommandKind::kErrorLog: return "error-log";
    case NvmeCommandKind::kGetFeature: return "get-feature";
    case NvmeCommandKind::kSecurityRecv: return "security-recv";
    case NvmeCommandKind::kAdminPassthru: return "admin-passthru";
    case NvmeCommandKind::kIoPassthru: return "io-passthru";
  }
  return "?";
}

// Each call builds and tears down its own platform, so nothing carries over between commands. The
// platform must outlive every use of the protocol and of the boot services, which is why the
// report holds copies and no pointers.
NvmeCommandReport RunNvmeCommand(const NvmeCommandOptions &options) {
  NvmeCommandReport r;
  r.command = NvmeCommandName(options.kind);
  r.backend = options.backend == BackendKind::kQemu ? "qemu" : "model";
  r.driver = options.driver == DriverSource::kImage ? "image" : "linked";
  // Done before anything can fail, so a report with an error still says which command was meant.
  DescribeCommand(options, &r);

  BootOptions boot;
  boot.driver = options.driver;
  boot.image_path = options.image_path;
  boot.backend = options.backend;
  boot.qemu_executable = options.qemu_executable;
  boot.controllers.push_back(options.controller);
  const std::string image = DriverImagePath(options.driver, options.image_path);
  Platform platform(boot, [](const CommandRecord &, bool) {});
  ControllerSlot &slot = platform.controllers.at(0);
  r.controller_path = DevicePathText(slot.record->device_path());

  host::FirmwareEnvironment &env = *platform.env;
  EFI_HANDLE image_handle = nullptr;
  std::string load_error;
  const EFI_STATUS loaded = LoadDriver(env, options.driver, image, &image_handle, &load_error);
  if (EFI_ERROR(loaded)) {
    r.error = "the driver did not load: " + StatusName(loaded) + (load_error.empty() ? "" : " (" + load_error + ")");
    return r;
  }
  const EFI_HANDLE handle = slot.record->handle();
  // TRUE connects recursively, so the drivers for child handles are started as well.
  const EFI_STATUS connected = env.BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
  if (EFI_ERROR(connected)) {
    r.error = "connecting the controller: " + StatusName(connected);
    return r;
  }
  // The protocol exists only once the driver has started on this handle, so the lookup has to
  // follow ConnectController.
  auto *pt = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(
      env.handles().Interface(handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
  if (pt == nullptr) {
    r.error = "the controller's handle carries no NVM Express Pass Thru protocol";
    return r;
  }
  if (options.kind == NvmeCommandKind::kListNs) {
    ListNamespaces(env.BootServices(), pt, &r);
  } else {
    SendCommand(env.BootServices(), pt, options, &r);
  }
  return r;
}

}  // namespace nvmebus
