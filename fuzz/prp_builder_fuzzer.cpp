// The PRP builder (NvmeBuildPrp) on a fake controller record against a
// reference written from the rules: PRP1 is the buffer's bus address, which
// must be dword aligned; a buffer that ends in the first memory page needs
// nothing more, one that ends in the next page gets that page in PRP2, and a
// longer one gets in PRP2 the address of a list page whose entries are the
// following pages, one page-sized entry each, as many as one page holds. A
// few commands may not use a list (Identify, Set Features and the namespace
// commands always; Get Features, Get Log Page, the security commands, and
// on I/O queues Dataset Management and the reservations, up to version
// 1.1). The list page is the caller's (a record with its host address at
// byte 32 and bus address at byte 40), or the controller's own page mapped
// through PCI I/O for this command.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "controller/controller.h"
#include "fuzz/fuzz_rig.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/dma_buffer_set.h"

namespace {

using fuzzrig::Require;

constexpr uint64_t kSentinel = 0x5A5A5A5A5A5A5A5Aull;
constexpr uint64_t kListBus = 0x7700000000ull;  // the bus address of either list page

// What the fake PCI I/O's Map does: its status and how many bytes it maps.
struct MapBehaviour {
  EFI_STATUS status = EFI_SUCCESS;
  UINTN mapped = 0;  // 0: all that was asked
  int maps = 0;
  int unmaps = 0;
  void *live = nullptr;
};
MapBehaviour g_map;
int g_mapping_token;

EFI_STATUS EFIAPI FakeMap(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION operation, VOID *, UINTN *bytes,
                          EFI_PHYSICAL_ADDRESS *device, VOID **mapping) {
  Require(operation == EfiPciIoOperationBusMasterCommonBuffer, "the list page is not mapped as a common buffer");
  ++g_map.maps;
  if (EFI_ERROR(g_map.status)) return g_map.status;
  if (g_map.mapped != 0 && g_map.mapped < *bytes) *bytes = g_map.mapped;
  *device = kListBus;
  *mapping = &g_mapping_token;
  g_map.live = &g_mapping_token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUnmap(EFI_PCI_IO_PROTOCOL *, VOID *mapping) {
  Require(mapping == g_map.live, "Unmap of a mapping that is not live");
  ++g_map.unmaps;
  g_map.live = nullptr;
  return EFI_SUCCESS;
}

bool InList(const uint8_t *list, size_t n, uint8_t opcode) {
  for (size_t i = 0; i < n; ++i) {
    if (list[i] == opcode) return true;
  }
  return false;
}

bool MayNotUseList(bool admin, uint8_t opcode, uint32_t version) {
  static const uint8_t kAdminNever[] = {NVME_ADMIN_IDENTIFY, NVME_ADMIN_SET_FEATURES, NVME_ADMIN_NAMESPACE_ATTACHMENT,
                                        NVME_ADMIN_NAMESPACE_MANAGEMENT};
  static const uint8_t kAdminOld[] = {NVME_ADMIN_GET_FEATURES, NVME_ADMIN_GET_LOG_PAGE, NVME_ADMIN_SECURITY_SEND,
                                      NVME_ADMIN_SECURITY_RECEIVE};
  static const uint8_t kIoOld[] = {NVME_IO_DATASET_MANAGEMENT, NVME_IO_RESERVATION_ACQUIRE,
                                   NVME_IO_RESERVATION_REGISTER, NVME_IO_RESERVATION_RELEASE};
  const bool old = version <= NVME_VERSION_1_1_0;
  if (admin) return InList(kAdminNever, 4, opcode) || (old && InList(kAdminOld, 4, opcode));
  return old && InList(kIoOld, 4, opcode);
}

const uint8_t kOpcodes[] = {NVME_IO_READ, NVME_IO_WRITE, NVME_ADMIN_IDENTIFY, NVME_ADMIN_SET_FEATURES,
                            NVME_ADMIN_GET_FEATURES, NVME_ADMIN_GET_LOG_PAGE, NVME_ADMIN_SECURITY_SEND,
                            NVME_ADMIN_SECURITY_RECEIVE, NVME_ADMIN_NAMESPACE_ATTACHMENT,
                            NVME_ADMIN_NAMESPACE_MANAGEMENT, NVME_IO_DATASET_MANAGEMENT,
                            NVME_IO_RESERVATION_ACQUIRE, NVME_IO_RESERVATION_REGISTER, NVME_IO_RESERVATION_RELEASE};
const uint32_t kVersions[] = {NVME_VERSION_1_0_0, NVME_VERSION_1_1_0, NVME_VERSION_1_2_0, NVME_VERSION_1_4_0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t page = uint64_t{4096} << in.ConsumeIntegralInRange<unsigned>(0, 4);
  const uint64_t entries_per_list = page / 8;
  const uint32_t version = in.PickValueInArray(kVersions);
  const bool admin = in.ConsumeBool();
  const uint8_t opcode = in.ConsumeBool() ? in.PickValueInArray(kOpcodes) : in.ConsumeIntegral<uint8_t>();
  const uint64_t address = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>()
                                            : 0x100000000ull + in.ConsumeIntegralInRange<uint64_t>(0, 3 * page);
  const uint64_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, (entries_per_list + 3) * page)
                                           : in.ConsumeIntegral<uint64_t>();
  // 0: the caller's list page; 1: a caller record without a page; 2: the
  // controller's page; 3: the controller's page missing; 4: the controller's
  // page without ListHostAddress/ListMapping out pointers.
  const uint8_t list_kind = in.ConsumeIntegralInRange<uint8_t>(0, 4);
  g_map = MapBehaviour{};
  if (in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0) g_map.status = EFI_DEVICE_ERROR;
  if (in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0) g_map.mapped = in.ConsumeIntegralInRange<UINTN>(1, page);

  // The list page, exactly one page, filled with a sentinel.
  std::unique_ptr<uint64_t[]> list(new uint64_t[entries_per_list]);
  for (uint64_t i = 0; i < entries_per_list; ++i) list[i] = kSentinel;

  NVME_DMA_BUFFER_SET buffers;
  std::memset(&buffers, 0, sizeof(buffers));
  buffers.PrpListPage = list_kind == 3 ? nullptr : list.get();
  EFI_PCI_IO_PROTOCOL pci_io;
  std::memset(&pci_io, 0, sizeof(pci_io));
  pci_io.Map = FakeMap;
  pci_io.Unmap = FakeUnmap;
  std::unique_ptr<NVME_CONTROLLER_INFO> record(new NVME_CONTROLLER_INFO);
  std::memset(record.get(), 0, sizeof(*record));
  record->PageSize = static_cast<UINT32>(page);
  record->Version = version;
  record->PciIo = &pci_io;
  record->DmaBufferSet = &buffers;
  // A caller's record: host address at byte 32, bus address at byte 40.
  uint8_t descriptor[48] = {};
  VOID *descriptor_host = list_kind == 1 ? nullptr : list.get();
  const uint64_t descriptor_bus = kListBus;
  std::memcpy(descriptor + 32, &descriptor_host, sizeof(descriptor_host));
  std::memcpy(descriptor + 40, &descriptor_bus, sizeof(descriptor_bus));

  NVME_COMMAND_REQUEST request;
  std::memset(&request, 0, sizeof(request));
  request.Opcode = opcode;
  request.AdminQueue = admin ? 1 : 0;
  request.Prp2 = kSentinel;
  VOID *list_host = nullptr;
  VOID *list_mapping = nullptr;
  UINT64 described = kSentinel;
  const bool own_page = list_kind >= 2;
  const EFI_STATUS status =
      NvmeBuildPrp(record.get(), &request, length, address, own_page ? nullptr : descriptor,
                   list_kind == 4 ? nullptr : &list_host, list_kind == 4 ? nullptr : &list_mapping, &described);

  // The reference. The case is described only when a check fails.
  auto check = [&](bool condition, const char *why, const char *detail = "", uint64_t entry = ~0ull) {
    if (condition) return;
    std::ostringstream what;
    what << why << detail;
    if (entry != ~0ull) what << " " << entry;
    what << ": page " << page << " length " << length << " address 0x" << std::hex << address << std::dec
         << " opcode " << int{opcode} << (admin ? " admin" : " io") << " list kind " << int{list_kind};
    fuzzrig::Finding(what.str());
  };
  if ((address & 3) != 0) {
    check(status == EFI_INVALID_PARAMETER && described == 0, "an unaligned PRP1 was taken");
    return 0;
  }
  check(request.Prp1 == address, "PRP1 is not the buffer");
  uint64_t first = page - (address % page);
  if (length < first) first = length;
  const uint64_t rest = length - first;
  if (rest == 0) {
    check(status == EFI_SUCCESS && described == first && request.Prp2 == kSentinel, "one page");
    check(g_map.maps == 0, "one page mapped a list");
    return 0;
  }
  if (rest <= page) {
    check(status == EFI_SUCCESS && described == length && request.Prp2 == address + first, "two pages");
    check(g_map.maps == 0, "two pages mapped a list");
    return 0;
  }
  auto refused = [&](EFI_STATUS expected, const char *why) {
    check(status == expected, "status of a refused list: ", why);
    check(described == page + first, "described length of a refused list: ", why);
    check(g_map.live == nullptr, "a refused list left its page mapped: ", why);
    check(list[0] == kSentinel, "a refused list was written: ", why);
  };
  if (MayNotUseList(admin, opcode, version)) return refused(EFI_BAD_BUFFER_SIZE, "command without lists"), 0;
  if (list_kind == 1) return refused(EFI_OUT_OF_RESOURCES, "caller record without a page"), 0;
  if (list_kind == 4) return refused(EFI_INVALID_PARAMETER, "no out pointers"), 0;
  if (list_kind == 3) return refused(EFI_OUT_OF_RESOURCES, "no controller page"), 0;
  if (list_kind == 2 && EFI_ERROR(g_map.status)) return refused(g_map.status, "Map failed"), 0;
  if (list_kind == 2 && g_map.mapped != 0 && g_map.mapped < page) {
    return refused(EFI_OUT_OF_RESOURCES, "short mapping"), 0;
  }

  const uint64_t pages_needed = rest / page + (rest % page != 0 ? 1 : 0);
  const uint64_t entries = pages_needed < entries_per_list ? pages_needed : entries_per_list;
  const uint64_t covered = rest < entries_per_list * page ? rest : entries_per_list * page;
  check(status == EFI_SUCCESS, "a list was refused");
  check(described == first + covered, "described length of a list");
  check(request.Prp2 == kListBus, "PRP2 is not the list page");
  check(list_host == list.get(), "the list's host address was not returned");
  if (list_kind == 2) {
    check(g_map.maps == 1 && g_map.unmaps == 0 && list_mapping == &g_mapping_token,
          "the controller's page is not left mapped for the caller");
  }
  for (uint64_t i = 0; i < entries_per_list; ++i) {
    const uint64_t want = i < entries ? address + first + i * page : kSentinel;
    check(list[i] == want, "list entry", "", i);
  }
  return 0;
}
