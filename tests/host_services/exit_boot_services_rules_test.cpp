// What an ExitBootServices notification may not do: allocate, free or map,
// directly or through a service that does. Each such call is refused and
// recorded, the memory map key the loader handed in stays valid, and the
// same calls outside the notification work as usual.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "host/environment.h"
#include "host/pci_platform.h"

namespace host {
namespace {

// Does nothing but succeed. It exists so that SetUp can start an image and get the handle that
// ExitBootServices takes.
EFI_STATUS EFIAPI IdleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) noexcept { return EFI_SUCCESS; }

// One service call a notification might make; returns its status.
struct Attempt {
  // Compared with the service name in the fault record, so it must be spelled as the environment
  // records it ("PCI I/O Map", not "Map").
  const char *service;
  std::function<EFI_STATUS()> call;
};

// The calls under test, run from the notification (or directly).
std::vector<Attempt> *g_attempts = nullptr;
// One status per attempt in the order of the attempts, so index i means the same call in both
// vectors.
std::vector<EFI_STATUS> *g_statuses = nullptr;
// The event is created with a null context, so the attempts come from the globals, which must be
// set before anything is signalled. A refused call doesn't stop the loop; the later ones still
// run.
VOID EFIAPI RunAttempts(EFI_EVENT, VOID *) noexcept {
  for (const Attempt &a : *g_attempts) g_statuses->push_back(a.call());
}

const EFI_GUID kSomeProtocol = {0x6a1c55e0, 0x2b43, 0x4f51, {0x8e, 0x10, 0x33, 0x5a, 0x70, 0x61, 0x92, 0x0d}};

// Prepares one live resource for each attempt that gives something back. A list of attempts can
// succeed only once, since it frees what SetUp took; the framework builds a new fixture for each
// test.
class ExitBootServicesRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env.StartLinkedDriver(IdleEntry, &image), EFI_SUCCESS);
    std::string error;
    fn = bus.AddGenericFunction({}, {}, &error);
    ASSERT_NE(fn, nullptr) << error;
    EFI_PCI_IO_PROTOCOL *io = fn->pci_io();
    // What the notification would give back or unmap: taken beforehand.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
    // Kept apart from `pool`: the FreePool attempt runs earlier in the list, and the Map attempt
    // still needs live memory to map.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &scratch), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
    ASSERT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &dma, 0), EFI_SUCCESS);
    UINTN bytes = 4096;
    // This mapping and the buffer under it are the one live mapping and one live buffer counted at
    // the end of the first test.
    ASSERT_EQ(io->Map(io, EfiPciIoOperationBusMasterCommonBuffer, dma, &bytes, &bus_address, &mapping), EFI_SUCCESS);
    ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &spare_event), EFI_SUCCESS);

    // The order matters when the calls succeed: Unmap stands before FreeBuffer, so the buffer is
    // no longer mapped when it goes back. `io` is a local of SetUp and is therefore captured by
    // value.
    attempts = {
        {"AllocatePool", [this] { VOID *p = nullptr; return bs->AllocatePool(EfiBootServicesData, 16, &p); }},
        {"FreePool", [this] { return bs->FreePool(pool); }},
        {"AllocatePages",
         [this] {
           EFI_PHYSICAL_ADDRESS a = 0;
           return bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
         }},
        {"FreePages", [this] { return bs->FreePages(pages, 1); }},
        {"LocateHandleBuffer",
         [this] {
           // A lookup, but one that returns its handles in a pool buffer, so it counts as
           // allocating. In the ordinary run it succeeds because `fn` carries the protocol.
           UINTN n = 0;
           EFI_HANDLE *h = nullptr;
           return bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n, &h);
         }},
        {"CreateEvent", [this] { EFI_EVENT e = nullptr; return bs->CreateEvent(0, 0, nullptr, nullptr, &e); }},
        {"CloseEvent", [this] { return bs->CloseEvent(spare_event); }},
        {"InstallProtocolInterface",
         [this] {
           // A null handle asks for a new one to be created.
           EFI_HANDLE h = nullptr;
           return bs->InstallProtocolInterface(&h, &kSomeProtocol, EFI_NATIVE_INTERFACE, nullptr);
         }},
        {"PCI I/O Map",
         [this, io] {
           UINTN n = 64;
           EFI_PHYSICAL_ADDRESS b = 0;
           VOID *m = nullptr;
           return io->Map(io, EfiPciIoOperationBusMasterRead, scratch, &n, &b, &m);
         }},
        {"PCI I/O Unmap", [this, io] { return io->Unmap(io, mapping); }},
        {"PCI I/O AllocateBuffer",
         [io] { VOID *p = nullptr; return io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &p, 0); }},
        {"PCI I/O FreeBuffer", [this, io] { return io->FreeBuffer(io, 1, dma); }},
    };
    g_attempts = &attempts;
    g_statuses = &statuses;
  }
  void TearDown() override {
    // The globals point into this fixture, which is about to be destroyed.
    g_attempts = nullptr;
    g_statuses = nullptr;
  }

  // Declared first because `bus` and `bs` are initialised from it; it is also destroyed after
  // them.
  FirmwareEnvironment env;
  PciPlatform bus{env};
  EFI_BOOT_SERVICES *bs = env.BootServices();
  EFI_HANDLE image = nullptr;
  PciFunctionRecord *fn = nullptr;
  VOID *pool = nullptr;
  VOID *scratch = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  VOID *dma = nullptr;
  EFI_PHYSICAL_ADDRESS bus_address = 0;
  VOID *mapping = nullptr;
  EFI_EVENT spare_event = nullptr;
  std::vector<Attempt> attempts;
  std::vector<EFI_STATUS> statuses;
};

TEST_F(ExitBootServicesRules, NotificationMayNotAllocateFreeOrMap) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RunAttempts, nullptr, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                              &event),
            EFI_SUCCESS);
  // Read after the event has been created, so that only the notification stands between this value
  // and the comparison below.
  const UINTN key = env.MemoryMapKey();
  ASSERT_EQ(env.ExitBootServices(image, key), EFI_SUCCESS);
  EXPECT_EQ(env.MemoryMapKey(), key) << "the loader's key still describes the memory map";
  // Both sizes are asserted because the loop indexes by them. Twelve attempts must leave exactly
  // twelve faults: a service that allocates inside is recorded once, under its own name.
  ASSERT_EQ(statuses.size(), attempts.size());
  ASSERT_EQ(env.faults().size(), attempts.size()) << env.faults().ToString();
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].service);
    EXPECT_EQ(statuses[i], EFI_UNSUPPORTED);
    EXPECT_EQ(env.faults().list()[i].service, attempts[i].service);
  }
  // Unmap and FreeBuffer took nothing away, and Map and AllocateBuffer added nothing.
  EXPECT_EQ(fn->function().live_mappings(), 1u);
  EXPECT_EQ(fn->function().live_buffers(), 1u);
}

// A test that signals the group itself gets the same rule.
TEST_F(ExitBootServicesRules, SignallingTheGroupAppliesTheRuleToo) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunAttempts, nullptr,
                              &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event),
            EFI_SUCCESS);
  env.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(env.faults().size(), attempts.size()) << env.faults().ToString();
  // The state that forbids the calls must end with the notifications, or later calls would be
  // refused too.
  EXPECT_FALSE(env.in_exit_boot_services_notifications());
}

// Outside the notifications, and in the notifications of other groups, the
// same calls are ordinary.
TEST_F(ExitBootServicesRules, OtherMomentsMayAllocateFreeAndMap) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunAttempts, nullptr, &EFI_EVENT_LEGACY_BOOT_GUID,
                              &event),
            EFI_SUCCESS);
  env.SignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
  ASSERT_EQ(statuses.size(), attempts.size());
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].service);
    // Each call needs the resource SetUp prepared for it, so a failure here can also mean a
    // changed order of attempts.
    EXPECT_EQ(statuses[i], EFI_SUCCESS);
  }
  EXPECT_TRUE(env.faults().empty()) << env.faults().ToString();
}

}  // namespace
}  // namespace host
