// An image that calls a function of another module, so the linker gives
// it an import (or, linked with /delayload, a delay-import) directory.
#include "efi/system_table.h"

extern "C" EFI_STATUS HelperFunction(void);

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return HelperFunction(); }

// The delay-load stub the linker refers to; a runtime library would bring it.
extern "C" void *__delayLoadHelper2(const void *, void **) { return nullptr; }
