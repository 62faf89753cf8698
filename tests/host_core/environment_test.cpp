// The environment as a whole: one at a time, the tables, image handles,
// ExitBootServices and the services nobody here provides.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "efi/event_groups.h"
#include "host/crc32.h"
#include "tests/host_core/test_driver.h"

namespace host_core_test {
namespace {

// A plain TEST, not the fixture: the first check needs a process without an environment, and the
// fixture's env would already be the current one.
TEST(EnvironmentLifetime, OnlyOneAtATime) {
  EXPECT_EQ(host::FirmwareEnvironment::Current(), nullptr);
  {
    host::FirmwareEnvironment first;
    EXPECT_EQ(host::FirmwareEnvironment::Current(), &first);
    EXPECT_THROW(host::FirmwareEnvironment second, std::logic_error);
    // A constructor that throws leaves no object, so no destructor runs for second; the refusal
    // must leave first as the current environment, neither cleared nor replaced.
    EXPECT_EQ(host::FirmwareEnvironment::Current(), &first);
  }
  EXPECT_EQ(host::FirmwareEnvironment::Current(), nullptr);
  // A new one starts from nothing.
  host::FirmwareEnvironment fresh;
  EXPECT_TRUE(fresh.handles().Handles().empty());
  EXPECT_EQ(fresh.clock().NowNs(), 0u);
}

// Works for the system, boot services and runtime services tables alike, as each starts with an
// Hdr. The checksum covers the whole table, not just the header, and is defined with its own CRC32
// field as zero; without that the stored value would feed into its own result.
template <typename Table>
uint32_t HeaderCrc(Table table) {  // by value: the copy's CRC field is zeroed
  table.Hdr.CRC32 = 0;
  return host::Crc32(&table, sizeof table);
}

TEST_F(EnvironmentTest, TablesCarryValidHeaders) {
  EFI_SYSTEM_TABLE *st = env.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st->Hdr.CRC32, HeaderCrc(*st));
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(st->RuntimeServices, env.RuntimeServices());
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(bs->Hdr.CRC32, HeaderCrc(*bs));
  EXPECT_EQ(env.RuntimeServices()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(env.RuntimeServices()->Hdr.CRC32, HeaderCrc(*env.RuntimeServices()));
  // Every slot is filled.
  const auto *slots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(bs) + sizeof(EFI_TABLE_HEADER));
  // Reads the table behind its header as an array of pointers. Index i counts from the end of the
  // header, offsetof from the start of the table, so the header's 24 bytes, three 8-byte slots,
  // are subtracted: with Reserved at byte 160, 160 / 8 - 3 = 17 is the one slot left out, as it
  // holds no service.
  for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); ++i)
    if (i != offsetof(EFI_BOOT_SERVICES, Reserved) / sizeof(void *) - 3) { EXPECT_NE(slots[i], nullptr) << "slot " << i; }

  UINT32 crc = 0;
  // The usual check input for CRC-32, with its known result below. The length passed is 9, not
  // sizeof text, which would add the terminating zero and change the checksum.
  const char text[] = "123456789";
  ASSERT_EQ(bs->CalculateCrc32(const_cast<char *>(text), 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);

  // A configuration table changes the table and its checksum.
  int table = 0;
  // The GUID is just a key here. The entry count is part of the system table, so a checksum that
  // was not computed again would no longer match.
  ASSERT_EQ(bs->InstallConfigurationTable(&kBusProtocol, &table), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &table);
  EXPECT_EQ(st->Hdr.CRC32, HeaderCrc(*st));
  ASSERT_EQ(bs->InstallConfigurationTable(&kBusProtocol, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs->InstallConfigurationTable(&kBusProtocol, nullptr), EFI_NOT_FOUND);
}

struct EntryProbe {
  EFI_HANDLE handle = nullptr;
  EFI_SYSTEM_TABLE *table = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
};
EntryProbe g_entry;  // the entry point has no context argument

// Records what an entry point is given. The warning is not an error, so the image stays loaded,
// and as it differs from EFI_SUCCESS the test can tell that the entry point's own status came
// back. A failed HandleProtocol shows up as a null loaded pointer.
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  g_entry.handle = image;
  g_entry.table = st;
  st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&g_entry.loaded));
  return EFI_WARN_STALE_DATA;
}

TEST_F(EnvironmentTest, LinkedDriverGetsAnImageHandleAndTheTable) {
  g_entry = {};
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(env.StartLinkedDriver(ProbeEntry, &image), EFI_WARN_STALE_DATA);
  EXPECT_EQ(g_entry.handle, image);
  EXPECT_EQ(g_entry.table, env.SystemTable());
  ASSERT_NE(g_entry.loaded, nullptr);
  EXPECT_EQ(g_entry.loaded->SystemTable, env.SystemTable());
  EXPECT_EQ(g_entry.loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(env.ImageHandles(), std::vector<EFI_HANDLE>{image});
  EXPECT_EQ(env.ImageOf(image), nullptr);  // linked, nothing mapped
  // Loaded but not started twice; no unload function: it stays.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UnloadImage(image), EFI_UNSUPPORTED);
  EXPECT_EQ(env.StartLinkedDriver(nullptr, &image), EFI_INVALID_PARAMETER);
}

// An entry point that fails: the image is unloaded (no image handle, no
// loaded-image protocol, its opens closed), and what it left installed is
// recorded. One that cleans up after itself leaves no trace.
constexpr EFI_GUID kLeftBehind = TestGuid(41);
int g_left_behind_interface = 0;
// With kLeaves false the entry point leaves only an open of its own loaded-image protocol, which
// the unload has to close; with true it also leaves a protocol installed.
template <bool kLeaves>
EFI_STATUS EFIAPI FailingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  void *loaded = nullptr;
  (void)bs->OpenProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded, image, nullptr,
                         EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (kLeaves) {
    // A handle that is not null makes InstallProtocolInterface add the protocol to it instead of
    // creating a new handle, so the leftover sits on the image's own handle.
    EFI_HANDLE handle = image;
    (void)bs->InstallProtocolInterface(&handle, &kLeftBehind, EFI_NATIVE_INTERFACE, &g_left_behind_interface);
  }
  return EFI_DEVICE_ERROR;
}

TEST_F(EnvironmentTest, ImageWhoseEntryPointFailsIsUnloaded) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(env.StartLinkedDriver(FailingEntry<false>, &image), EFI_DEVICE_ERROR);
  EXPECT_TRUE(env.ImageHandles().empty());
  EXPECT_FALSE(env.handles().IsHandle(image));
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ExpectNoFaults();

  EXPECT_EQ(env.StartLinkedDriver(FailingEntry<true>, &image), EFI_DEVICE_ERROR);
  EXPECT_TRUE(env.ImageHandles().empty());
  EXPECT_FALSE(env.handles().HasProtocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  // The leftover protocol keeps the handle alive, so this run checks protocols instead of
  // IsHandle. It also relies on StartLinkedDriver handing out the handle although the entry point
  // failed.
  EXPECT_TRUE(env.handles().HasProtocol(image, kLeftBehind));
  // The count is 1 for both runs together: the open that was left behind is closed without a
  // record, and only the installed protocol is reported.
  ASSERT_EQ(env.faults().size(), 1u);
  EXPECT_EQ(env.faults().list()[0].service, "StartImage");
  EXPECT_NE(env.faults().list()[0].what.find("installed on its own handle"), std::string::npos);
}

TEST_F(EnvironmentTest, ImageThatCannotBeLoadedIsALoadError) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(env.LoadImageFile("/nonexistent/NvmeBusDxe.efi", &image), EFI_LOAD_ERROR);
  EXPECT_FALSE(env.last_load_error().empty());
  const uint8_t junk[64] = {'M', 'Z'};
  EXPECT_EQ(env.LoadImageBytes(junk, &image), EFI_LOAD_ERROR);
  EXPECT_EQ(image, nullptr);
  EXPECT_TRUE(env.handles().Handles().empty());
}

TEST_F(EnvironmentTest, ExitBootServicesNeedsTheCurrentMapKey) {
  EFI_HANDLE image = nullptr;
  // ExitBootServices takes an image handle; ProbeEntry's warning leaves the image loaded, so the
  // handle stays valid.
  ASSERT_EQ(env.StartLinkedDriver(ProbeEntry, &image), EFI_WARN_STALE_DATA);
  int runs = 0;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(
                EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                [](EFI_EVENT, VOID *c) EFIAPI { ++*static_cast<int *>(c); }, &runs, &e),
            EFI_SUCCESS);

  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GE(descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));
  // Room for the descriptors that later allocations add, as callers leave.
  std::vector<uint8_t> map(size + 8 * descriptor_size);
  // size goes in as the room in the buffer and comes out as the bytes used, so it is set again
  // before each call.
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  // The map changes with an allocation: the old key is refused.
  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  // The refusal comes before the notifications: runs stays 0, and boot services can still be
  // called to fetch a new key.
  EXPECT_EQ(bs->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(runs, 0);
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(image, key), EFI_SUCCESS);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(env.SystemTable()->BootServices, nullptr);

  // Boot services are gone; runtime services stay.
  EXPECT_EQ(bs->FreePool(pool), EFI_UNSUPPORTED);
  EXPECT_EQ(env.faults().size(), 1u);
  UINTN data_size = 0;
  // EFI_NOT_FOUND is the answer of a working variable service that lacks this name, which tells it
  // apart from a refused call.
  EXPECT_EQ(env.RuntimeServices()->GetVariable(u"Nothing", &kBusProtocol, nullptr, &data_size, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(EnvironmentTest, ServicesThatDoNotExistHereSaySo) {
  EFI_RUNTIME_SERVICES *rt = env.RuntimeServices();
  EFI_TIME time{};
  EXPECT_EQ(rt->SetTime(&time), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
  // Exit is for the image whose StartImage is running: none is.
  EXPECT_EQ(bs->Exit(nullptr, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(time.Year, 2024);
  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_GT(b, a);
}

TEST_F(EnvironmentTest, ResetSystemSignalsTheResetGroupAndReturns) {
  int runs = 0;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *c) EFIAPI { ++*static_cast<int *>(c); }, &runs,
                &EFI_EVENT_GROUP_RESET_SYSTEM, &e),
            EFI_SUCCESS);
  // ResetSystem does not return on a real machine; here it records the request and comes back. The
  // test runs at TPL_APPLICATION, so the TPL_CALLBACK notification has run by then.
  env.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(env.resets().size(), 1u);
  EXPECT_EQ(env.resets()[0].type, EfiResetWarm);
}

}  // namespace
}  // namespace host_core_test
