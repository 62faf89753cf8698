// Each platform component, installed in a live environment: it can be
// found through the boot services, it records each call with its
// arguments, and it answers what the test configured.
#include <gtest/gtest.h>

#include <cstring>

#include "efi/event_groups.h"
#include "host/environment.h"
#include "host/components/block_write_policy.h"
#include "host/components/hooks.h"
#include "host/components/legacy_disk_service.h"
#include "host/components/pcd.h"
#include "host/components/pci_device_hook.h"
#include "host/components/presence.h"
#include "host/components/reset_notification.h"
#include "host/components/smm_communication.h"
#include "host/components/status_code.h"
#include "host/components/tpm_service.h"

namespace host {
namespace {

// Components are locals of the test bodies while the environment belongs to the fixture, so each
// component is destroyed, and uninstalled, while the boot services it was installed in are still
// alive.
class PlatformComponentsTest : public ::testing::Test {
 protected:
  FirmwareEnvironment env;
  // Initialized from env, so it has to stay declared after it.
  EFI_BOOT_SERVICES *bs = env.BootServices();

  // Any failure to locate gives null, so a test can check absence and presence with the same call.
  // T must be the type that belongs to the GUID.
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    void *iface = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&guid, nullptr, &iface))) return nullptr;
    return static_cast<T *>(iface);
  }
  // The caller owns the memory. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value; after a failure the pointer is returned as AllocatePool left it.
  void *Pool(EFI_MEMORY_TYPE type, size_t n) {
    void *p = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, n, &p), EFI_SUCCESS);
    return p;
  }
};

TEST_F(PlatformComponentsTest, ComponentIsPresentOnlyWhileInstalled) {
  {
    PcdComponent pcd;
    EXPECT_EQ(Locate<PCD_PROTOCOL>(PCD_PROTOCOL_GUID), nullptr) << "not installed until asked";
    ASSERT_EQ(pcd.Install(bs), EFI_SUCCESS);
    EXPECT_NE(pcd.handle(), nullptr);
    EXPECT_EQ(Locate<PCD_PROTOCOL>(PCD_PROTOCOL_GUID), pcd.protocol());
    // A second install without an uninstall is refused; after the uninstall below, the same object
    // can be installed again.
    EXPECT_EQ(pcd.Install(bs), EFI_ALREADY_STARTED);
    ASSERT_EQ(pcd.Uninstall(), EFI_SUCCESS);
    EXPECT_EQ(Locate<PCD_PROTOCOL>(PCD_PROTOCOL_GUID), nullptr);
    // Installed once more so that the end of the scope has something to take away.
    ASSERT_EQ(pcd.Install(bs), EFI_SUCCESS);
  }
  EXPECT_EQ(Locate<PCD_PROTOCOL>(PCD_PROTOCOL_GUID), nullptr) << "destruction uninstalls";
}

// No fixture here: the component is declared outside the scope of its environment, so the
// environment is destroyed first, the reverse of the other tests.
TEST(PlatformComponentLifetimeTest, ComponentOutlivingItsEnvironmentIsHarmless) {
  StatusCodeComponent status_code;
  {
    FirmwareEnvironment env;
    ASSERT_EQ(status_code.Install(env.BootServices()), EFI_SUCCESS);
  }
  // The component must no longer count itself installed once its environment is gone, and the next
  // environment must not find it.
  EXPECT_FALSE(status_code.installed());
  FirmwareEnvironment next;
  void *iface = nullptr;
  EXPECT_EQ(next.BootServices()->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &iface),
            EFI_NOT_FOUND);
}

TEST_F(PlatformComponentsTest, PcdAnswersTheTokensSetAndRecordsEveryRead) {
  PcdComponent pcd;
  pcd.SetBool(753, true);
  ASSERT_EQ(pcd.Install(bs), EFI_SUCCESS);
  PCD_PROTOCOL *p = Locate<PCD_PROTOCOL>(PCD_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetBool(753), TRUE);
  EXPECT_EQ(p->GetBool(754), FALSE) << "unset token";
  // A value changed after the install is seen through the protocol pointer already handed out.
  pcd.SetBool(753, false);
  EXPECT_EQ(p->GetBool(753), FALSE);
  EXPECT_EQ(p->Get32(753), 0u);
  // The protocol's own setter is refused, yet it is recorded: three GetBool calls, one Get32 and
  // this one make the five calls below.
  EXPECT_EQ(p->SetBool(753, TRUE), EFI_UNSUPPORTED);
  // Counts GetBool on this token alone, leaving out the read of 754 and the Get32 and SetBool
  // calls on 753.
  EXPECT_EQ(pcd.CountGetBool(753), 2u);
  ASSERT_EQ(pcd.calls().size(), 5u);
  EXPECT_EQ(pcd.calls()[1].token, 754u);
  EXPECT_EQ(pcd.calls()[3].member, "Get32");
}

TEST_F(PlatformComponentsTest, StatusCodeRecordsEachReport) {
  StatusCodeComponent sc;
  ASSERT_EQ(sc.Install(bs), EFI_SUCCESS);
  auto *p = Locate<EFI_STATUS_CODE_RUNTIME_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  constexpr EFI_GUID kCaller = {0x634E8DB5, 0xC432, 0x43BE, {0xA6, 0x53, 0x9C, 0xA2, 0x92, 0x2C, 0xC4, 0x58}};
  EXPECT_EQ(p->ReportStatusCode(EFI_PROGRESS_CODE, EFI_IO_BUS_ATA_ATAPI | EFI_IOB_PC_INIT, 0, &kCaller, nullptr),
            EFI_SUCCESS);
  // Applies to reports from here on; the first has already been answered with success.
  sc.SetResult(EFI_DEVICE_ERROR);
  // A report answered with an error is recorded like any other, and a null caller is told apart by
  // caller_given.
  EXPECT_EQ(p->ReportStatusCode(EFI_ERROR_CODE, 7, 3, nullptr, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(sc.reports().size(), 2u);
  const StatusCodeReport &r = sc.reports()[0];
  EXPECT_EQ(r.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(r.value, 0x02080000u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_TRUE(r.caller_given);
  EXPECT_TRUE(r.caller == kCaller);
  EXPECT_FALSE(r.data_given);
  EXPECT_EQ(sc.reports()[1].instance, 3u);
  EXPECT_FALSE(sc.reports()[1].caller_given);
}

// Reset functions record the order they run in through this list.
std::vector<int> *g_reset_order = nullptr;
// The notification signature has no context argument, so the functions reach the test's list
// through a global pointer.
VOID EFIAPI ResetOne(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) noexcept { g_reset_order->push_back(1); }
// A warm reset leaves 20 instead of 2, which shows whether the reset type reached the function.
VOID EFIAPI ResetTwo(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID *) noexcept {
  g_reset_order->push_back(type == EfiResetWarm ? 20 : 2);
}

TEST_F(PlatformComponentsTest, ResetNotificationKeepsRegistrationOrder) {
  std::vector<int> order;
  // The list is a local of this test, so the pointer is set before the first reset and cleared at
  // the end.
  g_reset_order = &order;
  ResetNotificationComponent rn;
  ASSERT_EQ(rn.Install(bs), EFI_SUCCESS);
  auto *p = Locate<EFI_RESET_NOTIFICATION_PROTOCOL>(EFI_RESET_NOTIFICATION_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  // The steps depend on their order: the third is refused only because the first has already
  // registered ResetTwo.
  struct Step {
    bool registration;
    EFI_RESET_SYSTEM function;
    EFI_STATUS status;
  } steps[] = {
      {true, ResetTwo, EFI_SUCCESS},         {true, ResetOne, EFI_SUCCESS},
      {true, ResetTwo, EFI_ALREADY_STARTED}, {true, nullptr, EFI_INVALID_PARAMETER},
      {false, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Step &s : steps)
    EXPECT_EQ(s.registration ? p->RegisterResetNotify(p, s.function) : p->UnregisterResetNotify(p, s.function),
              s.status);
  rn.Reset(EfiResetCold);
  // ResetTwo was registered first, so its 2 comes before the 1.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(p->UnregisterResetNotify(p, ResetTwo), EFI_SUCCESS);
  EXPECT_EQ(p->UnregisterResetNotify(p, ResetTwo), EFI_INVALID_PARAMETER) << "no longer registered";
  rn.Reset(EfiResetWarm);
  // Only ResetOne is left and adds one more 1; a ResetTwo still registered would have added 20.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 1}));
  // Refused calls are recorded as well: five steps and two more unregistrations make seven. The
  // resets are counted separately.
  ASSERT_EQ(rn.calls().size(), std::size(steps) + 2);
  EXPECT_FALSE(rn.calls().back().registration);
  EXPECT_EQ(rn.calls().back().status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(rn.resets(), 2u);
  g_reset_order = nullptr;
}

TEST_F(PlatformComponentsTest, SmmCommunicationCopiesEachMessage) {
  SmmCommunicationComponent smm;
  ASSERT_EQ(smm.Install(bs), EFI_SUCCESS);
  auto *p = Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  auto *buffer = static_cast<uint8_t *>(Pool(EfiRuntimeServicesData, 4952));
  constexpr EFI_GUID kHandler = {0xEC2BD1FD, 0xE3B0, 0x429B, {0xAD, 0xDF, 0x96, 0x57, 0x93, 0x5A, 0x36, 0x84}};
  std::memcpy(buffer, &kHandler, 16);
  const UINTN length = 469;
  // The message starts at byte 24, after a 16-byte GUID and an 8-byte length. With 469 bytes of
  // message the size passed is 493, well inside the 4952 allocated.
  std::memcpy(buffer + 16, &length, 8);
  std::memcpy(buffer + 24, "DXETOSMM", 8);
  UINTN size = 24 + length;
  // The handler changes the caller's buffer in place, so the first recorded message keeps its 'D'
  // while the second, sent from the same buffer, starts with 'd'.
  smm.SetHandler([](uint8_t *b, UINTN) {
    b[24] = 'd';  // the SMM side may write the buffer
    return EFI_SUCCESS;
  });
  EXPECT_EQ(p->Communicate(p, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(buffer[24], 'd');
  smm.SetResult(EFI_ACCESS_DENIED);
  // With the handler removed, the configured result is what the call returns.
  smm.SetHandler(nullptr);
  EXPECT_EQ(p->Communicate(p, buffer, &size), EFI_ACCESS_DENIED);

  ASSERT_EQ(smm.messages().size(), 2u);
  const SmmMessage &m = smm.messages()[0];
  EXPECT_EQ(m.comm_size, 24u + 469u);
  ASSERT_EQ(m.bytes.size(), 24u + 469u);
  EXPECT_TRUE(m.header_guid == kHandler);
  EXPECT_EQ(m.message_length, 469u);
  EXPECT_EQ(std::memcmp(m.message(), "DXETOSMM", 8), 0) << "copy taken before the handler ran";
  // The type is that of the pool allocation the buffer lies in; nothing in the message carries it.
  EXPECT_EQ(m.memory_type, EfiRuntimeServicesData);
  EXPECT_EQ(smm.messages()[1].message()[0], 'd');

  // Buffers outside one live allocation are refused without being read.
  uint8_t on_stack[64] = {};
  UINTN small = sizeof on_stack;
  // One byte more than the allocation holds. The stack buffer fails differently, as it belongs to
  // no allocation at all.
  UINTN too_big = 4952 + 1;
  EXPECT_EQ(p->Communicate(p, on_stack, &small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Communicate(p, buffer, &too_big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Communicate(p, nullptr, &small), EFI_INVALID_PARAMETER);
  // The three refused calls are recorded too, but without message bytes; index 3 is the oversized
  // one.
  ASSERT_EQ(smm.messages().size(), 5u);
  EXPECT_TRUE(smm.messages()[3].bytes.empty());
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
}

// A reply goes back as an MM handler returns data: over the start of the
// message, with MessageLength and CommSize turned to its size, and never
// beyond the buffer the call was given.
TEST_F(PlatformComponentsTest, SmmCommunicationWritesAReplyIntoTheBuffer) {
  SmmCommunicationComponent smm;
  ASSERT_EQ(smm.Install(bs), EFI_SUCCESS);
  auto *p = Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  auto *buffer = static_cast<uint8_t *>(Pool(EfiRuntimeServicesData, 64));
  // A known fill makes it visible which bytes the reply leaves alone.
  std::memset(buffer, 0x11, 64);
  const UINTN length = 16;
  std::memcpy(buffer + 16, &length, 8);
  smm.SetReply({1, 2, 3, 4, 5, 6, 7, 8});
  UINTN size = 24 + length;
  EXPECT_EQ(p->Communicate(p, buffer, &size), EFI_SUCCESS);
  // CommSize is both input and output: it goes in as 40 and comes back as 32, the 24-byte header
  // plus the 8-byte reply.
  EXPECT_EQ(size, 24u + 8u);
  UINTN returned = 0;
  std::memcpy(&returned, buffer + 16, 8);
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer + 24, buffer + 32), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer[32], 0x11) << "the rest of the message is left as it was";
  ASSERT_EQ(smm.messages().size(), 1u);
  EXPECT_EQ(smm.messages()[0].reply_bytes, 8u);
  EXPECT_EQ(smm.messages()[0].message()[0], 0x11) << "the recorded message is the one sent";

  // A reply longer than the message given is cut to it.
  smm.SetReply(std::vector<uint8_t>(64, 0xEE));
  // Room for four message bytes, although the length in the buffer still says 8 from the first
  // reply. The cut follows CommSize, so of the 64 reply bytes only 24 to 27 are written.
  size = 24 + 4;
  EXPECT_EQ(p->Communicate(p, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 24u + 4u);
  EXPECT_EQ(buffer[27], 0xEE);
  // Byte 28 still holds the fifth byte of the first reply, so the second stopped in time.
  EXPECT_EQ(buffer[28], 5u);
  EXPECT_EQ(smm.messages()[1].reply_bytes, 4u);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
}

// Runs one check over hook protocols with two or three slots. The hook is a local, so it is
// uninstalled on return and the next caller starts with none in place.
template <typename Hook, typename Protocol>
void CheckHookSlots(FirmwareEnvironment &env, const EFI_GUID &guid, unsigned slots) {
  Hook hook;
  ASSERT_EQ(hook.Install(env.BootServices()), EFI_SUCCESS);
  void *iface = nullptr;
  ASSERT_EQ(env.BootServices()->LocateProtocol(&guid, nullptr, &iface), EFI_SUCCESS);
  auto *p = static_cast<Protocol *>(iface);
  // An invented address that is only passed through and compared; nothing may dereference it.
  auto *record = reinterpret_cast<NVME_CONTROLLER_INFO *>(0x1234000);
  // Results are set per slot: slot 1 fails while slot 0 keeps its default success.
  hook.SetResult(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(p->Slot1(record, 2), EFI_DEVICE_ERROR);
  EXPECT_EQ(p->Slot0(record, 2), EFI_SUCCESS);
  // Once an action is set, its return value becomes the answer, here a refusal for slot 0 in mode
  // 2.
  hook.SetAction([](unsigned slot, NVME_CONTROLLER_INFO *, UINTN mode) {
    return slot == 0 && mode == 2 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  });
  EXPECT_EQ(p->Slot0(record, 2), EFI_ACCESS_DENIED);
  std::vector<unsigned> expected = {1, 0, 0};
  // Decided at compile time from the protocol type, so a hook with two slots never compiles a call
  // to a third.
  if constexpr (requires { p->Slot2; }) {
    EXPECT_EQ(p->Slot2(record, 2), EFI_SUCCESS);
    expected.push_back(2);
  }
  EXPECT_EQ(hook.SlotOrder(), expected);
  EXPECT_EQ(hook.CountCalls(0), 2u);
  for (const HookCall &c : hook.calls()) {
    EXPECT_EQ(c.controller, record);
    EXPECT_EQ(c.mode, 2u);
  }
  // Slot 0 is called twice and the other slots once, so two slots give three calls and three give
  // four. This ties the compile-time test above to the count the caller passed.
  EXPECT_EQ(expected.size(), slots + 1);
}

TEST_F(PlatformComponentsTest, HooksRecordSlotCallsAndAnswerPerSlot) {
  CheckHookSlots<ControllerStartHookComponent, CONTROLLER_START_HOOK_PROTOCOL>(
      env, CONTROLLER_START_HOOK_PROTOCOL_GUID, 3);
  CheckHookSlots<PasswordSecurityHookComponent, PASSWORD_SECURITY_HOOK_PROTOCOL>(
      env, PASSWORD_SECURITY_HOOK_PROTOCOL_GUID, 2);
  CheckHookSlots<TcgSecurityHookComponent, TCG_SECURITY_HOOK_PROTOCOL>(env, TCG_SECURITY_HOOK_PROTOCOL_GUID, 2);

  ControllerStartHookComponent start;
  start.SetFlag(1);
  ASSERT_EQ(start.Install(bs), EFI_SUCCESS);
  auto *p = Locate<CONTROLLER_START_HOOK_PROTOCOL>(CONTROLLER_START_HOOK_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  // Three 8-byte function pointers fill bytes 0 to 23, which puts the flag at 24.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(p)[24], 1) << "the flag byte follows the three slots";
}

TEST_F(PlatformComponentsTest, WritePolicyAnswersPerCall) {
  BlockWritePolicyComponent policy;
  // A queued result answers one call and is then used up; the second call already gets the
  // default, success.
  policy.QueueResult(EFI_ACCESS_DENIED);
  ASSERT_EQ(policy.Install(bs), EFI_SUCCESS);
  auto *p = Locate<BLOCK_WRITE_POLICY_PROTOCOL>(BLOCK_WRITE_POLICY_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  // Never dereferenced, only recorded and compared, so any distinct value will do.
  auto *block_io = reinterpret_cast<EFI_BLOCK_IO_PROTOCOL *>(0x5000);
  EXPECT_EQ(p->CheckWrite(p, block_io, 7, 4096), EFI_ACCESS_DENIED);
  EXPECT_EQ(p->CheckWrite(p, block_io, 8, 512), EFI_SUCCESS);
  policy.SetDefaultResult(EFI_WRITE_PROTECTED);
  EXPECT_EQ(p->CheckWrite(p, block_io, 9, 512), EFI_WRITE_PROTECTED);
  ASSERT_EQ(policy.calls().size(), 3u);
  EXPECT_EQ(policy.calls()[0].self, p);
  EXPECT_EQ(policy.calls()[0].block_io, block_io);
  EXPECT_EQ(policy.calls()[0].lba, 7u);
  EXPECT_EQ(policy.calls()[0].buffer_size, 4096u);
  EXPECT_EQ(policy.calls()[1].answer, EFI_SUCCESS);
}

TEST_F(PlatformComponentsTest, TpmServiceRecordsArgumentsAndWritesMemory) {
  TpmServiceComponent tpm;
  auto *flags = static_cast<uint8_t *>(Pool(EfiBootServicesData, 32));
  std::memset(flags, 0, 32);
  // Arms a write of four bytes into the pool when the service is called. The memory must stay
  // allocated until the last Request, hence the free at the very end.
  tpm.WriteOnCall(flags + 24, {1, 0, 0, 0});
  ASSERT_EQ(tpm.Install(bs), EFI_SUCCESS);
  auto *p = Locate<TPM_SERV_PROTOCOL>(TPM_SERV_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  UINT8 code = TPM_SERV_REQUEST_CODE;
  EXPECT_EQ(p->Request(p, &code, 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(flags[24], 1);
  tpm.SetResult(EFI_DEVICE_ERROR);
  // A null request is accepted and recorded. The three values after it are recorded as argument2
  // to argument4, so 1 is argument2 and 3 is argument4.
  EXPECT_EQ(p->Request(p, nullptr, 1, 2, 3), EFI_DEVICE_ERROR);
  ASSERT_EQ(tpm.calls().size(), 2u);
  EXPECT_EQ(tpm.calls()[0].self, p);
  // Both the pointer and the byte it pointed to are kept, so the recorded value does not depend on
  // the local living on.
  EXPECT_EQ(tpm.calls()[0].request, &code);
  EXPECT_EQ(tpm.calls()[0].request_value, 0x35);
  EXPECT_EQ(tpm.calls()[1].argument2, 1u);
  EXPECT_EQ(tpm.calls()[1].argument4, 3u);
  EXPECT_EQ(bs->FreePool(flags), EFI_SUCCESS);
}

TEST_F(PlatformComponentsTest, LegacyDiskServiceCopiesTheRecordsItOwns) {
  LegacyDiskServiceComponent legacy;
  ASSERT_EQ(legacy.Install(bs), EFI_SUCCESS);
  auto *p = Locate<LEGACY_DISK_SERVICE_PROTOCOL>(LEGACY_DISK_SERVICE_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);

  // Record, parameters and name each get a pool allocation of their own, which is what the service
  // accepts and later releases.
  auto *record = static_cast<LEGACY_DISK_RECORD *>(Pool(EfiBootServicesData, sizeof(LEGACY_DISK_RECORD)));
  auto *params = static_cast<LEGACY_DRIVE_PARAMETERS *>(Pool(EfiBootServicesData, sizeof(LEGACY_DRIVE_PARAMETERS)));
  auto *name = static_cast<CHAR8 *>(Pool(EfiBootServicesData, LEGACY_DISK_NAME_SIZE));
  *params = LEGACY_DRIVE_PARAMETERS{512, 1000000, 255, 63, 62, 255, 63, 62};
  std::memset(name, 0, LEGACY_DISK_NAME_SIZE);
  std::strcpy(name, "Model NVMe Disk");
  *record = LEGACY_DISK_RECORD{params, 1, reinterpret_cast<EFI_HANDLE>(0x77), 3 * 8, name, 1};
  EXPECT_EQ(p->RegisterDisk(record), EFI_SUCCESS);
  std::memset(name, 'x', 8);  // later changes do not reach the copy

  // The same contents with the same valid pointers, but on the stack: only where the record itself
  // lies makes the call fail. It is still listed, marked as not valid.
  LEGACY_DISK_RECORD on_stack = *record;
  EXPECT_EQ(p->RegisterDisk(&on_stack), EFI_INVALID_PARAMETER);

  ASSERT_EQ(legacy.registrations().size(), 2u);
  const LegacyDiskRegistration &r = legacy.registrations()[0];
  // Checked first because the fields below mean something only when all three copies were taken.
  ASSERT_TRUE(r.record_valid && r.parameters_valid && r.name_valid);
  EXPECT_EQ(UINT16{r.disk.DeviceNumber}, 1);
  EXPECT_EQ(UINT16{r.disk.PciLocation}, 24);
  EXPECT_EQ(UINT8{r.disk.Valid}, 1);
  EXPECT_EQ(UINT64{r.parameters.TotalSectors}, 1000000u);
  EXPECT_EQ(UINT16{r.parameters.Cylinders2}, 62);
  EXPECT_EQ(r.NameString(), "Model NVMe Disk");
  EXPECT_FALSE(legacy.registrations()[1].record_valid);

  // Registering copies the data without freeing the originals, so all three allocations are still
  // live here.
  EXPECT_EQ(env.memory().Leaks({EfiBootServicesData}).allocations.size(), 3u);
  // This frees the originals, so the test must neither free nor read record, params and name after
  // it.
  legacy.ReleaseRecords();
  EXPECT_TRUE(env.memory().Leaks({EfiBootServicesData}).empty());
  EXPECT_TRUE(env.memory().faults().empty());
}

TEST_F(PlatformComponentsTest, PciDeviceHookOnAGivenHandleAndMarkers) {
  EFI_HANDLE pci = nullptr;
  constexpr EFI_GUID kSomething = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // With a null handle the marker creates one, which gives the hook an existing handle to be
  // installed on.
  ASSERT_EQ(InstallMarker(bs, &pci, kSomething), EFI_SUCCESS);
  ASSERT_NE(pci, nullptr);

  PciDeviceHookComponent hook;
  hook.SetResult(1, EFI_UNSUPPORTED);
  ASSERT_EQ(hook.InstallOn(bs, pci), EFI_SUCCESS);
  EXPECT_EQ(hook.handle(), pci);
  void *iface = nullptr;
  // Asked of this very handle, since a search through the whole database would not show where the
  // hook was placed.
  ASSERT_EQ(bs->HandleProtocol(pci, &PCI_DEVICE_HOOK_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto *p = static_cast<PCI_DEVICE_HOOK_PROTOCOL *>(iface);
  EXPECT_EQ(p->Slot1(p, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Slot0(p, 5), EFI_SUCCESS);
  ASSERT_EQ(hook.calls().size(), 2u);
  EXPECT_EQ(hook.calls()[0].member, 1u);
  EXPECT_EQ(hook.calls()[0].value, 0u);
  EXPECT_EQ(hook.calls()[1].value, 5u);

  // A marker is visible to the driver's TEST_PROTOCOL open, and removable.
  ASSERT_EQ(InstallMarker(bs, &pci, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
  // TEST_PROTOCOL only asks whether the protocol is there and hands out no interface, so the
  // interface pointer may be null.
  EXPECT_EQ(bs->OpenProtocol(pci, &PASSWORD_SECURITY_MARKER_GUID, nullptr, nullptr, nullptr,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  // The first marker and the hook keep the handle alive, so the next open reports an unsupported
  // protocol and not an invalid handle.
  ASSERT_EQ(RemoveMarker(bs, pci, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(pci, &PASSWORD_SECURITY_MARKER_GUID, nullptr, nullptr, nullptr,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
}

TEST_F(PlatformComponentsTest, PresenceComponentsCanBeFound) {
  Tcg2Component tcg2;
  // Looked up as void because only presence matters here; the null before the install shows that
  // the later hit comes from this component.
  EXPECT_EQ(Locate<void>(EFI_TCG2_PROTOCOL_GUID), nullptr);
  ASSERT_EQ(tcg2.Install(bs), EFI_SUCCESS);
  EXPECT_NE(Locate<void>(EFI_TCG2_PROTOCOL_GUID), nullptr);
}

}  // namespace
}  // namespace host
