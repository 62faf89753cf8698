// An image with a global whose initialiser runs code: the compiler puts a
// constructor call in .CRT, which firmware never runs.
#include "efi/system_table.h"

UINT64 ComputeStart(void);

struct Started {
  Started() : Value(ComputeStart()) {}
  UINT64 Value;
};
Started gStarted;

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return gStarted.Value == 0 ? EFI_SUCCESS : EFI_LOAD_ERROR;
}
