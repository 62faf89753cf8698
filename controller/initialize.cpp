// Controller bring-up: from whatever state the firmware left the controller
// in to an enabled controller with a working admin queue pair, the number of
// I/O queues negotiated, and the controller record published as
// NVME_CONTROLLER_INFO_PROTOCOL.
#include "controller/controller.h"
#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

// The attributes the controller needs, as far as the function supports them.
constexpr UINT64 kControllerAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                         EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
static_assert(kControllerAttributes == 0x8700);

constexpr UINTN kPciHeaderBytes = 64;
constexpr UINTN kBar0Offset = 0x10;
constexpr UINTN kBar1Offset = 0x14;

constexpr UINT32 kQueuePageBytes = 4096;
constexpr UINT16 kAdminQueueLastSlot = 63;
constexpr UINT32 kIoQueueLastSlotLimit = 63;

UINT32 ReadConfig32(const UINT8 *Header, UINTN Offset) {
  return UINT32{Header[Offset]} | (UINT32{Header[Offset + 1]} << 8) | (UINT32{Header[Offset + 2]} << 16) |
         (UINT32{Header[Offset + 3]} << 24);
}

VOID DecodeCapabilities(NVME_CONTROLLER_INFO *Controller, UINT64 Cap) {
  Controller->Cap = Cap;
  Controller->MaxQueueEntries = NvmeCapMaxQueueEntries(Cap);
  Controller->ContiguousQueuesRequired = NvmeCapCqr(Cap);
  Controller->ArbitrationMechanisms = NvmeCapAms(Cap);
  Controller->ReadyTimeout = NvmeCapTo(Cap);
  Controller->DoorbellStride = NvmeCapDstrd(Cap);
  Controller->SubsystemResetSupported = NvmeCapNssrs(Cap);
  Controller->CommandSetsSupported = NvmeCapCss(Cap);
  Controller->MinPageSize = NvmeCapMinPageSize(Cap);
  Controller->MaxPageSize = NvmeCapMaxPageSize(Cap);
}

// Maps one queue page for the controller. The mapping is kept in the record
// even when it comes out short, so that teardown unmaps it; a short mapping
// cannot hold the queue and ends bring-up.
EFI_STATUS MapQueuePage(NVME_CONTROLLER_INFO *Controller, VOID *Buffer, UINT64 *Pages,
                        EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  *Pages = 1;
  UINTN Bytes = kQueuePageBytes;
  const EFI_STATUS Status = Controller->PciIo->Map(Controller->PciIo, EfiPciIoOperationBusMasterCommonBuffer, Buffer,
                                                   &Bytes, DeviceAddress, Mapping);
  if (EFI_ERROR(Status)) return Status;
  if (Bytes < kQueuePageBytes) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

VOID WriteAdminQueueRegisters(NVME_CONTROLLER_INFO *Controller) {
  NvmeWriteRegister(Controller, NVME_REG_AQA, (UINT32{Controller->AdminCqSize} << 16) + Controller->AdminSqSize);
  NvmeWriteRegister(Controller, NVME_REG_ASQ, static_cast<UINT32>(Controller->AdminSqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ASQ_HI, static_cast<UINT32>(Controller->AdminSqDeviceAddress >> 32));
  NvmeWriteRegister(Controller, NVME_REG_ACQ, static_cast<UINT32>(Controller->AdminCqDeviceAddress));
  NvmeWriteRegister(Controller, NVME_REG_ACQ_HI, static_cast<UINT32>(Controller->AdminCqDeviceAddress >> 32));
}

// Takes the controller's queue memory over from its DMA buffer set.
EFI_STATUS AdoptDmaBufferSet(NVME_CONTROLLER_INFO *Controller) {
  if (NvmeListIsEmpty(&gDmaBufferSetList)) return EFI_OUT_OF_RESOURCES;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  const EFI_STATUS Status = Controller->PciIo->GetLocation(Controller->PciIo, &Segment, &Bus, &Device, &Function);
  if (EFI_ERROR(Status)) return Status;
  NVME_DMA_BUFFER_SET *Set = NvmeFindDmaBufferSet(Segment, Bus, Device, Function);
  if (Set == nullptr) return EFI_OUT_OF_RESOURCES;
  Controller->DmaBufferSet = Set;
  Controller->AdminSqBuffer = Set->AdminSqPage;
  Controller->AdminCqBuffer = Set->AdminCqPage;
  Controller->IoSqBuffer = Set->IoSqPage;
  Controller->IoCqBuffer = Set->IoCqPage;
  Controller->QueueState = Set->QueueState;
  if (Controller->AdminSqBuffer == nullptr || Controller->AdminCqBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NvmeInitializeController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                    NVME_CONTROLLER_INFO **ControllerOut) {
  NVME_CONTROLLER_INFO *Controller = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_CONTROLLER_INFO), reinterpret_cast<VOID **>(&Controller));
  if (EFI_ERROR(Status)) return Status;
  *ControllerOut = Controller;
  NvmeZeroMem(Controller, sizeof(NVME_CONTROLLER_INFO));
  NvmeListInitialize(&Controller->NamespaceList);

  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Status = gBS->OpenProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID **>(&PciIo),
                             DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;

  UINT64 Supported = 0;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  if (EFI_ERROR(Status)) return Status;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Supported & kControllerAttributes, nullptr);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Header[kPciHeaderBytes] = {};
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, kPciHeaderBytes, Header);
  if (EFI_ERROR(Status)) return Status;

  Controller->Signature = NVME_CONTROLLER_INFO_SIGNATURE;
  Controller->RegisterBase =
      (UINT64{ReadConfig32(Header, kBar1Offset)} << 32) + (ReadConfig32(Header, kBar0Offset) & 0xFFFFFFF8u);
  Controller->PciIo = PciIo;
  Controller->ControllerHandle = ControllerHandle;

  // CAP as two halves, high half first.
  const UINT32 CapHigh = NvmeReadRegister(Controller, NVME_REG_CAP_HI);
  const UINT32 CapLow = NvmeReadRegister(Controller, NVME_REG_CAP);
  DecodeCapabilities(Controller, (UINT64{CapHigh} << 32) | CapLow);
  Controller->Version = NvmeReadRegister(Controller, NVME_REG_VS);

  if ((Controller->CommandSetsSupported & NVME_CAP_CSS_NVM) == 0 || Controller->MinPageSize > kQueuePageBytes) {
    return EFI_UNSUPPORTED;
  }

  // Disable, and wait for the controller to report not ready. A controller
  // an earlier stage enabled may still be becoming ready; it gets its ready
  // time before EN is cleared. A CC.EN that still reads 1 is not waited for.
  const UINT32 ReadyPolls = NvmeReadyTimeoutPolls(Controller);
  UINT32 Cc = NvmeReadRegister(Controller, NVME_REG_CC);
  if (NvmeCcEn(Cc) != 0) {
    NvmeWaitBeforeClearingEnable(Controller, NvmePollWithStall);
    NvmeWriteRegister(Controller, NVME_REG_CC, Cc & ~NVME_CC_EN);
  }
  if (NvmeCcEn(NvmeReadRegister(Controller, NVME_REG_CC)) == 0) {
    if (EFI_ERROR(NvmeWaitForStatus(Controller, NVME_CSTS_RDY, 0, ReadyPolls, NvmePollWithStall))) {
      return EFI_DEVICE_ERROR;
    }
  } else if (ReadyPolls == 0) {
    return EFI_DEVICE_ERROR;
  }

  NvmeWriteRegister(Controller, NVME_REG_CC, NVME_CC_DRIVER_CONFIG);
  Controller->PageSize = Controller->MinPageSize;

  Status = AdoptDmaBufferSet(Controller);
  if (EFI_ERROR(Status)) return Status;

  Status = MapQueuePage(Controller, Controller->AdminSqBuffer, &Controller->AdminSqPages,
                        &Controller->AdminSqDeviceAddress, &Controller->AdminSqMapping);
  if (EFI_ERROR(Status)) return Status;
  Status = MapQueuePage(Controller, Controller->AdminCqBuffer, &Controller->AdminCqPages,
                        &Controller->AdminCqDeviceAddress, &Controller->AdminCqMapping);
  if (EFI_ERROR(Status)) return Status;

  Controller->AdminSqSize = kAdminQueueLastSlot;
  Controller->AdminCqSize = kAdminQueueLastSlot;
  NvmeZeroMem(Controller->AdminSqBuffer, kQueuePageBytes);
  NvmeZeroMem(Controller->AdminCqBuffer, kQueuePageBytes);
  WriteAdminQueueRegisters(Controller);

  // The I/O pages are cleared when the I/O queues are created. A page the
  // buffer set could not get is not mapped (there is nothing to map); the
  // creation of the I/O queues reports it.
  if (Controller->IoSqBuffer != nullptr) {
    Status = MapQueuePage(Controller, Controller->IoSqBuffer, &Controller->IoSqPages, &Controller->IoSqDeviceAddress,
                          &Controller->IoSqMapping);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Controller->IoCqBuffer != nullptr) {
    Status = MapQueuePage(Controller, Controller->IoCqBuffer, &Controller->IoCqPages, &Controller->IoCqDeviceAddress,
                          &Controller->IoCqMapping);
    if (EFI_ERROR(Status)) return Status;
  }

  const UINT32 IoLastSlot =
      Controller->MaxQueueEntries - 1 < kIoQueueLastSlotLimit ? Controller->MaxQueueEntries - 1 : kIoQueueLastSlotLimit;
  Controller->IoSqSize = IoLastSlot;
  Controller->IoCqSize = IoLastSlot;

  // The first admin wait flips this, so the first completion carries phase 1.
  Controller->QueueState->AdminPhase &= static_cast<UINT8>(~1u);

  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(NVME_COMMAND_REQUEST),
                             reinterpret_cast<VOID **>(&Controller->CommandRequest));
  if (EFI_ERROR(Status)) return Status;

  NvmePrepareWaitTimer();

  // Enable, and wait for ready.
  Cc = NvmeReadRegister(Controller, NVME_REG_CC);
  NvmeWriteRegister(Controller, NVME_REG_CC, Cc | NVME_CC_EN);
  if (EFI_ERROR(NvmeWaitForStatus(Controller, NVME_CSTS_RDY, NVME_CSTS_RDY, ReadyPolls, NvmePollWithStall))) {
    return EFI_DEVICE_ERROR;
  }

  Status = NvmeSetNumberOfQueues(Controller, Controller->CommandRequest);
  if (EFI_ERROR(Status)) return Status;

  return gBS->InstallMultipleProtocolInterfaces(&Controller->ControllerHandle, &NVME_CONTROLLER_INFO_PROTOCOL_GUID,
                                                Controller, nullptr);
}
