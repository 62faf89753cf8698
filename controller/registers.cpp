// Register access: every read and write of a controller register goes
// through these two functions. They use the controller's PCI I/O memory
// services on BAR 0, or a plain 32-bit access at RegisterBase when the
// record asks for direct access or has no PCI I/O.
#include "controller/controller.h"

namespace {

// True when the access goes straight to the register window's host address.
bool UsesDirectAccess(const NVME_CONTROLLER_INFO *Controller) {
  return Controller->DirectRegisterAccess != 0 || Controller->PciIo == nullptr;
}

volatile UINT32 *DirectRegister(const NVME_CONTROLLER_INFO *Controller, UINT64 Offset) {
  return reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(Controller->RegisterBase + Offset));
}

}  // namespace

UINT32 NvmeReadRegister(NVME_CONTROLLER_INFO *Controller, UINT64 Offset) {
  if (Controller == nullptr) return 0;
  if (!UsesDirectAccess(Controller)) {
    // A failed read leaves the value at 0; the status is not looked at.
    UINT32 Value = 0;
    (void)Controller->PciIo->Mem.Read(Controller->PciIo, EfiPciIoWidthUint32, 0, Offset, 1, &Value);
    return Value;
  }
  return *DirectRegister(Controller, Offset);
}

VOID NvmeWriteRegister(NVME_CONTROLLER_INFO *Controller, UINT64 Offset, UINT32 Value) {
  if (Controller == nullptr) return;
  if (!UsesDirectAccess(Controller)) {
    (void)Controller->PciIo->Mem.Write(Controller->PciIo, EfiPciIoWidthUint32, 0, Offset, 1, &Value);
    return;
  }
  *DirectRegister(Controller, Offset) = Value;
}
