// Block I/O Reset of a namespace child: the controller is reset by the
// command engine's own recovery when a command fails, so there is nothing
// for a caller's reset to do.
#include "namespace/namespace.h"

EFI_STATUS EFIAPI NvmeBlockIoReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (void)This;
  (void)ExtendedVerification;
  return EFI_SUCCESS;
}
