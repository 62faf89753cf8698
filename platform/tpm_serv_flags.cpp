// "TpmServFlags": with a TPM present, the platform's TPM support publishes
// in this boot-time variable the 64-bit address of a flags structure it
// keeps in memory. At ready to boot the driver writes 8 at offset 12 and
// 60h at offset 0, calls TPM_SERV_PROTOCOL member 0 with request 35h, and
// then sends no Block SID when the 32-bit value at offset 24 is not zero.
//
// The address is input the driver cannot trust: any boot-time component
// can write a volatile variable. It is used only when the variable is
// exactly 8 bytes, volatile and without runtime access (only boot-time code
// of this boot can have written it), and the address passes every test of
// AddressAcceptable below. Otherwise nothing is written, nothing is called
// and Block SID stays allowed.
#include "efi/protocol/tcg2.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/protocol_lookup.h"
#include "platform/platform.h"

namespace {

constexpr CHAR16 kVariableName[] = u"TpmServFlags";
constexpr UINTN kCommandOffset = 0;
constexpr UINTN kLengthOffset = 12;
constexpr UINTN kBlockSidOffset = 24;
// The structure as far as the driver touches it.
constexpr UINT64 kStructureBytes = kBlockSidOffset + sizeof(UINT32);
constexpr UINT32 kCommandValue = 0x60;
constexpr UINT32 kLengthValue = 8;
constexpr UINT64 kPageBytes = 4096;
// Tries of the memory map read; the map can grow by the buffer read into.
constexpr UINTN kMapTries = 4;

// Memory a platform's TPM support keeps such a structure in: allocated
// data of boot services, of runtime services, ACPI NVS or reserved memory.
// Never free memory, code, loader memory, ACPI tables or MMIO.
BOOLEAN DataType(UINT32 Type) {
  return Type == EfiBootServicesData || Type == EfiRuntimeServicesData || Type == EfiACPIMemoryNVS ||
                 Type == EfiReservedMemoryType
             ? TRUE
             : FALSE;
}

// TRUE when [Address, Address + Length) lies wholly inside one range of
// the firmware's memory map of a DataType.
BOOLEAN InsideAllocatedData(UINT64 Address, UINT64 Length) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  for (UINTN Try = 0; Try < kMapTries && Status == EFI_BUFFER_TOO_SMALL; ++Try) {
    if (DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return FALSE;
    // Room for the descriptors the map's own buffer adds.
    MapSize += 2 * DescriptorSize;
    VOID *Map = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, MapSize, &Map))) return FALSE;
    UINTN Size = MapSize;
    Status = gBS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey, &DescriptorSize,
                               &DescriptorVersion);
    BOOLEAN Inside = FALSE;
    if (!EFI_ERROR(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      for (UINTN Offset = 0; Offset + DescriptorSize <= Size && !Inside; Offset += DescriptorSize) {
        EFI_MEMORY_DESCRIPTOR Descriptor;
        NvmeCopyMem(&Descriptor, static_cast<UINT8 *>(Map) + Offset, sizeof(Descriptor));
        const UINT64 Start = Descriptor.PhysicalStart;
        if (!DataType(Descriptor.Type) || Descriptor.NumberOfPages > (~UINT64{0} - Start) / kPageBytes) continue;
        const UINT64 End = Start + Descriptor.NumberOfPages * kPageBytes;
        Inside = Address >= Start && Address < End && Length <= End - Address ? TRUE : FALSE;
      }
    }
    gBS->FreePool(Map);
    if (!EFI_ERROR(Status)) return Inside;
    MapSize = Size;
  }
  return FALSE;
}

// The address from the variable is used only when it is not 0, is 4-byte
// aligned (every access is a 32-bit one), its 28 bytes do not wrap past the
// top of the address space, and they lie inside allocated data memory of
// the memory map.
BOOLEAN AddressAcceptable(UINT64 Address) {
  if (Address == 0 || (Address % sizeof(UINT32)) != 0) return FALSE;
  if (Address > ~UINT64{0} - kStructureBytes) return FALSE;
  return InsideAllocatedData(Address, kStructureBytes);
}

volatile UINT32 *Field(UINT64 Address, UINTN Offset) {
  return reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(Address + Offset));
}

}  // namespace

BOOLEAN NvmeTpmServFlagsAllowBlockSid(VOID) {
  // The TCG2 protocol's presence is the test; its interface is not used.
  if (NvmeLocateInterface(&EFI_TCG2_PROTOCOL_GUID) == nullptr) return TRUE;
  if (gRT == nullptr || gRT->GetVariable == nullptr) return TRUE;

  UINT64 Address = 0;
  UINTN Size = sizeof(Address);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      gRT->GetVariable(kVariableName, &TPM_SERV_FLAGS_VARIABLE_GUID, &Attributes, &Size, &Address);
  if (EFI_ERROR(Status) || Size != sizeof(Address)) return TRUE;
  if ((Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) != 0) return TRUE;
  if (!AddressAcceptable(Address)) return TRUE;

  *Field(Address, kLengthOffset) = kLengthValue;
  *Field(Address, kCommandOffset) = kCommandValue;
  auto *TpmServ = static_cast<TPM_SERV_PROTOCOL *>(NvmeLocateInterface(&TPM_SERV_PROTOCOL_GUID));
  if (TpmServ != nullptr && TpmServ->Request != nullptr) {
    UINT8 Request = TPM_SERV_REQUEST_CODE;
    (void)TpmServ->Request(TpmServ, &Request, 0, 0, 0);
  }
  return *Field(Address, kBlockSidOffset) == 0 ? TRUE : FALSE;
}
