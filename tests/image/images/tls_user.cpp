// An image with a thread-local variable and the TLS directory a runtime
// library would define, which firmware cannot honour.
#include "efi/system_table.h"

thread_local UINT64 tCounter;

struct TlsDirectory {
  UINT64 StartAddressOfRawData;
  UINT64 EndAddressOfRawData;
  UINT64 AddressOfIndex;
  UINT64 AddressOfCallbacks;
  UINT32 SizeOfZeroFill;
  UINT32 Characteristics;
};
extern "C" UINT32 _tls_index = 0;
extern "C" const TlsDirectory _tls_used = {0, 0, reinterpret_cast<UINT64>(&_tls_index), 0, 0, 0};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ++tCounter;
  return EFI_SUCCESS;
}
