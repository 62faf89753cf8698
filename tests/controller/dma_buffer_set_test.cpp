// DMA buffer sets: made by Start's direct call before End of DXE and for
// every NVMe function at End of DXE, kept by PCI location, and what their
// consumers do when a page of a set is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "controller_fixture.h"
#include "efi/event_groups.h"
#include "nvme/opcodes.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"

namespace controllertest {
namespace {

std::vector<NVME_DMA_BUFFER_SET *> Sets() {
  std::vector<NVME_DMA_BUFFER_SET *> out;
  for (LIST_ENTRY *e = gDmaBufferSetList.ForwardLink; e != &gDmaBufferSetList; e = e->ForwardLink) {
    out.push_back(NVME_RECORD_FROM(e, NVME_DMA_BUFFER_SET, Link));
  }
  return out;
}

sim::GenericPciConfig ClassCode(uint8_t base, uint8_t sub, uint8_t prog_if) {
  sim::GenericPciConfig config;
  config.identity.base_class = base;
  config.identity.sub_class = sub;
  config.identity.prog_if = prog_if;
  return config;
}

void ExpectMemoryType(ModelController &c, const void *p, EFI_MEMORY_TYPE type, size_t bytes) {
  const host::Allocation *a = c.env.memory().FindAllocation(p, bytes);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, type);
  EXPECT_EQ(a->address, reinterpret_cast<uintptr_t>(p));
}

TEST(DmaBufferSet, StartBeforeEndOfDxeThenOneSetPerNvmeFunction) {
  ModelController c;
  c.CreateBufferSet();  // Start of the first controller, before End of DXE
  c.CreateBufferSet();  // a second Start of it finds its set
  ASSERT_EQ(Sets().size(), 1u);
  EXPECT_EQ(gEndOfDxeDone, 0);

  std::string error;
  host::PciFunctionRecord *second = c.bus.AddNvmeController(sim::nvme::ControllerConfig{}, {}, &error);
  ASSERT_NE(second, nullptr) << error;
  ASSERT_NE(c.bus.AddGenericFunction(ClassCode(0x01, 0x08, 0x01), {}, &error), nullptr) << error;
  ASSERT_NE(c.bus.AddGenericFunction(ClassCode(0x02, 0x00, 0x00), {}, &error), nullptr) << error;

  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeEndOfDxeNotify, nullptr,
                               &EFI_END_OF_DXE_EVENT_GROUP_GUID, &event),
            EFI_SUCCESS);
  c.env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(gEndOfDxeDone, 1);
  const std::vector<NVME_DMA_BUFFER_SET *> sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->Device, c.function().location().device);
  EXPECT_EQ(sets[1]->Device, second->location().device);

  std::set<void *> pages;
  for (NVME_DMA_BUFFER_SET *s : sets) {
    for (void *p : {s->AdminSqPage, s->AdminCqPage, s->IoSqPage, s->IoCqPage, s->PrpListPage}) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(pages.insert(p).second) << "a page shared between sets or members";
      ExpectMemoryType(c, p, EfiRuntimeServicesData, 4096);
    }
    ExpectMemoryType(c, s->MetadataPages, EfiRuntimeServicesData, NVME_METADATA_BUFFER_SIZE);
    ExpectMemoryType(c, s->QueueState, EfiReservedMemoryType, sizeof(NVME_QUEUE_STATE));
  }

  // The event was closed, and the notification runs once: a later signal
  // or call makes no set and closes nothing.
  c.env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  NvmeEndOfDxeNotify(event, second->handle());
  EXPECT_EQ(Sets().size(), 2u);
  EXPECT_EQ(gBS->CloseEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(c.Clean());
}

// End of DXE is done once the signal arrives, also when the list of PCI
// functions cannot be had: the event is closed first, no set is made then
// or later.
TEST(DmaBufferSet, EndOfDxeWithoutAHandleListIsDoneAllTheSame) {
  ModelController c;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeEndOfDxeNotify, nullptr,
                               &EFI_END_OF_DXE_EVENT_GROUP_GUID, &event),
            EFI_SUCCESS);
  const uint64_t live = c.env.memory().counters().live_allocations;
  c.env.memory().FailNthAllocation(1);  // the handle buffer
  NvmeEndOfDxeNotify(event, nullptr);
  c.env.memory().ClearFaultInjection();
  EXPECT_EQ(gEndOfDxeDone, 1);
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(c.env.memory().counters().live_allocations, live);
  EXPECT_EQ(gBS->CloseEvent(event), EFI_INVALID_PARAMETER) << "the event was closed";
  c.CreateBufferSet();
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(c.Clean());
}

struct BufferRequest {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  UINTN pages;
  UINT64 attributes;
  bool operator==(const BufferRequest &) const = default;
};
std::vector<BufferRequest> gBufferRequests;
EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER gRealAllocateBuffer = nullptr;

EFI_STATUS EFIAPI RecordedAllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, VOID **HostAddress, UINT64 Attributes) {
  gBufferRequests.push_back({Type, MemoryType, Pages, Attributes});
  return gRealAllocateBuffer(This, Type, MemoryType, Pages, HostAddress, Attributes);
}

TEST(DmaBufferSet, BuffersAreRuntimeMemoryWithWriteCombiningAndCaching) {
  ModelController c;
  EFI_PCI_IO_PROTOCOL *io = c.function().pci_io();
  gBufferRequests.clear();
  gRealAllocateBuffer = io->AllocateBuffer;
  io->AllocateBuffer = RecordedAllocateBuffer;
  c.CreateBufferSet();
  io->AllocateBuffer = gRealAllocateBuffer;
  const BufferRequest page{AllocateAnyPages, EfiRuntimeServicesData, 1, 0x880};
  const BufferRequest metadata{AllocateAnyPages, EfiRuntimeServicesData, 512, 0x880};
  EXPECT_EQ(gBufferRequests, (std::vector<BufferRequest>{page, page, page, page, page, metadata}));
  ASSERT_EQ(Sets().size(), 1u);
}

TEST(DmaBufferSet, QueueStateFailureGivesEverythingBack) {
  ModelController c;
  const uint64_t live = c.env.memory().counters().live_allocations;
  c.env.memory().FailAllocationsOfSize(sizeof(NVME_QUEUE_STATE));
  EXPECT_EQ(NvmeCreateDmaBufferSet(c.handle()), EFI_OUT_OF_RESOURCES);
  c.env.memory().ClearFaultInjection();
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(c.env.memory().counters().live_allocations, live);
  EXPECT_EQ(c.function().function().live_buffers(), 0u);
}

TEST(DmaBufferSet, MissingPagesAreReportedByTheirConsumers) {
  // Allocation order of a set: the set itself, then the admin SQ, admin CQ,
  // I/O SQ, I/O CQ and PRP-list pages.
  struct Case {
    const char *name;
    uint64_t failing_allocation;
    EFI_STATUS initialize;
    EFI_STATUS create_queues;
  };
  const Case cases[] = {
      {"admin submission queue page", 2, EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
      {"admin completion queue page", 3, EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
      {"I/O submission queue page", 4, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {"I/O completion queue page", 5, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    c.env.memory().FailNthAllocation(k.failing_allocation);
    c.CreateBufferSet();
    c.env.memory().ClearFaultInjection();
    ASSERT_EQ(Sets().size(), 1u);
    ASSERT_EQ(c.Initialize(), k.initialize);
    if (k.initialize == EFI_SUCCESS) {
      const size_t traced = c.trace().size();
      const NVME_QUEUE_STATE saved = c.queues();
      EXPECT_EQ(c.CreateIoQueues(), k.create_queues);
      EXPECT_EQ(c.trace().size(), traced) << "no command sent";
      EXPECT_EQ(std::memcmp(&saved, &c.queues(), sizeof(saved)), 0);
      EXPECT_EQ(c.Admin(NVME_ADMIN_GET_FEATURES, NVME_FID_NUMBER_OF_QUEUES), EFI_SUCCESS);
    } else {
      EXPECT_TRUE(c.trace().empty());
    }
    EXPECT_TRUE(c.Clean());
  }
}

TEST(DmaBufferSet, SecondRecordOfTheSameFunctionGetsTheSamePages) {
  ModelController c;
  c.CreateBufferSet();
  ASSERT_EQ(c.Initialize(), EFI_SUCCESS);
  NVME_DMA_BUFFER_SET *set = c.record()->DmaBufferSet;
  NVME_CONTROLLER_INFO *second = nullptr;
  // A second bring-up of the same function (Stop and Start) finds the set by
  // location; the first record is left to the fixture.
  ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(c.handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID, c.record(),
                                                     nullptr),
            EFI_SUCCESS);
  // What release leaves behind: the set's queue pages and state cleared.
  for (void *p : {set->AdminSqPage, set->AdminCqPage, set->IoSqPage, set->IoCqPage}) std::memset(p, 0, 4096);
  std::memset(set->QueueState, 0, sizeof(NVME_QUEUE_STATE));
  ASSERT_EQ(NvmeInitializeController(c.handle(), c.agent(), &second), EFI_SUCCESS);
  EXPECT_EQ(second->DmaBufferSet, set);
  EXPECT_EQ(second->AdminSqBuffer, set->AdminSqPage);
  EXPECT_EQ(second->IoSqBuffer, set->IoSqPage);
  EXPECT_EQ(second->QueueState, set->QueueState);
  EXPECT_EQ(Sets().size(), 1u);
  gBS->UninstallMultipleProtocolInterfaces(c.handle(), &NVME_CONTROLLER_INFO_PROTOCOL_GUID, second, nullptr);
  for (void *m : {second->AdminSqMapping, second->AdminCqMapping, second->IoSqMapping, second->IoCqMapping}) {
    second->PciIo->Unmap(second->PciIo, m);
  }
  gBS->FreePool(second->CommandRequest);
  gBS->FreePool(second);
  EXPECT_TRUE(c.Clean());
}

}  // namespace
}  // namespace controllertest
