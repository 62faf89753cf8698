// Functions on the bus of a firmware environment: handles, device paths,
// locations, BAR assignment, removal, DMA memory from the environment, the
// fault report; and the command helper driving a controller model end to
// end through the PCI I/O protocol it finds on its handle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/protocol/device_path.h"
#include "efi/protocol/pci_io.h"
#include "host/environment.h"
#include "host/pci_platform.h"
#include "nvme/opcodes.h"
#include "nvme_command_helper.h"
#include "sim/nvme/controller.h"

namespace {

// Checks host::PciPlatform from the side a driver sees: functions are put on a bus, found again
// through the boot services by protocol, and then used through EFI_PCI_IO_PROTOCOL. The host-side
// records serve as the reference that the protocol's answers are compared with. In each test the
// environment is constructed before the bus, which keeps a reference path into it, so the bus goes
// away first. The fixture at the end stacks an NVMe command helper on the same lookup, and its
// teardown turns leftover mappings, buffers or DMA faults into failures.
sim::GenericPciConfig Function(uint8_t base, uint8_t sub, uint8_t prog_if) {
  sim::GenericPciConfig c;
  c.identity.base_class = base;
  c.identity.sub_class = sub;
  c.identity.prog_if = prog_if;
  return c;
}

// A failed lookup is only a non-fatal expectation, so control still returns to the caller; iface
// starts out null for that case.
EFI_PCI_IO_PROTOCOL *PciIoOn(host::FirmwareEnvironment &env, EFI_HANDLE h) {
  void *iface = nullptr;
  EXPECT_EQ(env.BootServices()->HandleProtocol(h, &EFI_PCI_IO_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  return static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
}

// LocateHandleBuffer hands back a pool buffer that the caller owns, so the handles are copied out
// before it is freed. A lookup that finds nothing does not return EFI_SUCCESS and yields an empty
// vector, which the removal test relies on.
std::vector<EFI_HANDLE> PciHandles(host::FirmwareEnvironment &env) {
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  std::vector<EFI_HANDLE> out;
  if (env.BootServices()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &buffer) ==
      EFI_SUCCESS) {
    out.assign(buffer, buffer + count);
    env.BootServices()->FreePool(buffer);
  }
  return out;
}

TEST(PciPlatform, SeveralFunctionsGetHandlesDevicePathsAndLocations) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  std::string error;
  ASSERT_NE(bus.AddNvmeController(sim::nvme::ControllerConfig{}, {}, &error), nullptr) << error;
  // Only this function asks for a slot. The other two pass default options and are expected at
  // devices 1 and 2, so taking device 5 explicitly must not move the automatic numbering on to 6.
  host::PciSlotOptions slot5;
  slot5.device = 5;
  slot5.function = 3;
  ASSERT_NE(bus.AddGenericFunction(Function(0x01, 0x08, 0x01), slot5, &error), nullptr) << error;  // NVMHCI
  ASSERT_NE(bus.AddGenericFunction(Function(0x02, 0x00, 0x00), {}, &error), nullptr) << error;     // network

  const std::vector<EFI_HANDLE> handles = PciHandles(env);
  ASSERT_EQ(handles.size(), 3u);
  // Configuration space holds the class code lowest byte first: programming interface, subclass,
  // base class. Function(0x02, 0x00, 0x00) therefore reads back as 00 00 02, the reverse of the
  // argument order.
  const uint8_t expected_class[3][3] = {{0x02, 0x08, 0x01}, {0x01, 0x08, 0x01}, {0x00, 0x00, 0x02}};
  const UINTN expected_device[3] = {1, 5, 2};
  const UINTN expected_function[3] = {0, 3, 0};
  for (size_t i = 0; i < 3; ++i) {
    const host::PciFunctionRecord &rec = bus.at(i);
    EXPECT_EQ(handles[i], rec.handle());
    // Compares addresses, not contents: Find must return the very record that at(i) refers to.
    EXPECT_EQ(bus.Find(rec.handle()), &rec);
    EFI_PCI_IO_PROTOCOL *io = PciIoOn(env, rec.handle());
    ASSERT_EQ(io, rec.pci_io());
    UINT8 cls[3];
    ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, 9, 3, cls), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(cls, expected_class[i], 3)) << i;
    UINTN s, b, d, f;
    ASSERT_EQ(io->GetLocation(io, &s, &b, &d, &f), EFI_SUCCESS);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(d, expected_device[i]);
    EXPECT_EQ(f, expected_function[i]);

    void *dp = nullptr;
    ASSERT_EQ(env.BootServices()->HandleProtocol(rec.handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp), EFI_SUCCESS);
    // Each node starts with type, subtype and a little-endian 16-bit length, giving 12 + 6 + 4 =
    // 22 bytes here. The PCI node stores the function before the device, so slot 5 function 3 ends
    // in 03 05. The bytes are compared raw, so a change in node order or padding fails the test.
    const uint8_t path[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
                            0x01, 0x01, 0x06, 0x00, static_cast<uint8_t>(f), static_cast<uint8_t>(d),  // Pci(d,f)
                            0x7F, 0xFF, 0x04, 0x00};
    EXPECT_EQ(0, std::memcmp(dp, path, sizeof path)) << i;
  }
  EXPECT_EQ(bus.at(1).name(), "Pci(0x5,0x3)");
}

TEST(PciPlatform, BarsGetDistinctAlignedAddresses) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  sim::GenericPciConfig big = Function(2, 0, 0);
  big.bar0_bytes = 1 << 20;
  sim::GenericPciConfig small = Function(2, 0, 0);
  small.bar0_bytes = 0x4000;
  // The large BAR sits between two small ones so that packing them end to end is not enough: after
  // a 0x4000-byte BAR, the next address has to be rounded up to a 1 MiB boundary.
  ASSERT_NE(bus.AddGenericFunction(small), nullptr);
  ASSERT_NE(bus.AddGenericFunction(big), nullptr);
  ASSERT_NE(bus.AddGenericFunction(small), nullptr);
  uint64_t previous_end = 0;
  for (size_t i = 0; i < bus.size(); ++i) {
    EFI_PCI_IO_PROTOCOL *io = bus.at(i).pci_io();
    UINT32 bar[2];
    ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x10, 2, bar), EFI_SUCCESS);
    // A 64-bit memory BAR spans two registers: the second holds the upper 32 address bits, and the
    // low four bits of the first are flags that must be masked off before the address is used.
    const uint64_t address = (uint64_t{bar[1]} << 32) | (bar[0] & ~0xFu);
    const uint64_t size = bus.at(i).function().backend().BarSize(0);
    EXPECT_EQ(address, bus.at(i).bar0_address());
    EXPECT_EQ(bar[0] & 0xF, sim::kPciBarMemory64);
    EXPECT_EQ(address % size, 0u);
    // Requires ascending placement in the order of adding, which also rules out overlap. The first
    // pass compares with 0 and so accepts any address.
    EXPECT_GE(address, previous_end);
    previous_end = address + size;
  }
}

TEST(PciPlatform, RefusesTakenOrInvalidSlotsAndInstallsNothing) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  host::PciSlotOptions slot;
  slot.device = 3;
  ASSERT_NE(bus.AddGenericFunction(Function(2, 0, 0), slot), nullptr);
  std::string error;
  EXPECT_EQ(bus.AddGenericFunction(Function(2, 0, 0), slot, &error), nullptr);
  EXPECT_NE(error.find("taken"), std::string::npos);
  // The device number is still 3, so the function number is the only value out of range: functions
  // run from 0 to 7. The next case sets the function back to 0 and goes one past the last device,
  // 31, so each refusal has a single cause.
  slot.function = 8;
  EXPECT_EQ(bus.AddGenericFunction(Function(2, 0, 0), slot, &error), nullptr);
  slot.function = 0;
  slot.device = 32;
  EXPECT_EQ(bus.AddGenericFunction(Function(2, 0, 0), slot, &error), nullptr);
  sim::nvme::ControllerConfig bad;
  bad.namespaces.clear();
  bad.namespaces.push_back(sim::nvme::NamespaceConfig{});
  bad.namespaces.back().formats.clear();  // no LBA format at all
  // The earlier refusals may have left text in the string; clearing it makes the check below prove
  // that this call wrote a message.
  error.clear();
  EXPECT_EQ(bus.AddNvmeController(bad, {}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Only the very first addition counts. Checking both the bus and the handle database shows that
  // a refused function leaves neither a record nor a protocol behind.
  EXPECT_EQ(bus.size(), 1u);
  EXPECT_EQ(PciHandles(env).size(), 1u);
}

TEST(PciPlatform, RemovalAndTeardownUninstall) {
  host::FirmwareEnvironment env;
  EFI_HANDLE first = nullptr;
  {
    host::PciPlatform bus(env);
    host::PciFunctionRecord *a = bus.AddGenericFunction(Function(2, 0, 0));
    host::PciFunctionRecord *b = bus.AddNvmeController(sim::nvme::ControllerConfig{});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Kept in a local outside the inner scope, so the handle can be looked up after removal
    // without going through the record.
    first = a->handle();
    EXPECT_EQ(bus.Remove(a), EFI_SUCCESS);
    EXPECT_EQ(bus.Remove(a), EFI_NOT_FOUND);
    EXPECT_EQ(bus.size(), 1u);
    EXPECT_FALSE(env.handles().HasProtocol(first, EFI_PCI_IO_PROTOCOL_GUID));
    EXPECT_EQ(PciHandles(env).size(), 1u);
  }
  // The NVMe function was still on the bus when the scope closed, so its protocol can only have
  // been uninstalled by the bus's destructor.
  EXPECT_TRUE(PciHandles(env).empty());
}

TEST(PciPlatform, DmaBuffersComeFromTheEnvironmentsMemory) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  host::PciFunctionRecord *rec = bus.AddNvmeController(sim::nvme::ControllerConfig{});
  ASSERT_NE(rec, nullptr);
  EFI_PCI_IO_PROTOCOL *io = rec->pci_io();
  void *host = nullptr;
  ASSERT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiRuntimeServicesData, 2, &host, 0x880), EFI_SUCCESS);
  // The lookup covers 8192 bytes, the full two pages requested, and shows that the buffer is
  // tracked by the environment with the memory type that was passed in.
  const host::Allocation *a = env.memory().FindAllocation(host, 8192);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, EfiRuntimeServicesData);
  EXPECT_EQ(a->pages, 2u);
  EXPECT_EQ(io->FreeBuffer(io, 2, host), EFI_SUCCESS);
  EXPECT_EQ(env.memory().FindAllocation(host, 1), nullptr);
  env.memory().FailNthAllocation(1);
  // The variable still holds the freed address. Resetting it lets the last check show that a
  // failed allocation does not hand out a pointer.
  host = nullptr;
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiRuntimeServicesData, 1, &host, 0x880), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(host, nullptr);
}

// PCI I/O serves callers up to TPL_NOTIFY and only while boot services
// last: a call above that level or after ExitBootServices does nothing,
// returns EFI_UNSUPPORTED and is recorded. Each member is checked.
TEST(PciPlatform, MembersRefuseCallsAboveTplNotifyAndAfterExitBootServices) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  host::PciFunctionRecord *f = bus.AddGenericFunction(Function(0x02, 0x00, 0x00));
  ASSERT_NE(f, nullptr);
  EFI_PCI_IO_PROTOCOL *io = f->pci_io();
  EFI_BOOT_SERVICES *bs = env.BootServices();
  uint8_t page[4096] = {};

  // Every member once; the statuses, in order.
  auto call_all = [&]() {
    // The order of the calls is part of the test: the fault checks below index by it, with
    // Pci.Read at 0, Map at 4 and Attributes at 10. A new call must be added to the expected
    // counts of 11, and one inserted in the middle shifts those indexes.
    std::vector<EFI_STATUS> statuses;
    UINT32 value = 0;
    statuses.push_back(io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &value));
    statuses.push_back(io->Pci.Write(io, EfiPciIoWidthUint32, 0x40, 1, &value));
    statuses.push_back(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0, 1, &value));
    statuses.push_back(io->Mem.Write(io, EfiPciIoWidthUint32, 0, 0, 1, &value));
    UINTN bytes = sizeof page;
    EFI_PHYSICAL_ADDRESS bus_address = 0;
    void *mapping = nullptr;
    statuses.push_back(io->Map(io, EfiPciIoOperationBusMasterRead, page, &bytes, &bus_address, &mapping));
    // Uses what Map produced, as FreeBuffer does with AllocateBuffer, so a served round leaves
    // nothing live. In a refused round both receive the initial null.
    statuses.push_back(io->Unmap(io, mapping));
    void *buffer = nullptr;
    statuses.push_back(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &buffer, 0));
    statuses.push_back(io->FreeBuffer(io, 1, buffer));
    statuses.push_back(io->Flush(io));
    UINTN s = 0, b = 0, d = 0, fn = 0;
    statuses.push_back(io->GetLocation(io, &s, &b, &d, &fn));
    UINT64 attributes = 0;
    statuses.push_back(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attributes));
    return statuses;
  };
  const std::vector<EFI_STATUS> served(11, EFI_SUCCESS);
  const std::vector<EFI_STATUS> refused(11, EFI_UNSUPPORTED);

  // TPL_NOTIFY itself is the highest level still served, so this round must succeed without
  // recording a fault.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(call_all(), served);
  bs->RestoreTPL(old);
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();

  old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(call_all(), refused);
  bs->RestoreTPL(old);
  ASSERT_EQ(env.faults().size(), 11u);
  EXPECT_EQ(env.faults().list()[0].service, "PciIo.Pci.Read");
  EXPECT_EQ(env.faults().list()[0].what, "called at TPL 31, above 16");
  EXPECT_EQ(env.faults().list()[10].service, "PciIo.Attributes");
  EXPECT_EQ(f->function().live_mappings(), 0u);
  EXPECT_EQ(f->function().live_buffers(), 0u);
  // Empties the list so that the second count of 11 covers only the calls made after
  // ExitBootServices.
  env.faults().Clear();

  // Starting from a null handle makes the install create a new one, which then stands in as the
  // image that ExitBootServicesNow needs.
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(env.handles().InstallProtocolInterface(&image, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   f->device_path()),
            EFI_SUCCESS);
  ASSERT_EQ(env.ExitBootServicesNow(image), EFI_SUCCESS);
  // The TPL was restored earlier, so the level cannot be the cause of these refusals; the recorded
  // text confirms which rule applied.
  EXPECT_EQ(call_all(), refused);
  ASSERT_EQ(env.faults().size(), 11u);
  EXPECT_EQ(env.faults().list()[4].service, "PciIo.Map");
  EXPECT_EQ(env.faults().list()[4].what, "called after ExitBootServices");
}

TEST(PciPlatform, CleanReportsDmaFaultsPerFunction) {
  host::FirmwareEnvironment env;
  host::PciPlatform bus(env);
  auto device = std::make_unique<sim::GenericPciDevice>(Function(2, 0, 0));
  // Ownership moves to the bus in AddDevice, so this plain pointer is kept to play the device side
  // and is valid only while the function stays on the bus.
  sim::GenericPciDevice *raw = device.get();
  ASSERT_NE(bus.AddDevice(std::move(device)), nullptr);
  std::string report;
  // A baseline: the bus must report clean before the bad access, so the later failure can be put
  // down to that one read.
  EXPECT_TRUE(bus.Clean(&report)) << report;
  uint32_t v = 0;
  EXPECT_FALSE(raw->dma()->Read(0x1000, &v, 4));  // a host-looking address: never mapped
  EXPECT_FALSE(bus.Clean(&report));
  EXPECT_NE(report.find("Pci(0x1,0x0)"), std::string::npos) << report;
  EXPECT_NE(report.find("DMA fault"), std::string::npos) << report;
  EXPECT_EQ(bus.DmaFaults().size(), 1u);
}

// ---- The command helper against the model ---------------------------------------

class HelperOnModel : public ::testing::Test {
 protected:
  // The helper receives the protocol looked up on the handle instead of the record's own pointer,
  // so every fixture test also passes through the handle database.
  void SetUp() override {
    std::string error;
    rec_ = bus_.AddNvmeController(sim::nvme::ControllerConfig{}, {}, &error);
    ASSERT_NE(rec_, nullptr) << error;
    nvme_ = std::make_unique<nvmetest::NvmeCommandHelper>(PciIoOn(env_, rec_->handle()), &env_.clock());
  }
  // The helper is destroyed before anything is counted, so a mapping or buffer still live
  // afterwards is a leak.
  void TearDown() override {
    nvme_.reset();
    std::string report;
    EXPECT_TRUE(bus_.Clean(&report)) << report;
    EXPECT_EQ(rec_->function().live_mappings(), 0u);
    EXPECT_EQ(rec_->function().live_buffers(), 0u);
  }

  // Member order matters: bus_ is built from env_, and destruction runs in reverse, so the helper
  // goes first, then the bus, then the environment.
  host::FirmwareEnvironment env_;
  host::PciPlatform bus_{env_};
  host::PciFunctionRecord *rec_ = nullptr;
  std::unique_ptr<nvmetest::NvmeCommandHelper> nvme_;
};

TEST_F(HelperOnModel, EnablesIdentifiesAndMovesDataWithEveryPrpShape) {
  ASSERT_EQ(nvme_->Enable(), EFI_SUCCESS);
  EXPECT_EQ(nvme_->Read32(0x1C) & 1, 1u);  // CSTS.RDY
  EXPECT_EQ(nvme_->Read32(0x14), 0x00460001u);

  std::vector<uint8_t> id(4096);
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(nvme_->Identify(1, 0, id.data(), &cqe), EFI_SUCCESS);
  EXPECT_FALSE(NvmeStatusIsError(cqe.Status));
  EXPECT_NE(id[4], 0);  // serial number is not empty
  ASSERT_EQ(nvme_->SetNumberOfQueues(1, 1, &cqe), EFI_SUCCESS);
  EXPECT_FALSE(NvmeStatusIsError(cqe.Status));
  // The queue count is negotiated before the pair is created, and the pair must exist before Io
  // uses queue 1. It is deleted again before Shutdown.
  ASSERT_EQ(nvme_->CreateIoQueuePair(1, 16, &cqe), EFI_SUCCESS);

  // 512 bytes (PRP1), 8 KiB at an odd offset (PRP1 + PRP2), 40 KiB (PRP list).
  struct Case {
    size_t offset;
    size_t bytes;
    uint64_t lba;
  };
  const Case cases[] = {{0, 512, 3}, {0x200, 8192, 10}, {0, 40960, 100}};
  for (const Case &c : cases) {
    std::vector<uint8_t> out(c.offset + c.bytes), in(c.offset + c.bytes, 0);
    // Mixing in the LBA gives each case its own data: at LBA 3 the bytes start 3, 16, 29. The read
    // buffer starts zeroed, so data that never arrived shows up in the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + c.lba);
    NVME_SQ_ENTRY w{};
    w.Opcode = NVME_IO_WRITE;
    w.Nsid = 1;
    w.Cdw10 = static_cast<uint32_t>(c.lba);
    // The block count is zero-based, in 512-byte blocks: 512 bytes gives 0, 8192 gives 15 and
    // 40960 gives 79. The cases thus cover LBAs 3, 10 to 25 and 100 to 179 without overlapping.
    w.Cdw12 = static_cast<uint32_t>(c.bytes / 512 - 1);
    ASSERT_EQ(nvme_->Io(1, w, out.data() + c.offset, c.bytes, nvmetest::Direction::kToDevice, &cqe), EFI_SUCCESS);
    EXPECT_FALSE(NvmeStatusIsError(cqe.Status)) << c.bytes;
    NVME_SQ_ENTRY r = w;
    r.Opcode = NVME_IO_READ;
    ASSERT_EQ(nvme_->Io(1, r, in.data() + c.offset, c.bytes, nvmetest::Direction::kFromDevice, &cqe), EFI_SUCCESS);
    EXPECT_FALSE(NvmeStatusIsError(cqe.Status)) << c.bytes;
    EXPECT_EQ(0, std::memcmp(in.data() + c.offset, out.data() + c.offset, c.bytes)) << c.bytes;
  }
  ASSERT_EQ(nvme_->DeleteIoQueuePair(1, &cqe), EFI_SUCCESS);
  ASSERT_EQ(nvme_->Shutdown(), EFI_SUCCESS);
}

TEST_F(HelperOnModel, ShortenedDataMapIsReportedNotSent) {
  ASSERT_EQ(nvme_->Enable(), EFI_SUCCESS);
  // Set only after Enable, so bring-up runs with unrestricted mappings. The cap applies to bus
  // master writes, the direction in which the device fills the host's buffer, and allows half of
  // the 8192 bytes requested below.
  rec_->function().map_faults().cap_bytes = 4096;
  rec_->function().map_faults().cap_only = sim::DmaOperation::kBusMasterWrite;
  std::vector<uint8_t> id(8192);
  NVME_SQ_ENTRY c{};
  c.Opcode = NVME_ADMIN_GET_LOG_PAGE;
  // The upper half carries a zero-based count of dwords: 8192 / 4 - 1 = 2047, or 0x7FF, so the
  // whole value is 0x07FF0002.
  c.Cdw10 = 0x02 | ((8192 / 4 - 1) << 16);
  NVME_CQ_ENTRY cqe{};
  const size_t before = rec_->nvme()->trace().entries().size();
  EXPECT_EQ(nvme_->Transfer(0, c, id.data(), id.size(), nvmetest::Direction::kFromDevice, &cqe), EFI_BAD_BUFFER_SIZE);
  // An unchanged trace length shows that the controller never saw the command. TearDown then also
  // checks that the shortened mapping was released.
  EXPECT_EQ(rec_->nvme()->trace().entries().size(), before);
}

}  // namespace
