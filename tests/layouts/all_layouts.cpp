// Compile-time proof of the fixed layouts: this file includes every UEFI
// declaration and every shared record header, whose static_asserts fix each
// size and offset, and adds the checks that span several headers (distinct
// GUIDs, record signatures, list helper behaviour). It is compiled with the
// driver's flags for the host and, when the image is built, for the
// firmware target too, so both views of the layouts are proven identical.
#include "efi/efi.h"
#include "nvmebus/command_request.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/controller_name_table.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/legacy_disk.h"
#include "nvmebus/list.h"
#include "nvmebus/namespace_info.h"
#include "nvmebus/pass_thru_instance.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/queue_state.h"
#include "nvmebus/security_state.h"
#include "nvmebus/smm_handoff.h"
#include "nvmebus/tcg_discovery.h"

namespace {

constexpr UINT32 FourChars(char a, char b, char c, char d) {
  return UINT32(UINT8(a)) | (UINT32(UINT8(b)) << 8) | (UINT32(UINT8(c)) << 16) | (UINT32(UINT8(d)) << 24);
}
constexpr UINT64 EightChars(const char (&s)[9]) {
  UINT64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | UINT8(s[i]);
  return v;
}

static_assert(NVME_CONTROLLER_INFO_SIGNATURE == FourChars('N', 'V', 'M', 'C'));
static_assert(NVME_NAMESPACE_INFO_SIGNATURE == FourChars('N', 'V', 'M', 'E'));
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == EightChars("IBI SYST"));
static_assert(EFI_BOOT_SERVICES_SIGNATURE == EightChars("BOOTSERV"));
static_assert(EFI_RUNTIME_SERVICES_SIGNATURE == EightChars("RUNTSERV"));
static_assert(SMM_HANDOFF_SIGNATURE[0] == 'D' && SMM_HANDOFF_SIGNATURE[7] == 'M');

// The SMM handoff header is the communicate header without its data.
static_assert(sizeof(SMM_HANDOFF_HEADER) == EFI_SMM_COMMUNICATE_HEADER_SIZE);
// The media copy handed to SMM is a whole media record.
static_assert(SMM_HANDOFF_MEDIA_COPY_SIZE == sizeof(EFI_BLOCK_IO_MEDIA));
// The start-time progress code.
static_assert((EFI_IO_BUS_ATA_ATAPI | EFI_IOB_PC_INIT) == 0x02080000);
// Common-buffer attributes of the DMA buffer set.
static_assert((EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED) == 0x880);
// Pass-through attributes the driver offers.
static_assert((EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
               EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM) == 0x0B);

// Every GUID the project names. The reset event group of the platform is the
// standard reset-system group, so it appears once.
constexpr const EFI_GUID *kGuids[] = {
    &EFI_PCI_IO_PROTOCOL_GUID,
    &EFI_DEVICE_PATH_PROTOCOL_GUID,
    &EFI_DRIVER_BINDING_PROTOCOL_GUID,
    &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
    &EFI_BLOCK_IO_PROTOCOL_GUID,
    &EFI_DISK_INFO_PROTOCOL_GUID,
    &EFI_DISK_INFO_NVME_INTERFACE_GUID,
    &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
    &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
    &EFI_SMM_COMMUNICATION_PROTOCOL_GUID,
    &EFI_RESET_NOTIFICATION_PROTOCOL_GUID,
    &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID,
    &PCD_PROTOCOL_GUID,
    &EFI_PCD_PROTOCOL_GUID,
    &EFI_TCG2_PROTOCOL_GUID,
    &EFI_LOADED_IMAGE_PROTOCOL_GUID,
    &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
    &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
    &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE,
    &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE,
    &EFI_EVENT_GROUP_READY_TO_BOOT,
    &EFI_EVENT_GROUP_RESET_SYSTEM,
    &EFI_END_OF_DXE_EVENT_GROUP_GUID,
    &EFI_EVENT_LEGACY_BOOT_GUID,
    &CONTROLLER_START_HOOK_PROTOCOL_GUID,
    &PASSWORD_SECURITY_HOOK_PROTOCOL_GUID,
    &TCG_SECURITY_HOOK_PROTOCOL_GUID,
    &BLOCK_WRITE_POLICY_PROTOCOL_GUID,
    &TPM_SERV_PROTOCOL_GUID,
    &HANDOFF_TRIGGER_PROTOCOL_GUID,
    &LEGACY_DISK_SERVICE_PROTOCOL_GUID,
    &PCI_DEVICE_HOOK_PROTOCOL_GUID,
    &CONTROLLER_START_HOOK_MARKER_GUID,
    &PASSWORD_SECURITY_MARKER_GUID,
    &TCG_SECURITY_MARKER_GUID,
    &SMM_HANDOFF_COMMUNICATE_GUID,
    &TPM_SERV_FLAGS_VARIABLE_GUID,
    &MEMORY_ONLY_RESET_CONTROL_GUID,
    &NVME_DRIVER_CALLER_ID_GUID,
    &NVME_CONTROLLER_INFO_PROTOCOL_GUID,
    &NVME_EXECUTE_COMMAND_PROTOCOL_GUID,
    &CONTROLLER_STARTED_MARKER_GUID,
};

constexpr bool AllDistinct() {
  constexpr UINTN n = sizeof(kGuids) / sizeof(kGuids[0]);
  for (UINTN i = 0; i < n; ++i)
    for (UINTN j = i + 1; j < n; ++j)
      if (*kGuids[i] == *kGuids[j]) return false;
  return true;
}
static_assert(AllDistinct(), "two GUID constants share a value");
static_assert(RESET_EVENT_GROUP_GUID == EFI_EVENT_GROUP_RESET_SYSTEM);

// List helpers: insertion order, removal from the middle and the ends, and
// the self-linked state of a removed entry.
constexpr bool ListBehaves() {
  LIST_ENTRY head{}, a{}, b{}, c{};
  NvmeListInitialize(&head);
  if (!NvmeListIsEmpty(&head)) return false;
  NvmeListInsertTail(&head, &a);
  NvmeListInsertTail(&head, &b);
  NvmeListInsertTail(&head, &c);
  if (NvmeListIsEmpty(&head)) return false;
  if (head.ForwardLink != &a || a.ForwardLink != &b || b.ForwardLink != &c || c.ForwardLink != &head) return false;
  if (head.BackLink != &c || c.BackLink != &b || b.BackLink != &a || a.BackLink != &head) return false;
  NvmeListRemove(&b);
  if (a.ForwardLink != &c || c.BackLink != &a || b.ForwardLink != &b || b.BackLink != &b) return false;
  NvmeListRemove(&b);  // a second removal changes nothing
  if (a.ForwardLink != &c || c.BackLink != &a) return false;
  NvmeListRemove(&a);
  NvmeListRemove(&c);
  return NvmeListIsEmpty(&head) && head.BackLink == &head;
}
static_assert(ListBehaves());

// A constant-initialised empty head, as the driver's list globals use it.
constinit LIST_ENTRY gLayoutCheckList = NVME_LIST_HEAD_INIT(gLayoutCheckList);

}  // namespace

// One external symbol so the object is never empty; it returns whether the
// constant-initialised head is empty.
bool NvmeLayoutCheckListIsEmpty() { return NvmeListIsEmpty(&gLayoutCheckList); }
