/*
 * Drives the driver's controller functions against one modelled NVMe function and undoes
 * everything afterwards. The constructor adds the function to the bus, points the driver's globals
 * at the environment and puts logging wrappers in front of the PCI I/O memory calls. Tests then
 * create a buffer set, initialize the record and create the I/O queues, in that order, before
 * sending commands through Admin and Io. The wrappers find their fixture through one global
 * pointer, so two fixtures must not be alive together. Teardown releases the record before the
 * buffer sets, because the record's mappings cover pages of a set.
 */
#include "controller_fixture.h"

#include "efi/protocol/pci_io.h"
#include "nvmebus/globals.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/list.h"

namespace controllertest {
namespace {

// The fixture whose PCI I/O is being logged (one environment at a time).
ModelController *gLogging = nullptr;

constexpr EFI_GUID kAgentProtocolGuid = {0x5A0D3E61, 0x7C14, 0x4E29, {0x9B, 0x52, 0x13, 0x6F, 0xA8, 0x40, 0xD7, 0x2C}};
// Only the address is used, as the interface pointer to install and later uninstall; the value is
// never read.
int gAgentInterface = 0;

}  // namespace

ModelController::ModelController(const sim::nvme::ControllerConfig &config, const host::PciSlotOptions &slot) {
  std::string error;
  function_ = bus.AddNvmeController(config, slot, &error);
  // The test has failed by now, but a default controller is added so that the rest of the
  // constructor and the destructor have a function to work with.
  if (function_ == nullptr) {
    ADD_FAILURE() << "controller model refused: " << error;
    function_ = bus.AddNvmeController(sim::nvme::ControllerConfig{}, {}, &error);
  }
  gST = env.SystemTable();
  gBS = env.BootServices();
  gRT = env.RuntimeServices();
  EXPECT_EQ(gBS->InstallProtocolInterface(&agent_, &kAgentProtocolGuid, EFI_NATIVE_INTERFACE, &gAgentInterface),
            EFI_SUCCESS);

  EFI_PCI_IO_PROTOCOL *io = function_->pci_io();
  real_read_ = io->Mem.Read;
  real_write_ = io->Mem.Write;
  io->Mem.Read = LoggedRead;
  io->Mem.Write = LoggedWrite;
  gLogging = this;
}

// The releases come first because they call through gBS and the PCI I/O; the globals are cleared
// last.
ModelController::~ModelController() {
  ReleaseRecord();
  ReleaseBufferSets();
  EFI_PCI_IO_PROTOCOL *io = function_->pci_io();
  io->Mem.Read = real_read_;
  io->Mem.Write = real_write_;
  gLogging = nullptr;
  gBS->UninstallProtocolInterface(agent_, &kAgentProtocolGuid, &gAgentInterface);
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

// Static because a protocol function pointer carries no object; gLogging supplies it. The value is
// logged after the real call, which fills Buffer. Accesses other than a single 32-bit one pass
// through without being logged.
EFI_STATUS EFIAPI ModelController::LoggedRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                              UINT64 Offset, UINTN Count, VOID *Buffer) {
  const EFI_STATUS status = gLogging->real_read_(This, Width, Bar, Offset, Count, Buffer);
  if (Width == EfiPciIoWidthUint32 && Count == 1) {
    gLogging->log_.push_back({false, Offset, *static_cast<UINT32 *>(Buffer)});
  }
  return status;
}

EFI_STATUS EFIAPI ModelController::LoggedWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                               UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Width == EfiPciIoWidthUint32 && Count == 1) {
    gLogging->log_.push_back({true, Offset, *static_cast<UINT32 *>(Buffer)});
  }
  return gLogging->real_write_(This, Width, Bar, Offset, Count, Buffer);
}

void ModelController::CreateBufferSet() {
  // After End of DXE this does nothing, so a later Initialize gets no new set from here.
  if (gEndOfDxeDone == 0) (void)NvmeCreateDmaBufferSet(handle());
}

EFI_STATUS ModelController::Initialize() { return NvmeInitializeController(handle(), agent_, &record_); }

EFI_STATUS ModelController::CreateIoQueues() {
  // Io() takes its queue identifier from this field. The record must exist, so Initialize has to
  // succeed first.
  record_->IoQueueId = 1;
  return NvmeCreateIoQueues(record_, record_->CommandRequest, 1, record_->IoSqSize);
}

void ModelController::BringUp() {
  CreateBufferSet();
  // A failed ASSERT_EQ leaves BringUp but not the test that called it.
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  ASSERT_EQ(CreateIoQueues(), EFI_SUCCESS);
}

EFI_STATUS ModelController::Admin(uint8_t opcode, uint32_t cdw10, uint32_t cdw11, NVME_CQ_ENTRY *completion) {
  NVME_COMMAND_REQUEST request{};
  request.Opcode = opcode;
  request.Cdw10 = cdw10;
  request.Cdw11 = cdw11;
  request.AdminQueue = 1;
  request.Timeout = 1000;
  NVME_CQ_ENTRY local{};
  // The engine refuses a null completion, so a local one stands in when the caller wants none.
  return NvmeExecuteCommand(record_, &request, completion != nullptr ? completion : &local);
}

EFI_STATUS ModelController::Io(uint8_t opcode, uint32_t nsid, NVME_CQ_ENTRY *completion) {
  NVME_COMMAND_REQUEST request{};
  request.Opcode = opcode;
  request.Nsid = nsid;
  request.QueueId = record_->IoQueueId;
  request.Timeout = 1000;
  NVME_CQ_ENTRY local{};
  return NvmeExecuteCommand(record_, &request, completion != nullptr ? completion : &local);
}

std::vector<uint32_t> ModelController::WritesTo(uint64_t offset) const {
  std::vector<uint32_t> values;
  for (const RegisterAccess &a : log_) {
    if (a.write && a.offset == offset) values.push_back(a.value);
  }
  return values;
}

::testing::AssertionResult ModelController::Clean() const {
  std::string report;
  if (bus.Clean(&report)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report;
}

void ModelController::ReleaseRecord() {
  if (record_ == nullptr) return;
  void *installed = nullptr;
  // A test may have uninstalled the record or installed another one on the handle, so it is
  // removed only if it is the one found there.
  if (gBS->HandleProtocol(handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID, &installed) == EFI_SUCCESS &&
      installed == record_) {
    EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID,
                                                       record_, nullptr),
              EFI_SUCCESS);
  }
  EFI_PCI_IO_PROTOCOL *io = record_->PciIo;
  for (void *mapping : {record_->AdminSqMapping, record_->AdminCqMapping, record_->IoSqMapping, record_->IoCqMapping}) {
    if (mapping != nullptr) {
      EXPECT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
    }
  }
  if (record_->CommandRequest != nullptr) {
    gBS->FreePool(record_->CommandRequest);
  }
  gBS->FreePool(record_);
  record_ = nullptr;
}

void ModelController::ReleaseBufferSets() {
  while (!NvmeListIsEmpty(&gDmaBufferSetList)) {
    LIST_ENTRY *entry = gDmaBufferSetList.ForwardLink;
    NVME_DMA_BUFFER_SET *set = NVME_RECORD_FROM(entry, NVME_DMA_BUFFER_SET, Link);
    // Unlinked before the owner is looked up, so the loop still moves on when no function matches
    // and the set is skipped.
    NvmeListRemove(entry);
    EFI_PCI_IO_PROTOCOL *owner = nullptr;
    for (size_t i = 0; i < bus.size(); ++i) {
      const sim::PciLocation &l = bus.at(i).location();
      // A set stores no PCI I/O pointer that is used here, just its location, and the buffers must
      // be freed through the function at that location.
      if (l.segment == set->Segment && l.bus == set->Bus && l.device == set->Device && l.function == set->Function) {
        owner = bus.at(i).pci_io();
      }
    }
    if (owner == nullptr) {
      ADD_FAILURE() << "a DMA buffer set of no function on the bus";
      continue;
    }
    NvmeFreeDmaBufferSet(owner, set);
  }
  NvmeListInitialize(&gDmaBufferSetList);
  // Lets the next fixture create buffer sets again, even after a test that signalled End of DXE.
  gEndOfDxeDone = 0;
}

std::vector<uint8_t> AdminOpcodes(const std::vector<sim::nvme::TraceEntry> &trace, size_t from) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < trace.size(); ++i) {
    if (trace[i].admin) out.push_back(trace[i].opcode);
  }
  return out;
}

uint64_t TracedPrp1(const sim::nvme::TraceEntry &entry) {
  // The low half comes first: dwords 0x2000 and 0x1 give the address 0x100002000.
  return uint64_t{entry.dwords[6]} | (uint64_t{entry.dwords[7]} << 32);
}
uint64_t TracedPrp2(const sim::nvme::TraceEntry &entry) {
  return uint64_t{entry.dwords[8]} | (uint64_t{entry.dwords[9]} << 32);
}

}  // namespace controllertest
