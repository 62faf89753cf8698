// The SMM handoff through the firmware: the messages the companion SMM
// driver receives when the handoff trigger is installed, read byte by byte
// with an independent decoder, on both driver forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/memory_types.h"
#include "host/boot_sequence.h"
#include "host/components/legacy_disk_service.h"
#include "host/components/presence.h"
#include "host/components/smm_communication.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/globals.h"
#include "nvmebus/platform_protocols.h"
#include "tests/platform/handoff_wire.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the SMM side finds behind the rewritten pointers while the
// Communicate call lasts (the driver reuses the runtime copies).
struct Followed {
  std::vector<uint8_t> target;  // bytes at the pointer
  bool found = false;           // inside one live allocation
  EFI_MEMORY_TYPE type = EfiReservedMemoryType;
};

// The SMM side of a test: the communication protocol with a handler that
// follows each message's pointer as the companion driver would.
class SmmSide {
 public:
  explicit SmmSide(host::FirmwareEnvironment &env) : env_(env) {
    smm.SetHandler([this](uint8_t *buffer, UINTN size) {
      WireMessage m = DecodeWire(std::vector<uint8_t>(buffer, buffer + size));
      Followed f;
      if (m.well_formed) {
        const uint64_t address = m.is_controller() ? m.identify_address() : m.media_address();
        const size_t bytes = m.is_controller() ? 4096 : 48;
        const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
        const host::Allocation *a = env_.memory().FindAllocation(p, bytes);
        if (a != nullptr) {
          f.found = true;
          f.type = a->type;
          f.target.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + bytes);
        }
      }
      followed.push_back(std::move(f));
      return EFI_SUCCESS;
    });
  }
  std::vector<WireMessage> Decoded() const {
    std::vector<WireMessage> out;
    for (const host::SmmMessage &m : smm.messages()) out.push_back(DecodeWire(m.bytes));
    return out;
  }

  host::SmmCommunicationComponent smm;
  std::vector<Followed> followed;

 private:
  host::FirmwareEnvironment &env_;
};

// The framing every message shares: header GUID, length, CommSize,
// signature, runtime memory.
void ExpectFraming(const host::SmmMessage &sent, const WireMessage &m) {
  ASSERT_TRUE(m.well_formed) << m.why;
  EXPECT_TRUE(SameGuid(m.header_guid, SMM_HANDOFF_COMMUNICATE_GUID));
  EXPECT_TRUE(sent.size_given);
  EXPECT_EQ(sent.comm_size, m.message_length + kWireHeaderBytes);
  EXPECT_EQ(m.signature, "DXETOSMM");
  ASSERT_TRUE(sent.memory_type.has_value());
  EXPECT_EQ(*sent.memory_type, EfiRuntimeServicesData);
}

// The copy equals the record byte for byte except at the rewritten fields.
void ExpectCopyOf(const WireMessage &m, const void *record, std::vector<size_t> rewritten) {
  const auto *r = static_cast<const uint8_t *>(record);
  for (size_t i = 0; i < m.record.size(); ++i) {
    bool skip = false;
    for (size_t at : rewritten) skip = skip || (i >= at && i < at + 8);
    if (!skip && m.record[i] != r[i]) {
      ADD_FAILURE() << "copy differs from the record at byte " << i;
      return;
    }
  }
}

// The reserved page set aside at load (the only reserved memory then).
uint64_t ReservedPage(DriverRig &rig) {
  host::LeakReport reserved = rig.env.memory().Leaks({EfiReservedMemoryType});
  return reserved.allocations.size() == 1 ? reserved.allocations[0].address : 0;
}

// A loaded driver with the SMM communication recorder and the legacy disk
// service installed, and one controller of `config` connected.
struct HandoffPlatform {
  explicit HandoffPlatform(DriverKind kind) : rig(kind), side(rig.env) {}
  // The connected controller; null, with the test failed, when a step fails.
  host::PciFunctionRecord *Connect(const sim::nvme::ControllerConfig &config) {
    EXPECT_EQ(rig.Load(), EFI_SUCCESS);
    EXPECT_EQ(side.smm.Install(rig.env.BootServices()), EFI_SUCCESS);
    EXPECT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
    host::PciFunctionRecord *fn = rig.AddController(config);
    if (fn == nullptr || rig.Connect(fn->handle()) != EFI_SUCCESS || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << "the platform could not be set up";
      return nullptr;
    }
    return fn;
  }
  DriverRig rig;
  SmmSide side;
  host::LegacyDiskServiceComponent legacy;
};

class SmmHandoffTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// One controller with two namespaces: a controller message then one per
// namespace, the last one flagged; the copies point to runtime copies of
// the Identify data and the media, and the controller copy to the
// reserved page. The trigger fires once per boot.
TEST_P(SmmHandoffTest, OneControllerWithTwoNamespaces) {
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  const uint64_t reserved = ReservedPage(rig);
  ASSERT_NE(reserved, 0u);
  SmmSide side(rig.env);
  ASSERT_EQ(side.smm.Install(rig.env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(spinetest::ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);

  const std::vector<WireMessage> m = side.Decoded();
  ASSERT_EQ(m.size(), 3u);
  const uint64_t lengths[] = {469, 4469, 4469};
  const uint16_t nsids[] = {0, 1, 2};
  const uint8_t last[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    ExpectFraming(side.smm.messages()[i], m[i]);
    EXPECT_EQ(m[i].message_length, lengths[i]);
    EXPECT_EQ(m[i].controller_index, 0u);
    EXPECT_EQ(m[i].nsid, nsids[i]);
    EXPECT_EQ(m[i].last_namespace, last[i]);
    ASSERT_TRUE(side.followed[i].found) << "the copy's pointer leads nowhere";
    EXPECT_EQ(side.followed[i].type, EfiRuntimeServicesData);
  }

  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  ExpectCopyOf(m[0], record, {kWireControllerIdentify, kWireControllerScratchPage});
  EXPECT_EQ(m[0].scratch_page(), reserved);
  EXPECT_EQ(record->SmmScratchPage, 0u) << "only the copy carries the page";
  EXPECT_NE(m[0].identify_address(), reinterpret_cast<uintptr_t>(record->IdentifyController));
  EXPECT_EQ(std::memcmp(side.followed[0].target.data(), record->IdentifyController, 4096), 0);
  // The model number a companion driver shows, from the Identify copy.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(side.followed[0].target.data()) + kWireIdentifyModel, 23),
            "Virtual NVMe Controller");

  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig.Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("namespace " + std::to_string(i + 1));
    const WireMessage &n = m[i + 1];
    ExpectCopyOf(n, namespaces[i], {kWireNamespaceMedia});
    EXPECT_EQ(n.namespace_id(), i + 1);
    EXPECT_NE(n.media_address(), reinterpret_cast<uintptr_t>(namespaces[i]->BlockIo.Media));
    const std::vector<uint8_t> &media = side.followed[i + 1].target;
    EXPECT_EQ(std::memcmp(media.data(), namespaces[i]->BlockIo.Media, 48), 0);
    EXPECT_EQ(Le32(media.data() + kWireMediaBlockSize), 512u);
    EXPECT_EQ(Le64(media.data() + kWireMediaLastBlock), 255u);
  }

  // A second trigger finds the notification closed.
  host::HandoffTriggerComponent again;
  ASSERT_EQ(again.Install(rig.env.BootServices()), EFI_SUCCESS);
  EXPECT_EQ(side.smm.messages().size(), 3u);
  EXPECT_TRUE(rig.Clean());
}

struct WalkCase {
  const char *name;
  std::vector<std::vector<uint32_t>> controllers;  // active NSIDs of each
  size_t messages;
};

using HandoffWalkTest = spinetest::SpineCaseTest<WalkCase>;

// Controllers without namespaces and more controllers than the handoff
// takes: each of the first 32 handles sends its controller message and one
// message per namespace, with its handle position as index; the rest send
// nothing, and nothing of theirs is registered.
TEST_P(HandoffWalkTest, SendsTheFirst32ControllersInHandleOrder) {
  const WalkCase &c = param();
  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  SmmSide side(rig.env);
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(side.smm.Install(rig.env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  for (size_t i = 0; i < c.controllers.size(); ++i) {
    // Two functions per device: more controllers than one bus has devices.
    host::PciSlotOptions slot;
    slot.device = static_cast<uint8_t>(i / 2);
    slot.function = static_cast<uint8_t>(i % 2);
    std::string error;
    host::PciFunctionRecord *fn =
        rig.bus.AddNvmeController(spinetest::ModelWithNamespaces(c.controllers[i], 64), slot, &error);
    ASSERT_NE(fn, nullptr) << error;
    ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  }
  std::vector<EFI_HANDLE> handles = rig.env.handles().HandlesWith(NVME_CONTROLLER_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), c.controllers.size());

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  const std::vector<WireMessage> m = side.Decoded();
  ASSERT_EQ(m.size(), c.messages);

  size_t at = 0;
  size_t registered = 0;
  for (size_t index = 0; index < handles.size() && index < 32; ++index) {
    SCOPED_TRACE("controller " + std::to_string(index));
    NVME_CONTROLLER_INFO *record = rig.Record(handles[index]);
    ASSERT_NE(record, nullptr);
    ASSERT_LT(at, m.size());
    ExpectFraming(side.smm.messages()[at], m[at]);
    EXPECT_EQ(m[at].message_length, kWireControllerLength);
    EXPECT_EQ(m[at].controller_index, index);
    EXPECT_EQ(m[at].nsid, 0u);
    ExpectCopyOf(m[at], record, {kWireControllerIdentify, kWireControllerScratchPage});
    ++at;
    std::vector<NVME_NAMESPACE_INFO *> namespaces = rig.Namespaces(handles[index]);
    for (size_t n = 0; n < namespaces.size(); ++n) {
      ASSERT_LT(at, m.size());
      EXPECT_EQ(m[at].message_length, kWireNamespaceLength);
      EXPECT_EQ(m[at].controller_index, index);
      EXPECT_EQ(m[at].nsid, namespaces[n]->NamespaceId);
      EXPECT_EQ(m[at].last_namespace, n + 1 == namespaces.size() ? 1 : 0);
      ++at;
      ++registered;
    }
  }
  EXPECT_EQ(at, m.size());
  EXPECT_EQ(legacy.registrations().size(), registered);
  for (size_t index = 32; index < handles.size(); ++index) {
    for (NVME_NAMESPACE_INFO *ns : rig.Namespaces(handles[index])) {
      EXPECT_EQ(ns->LegacyGeometryProbed, 0u);
      EXPECT_EQ(ns->LegacyDiskNumber, 0u);
    }
  }
  EXPECT_TRUE(rig.Clean());
}

std::vector<WalkCase> WalkCases() {
  std::vector<WalkCase> cases = {
      {"ControllerWithoutNamespaces", {{}}, 1},
      {"SecondControllerWithoutNamespaces", {{1}, {}, {3, 4}}, 1 + 1 + 1 + 1 + 2},
  };
  WalkCase many{"ThirtyThreeControllers", {}, 32 * 2};
  for (int i = 0; i < 33; ++i) many.controllers.push_back({1});
  cases.push_back(many);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Drivers, HandoffWalkTest, spinetest::BothDriversWith(WalkCases()), nvmetest::CaseName());

struct ReplyCase {
  const char *name;
  std::vector<uint8_t> reply;  // what the SMM side writes back into the buffer each time
};

using HandoffReplyTest = spinetest::SpineCaseTest<ReplyCase>;

// The SMM side may write its reply into the buffer (the buffer carries the
// message in and the reply out). Every message still goes out whole: its
// signature, controller index, NSID and last-namespace flag are its own,
// whatever the previous reply left there.
TEST_P(HandoffReplyTest, EveryMessageCarriesItsWholeHeader) {
  HandoffPlatform p(kind());
  p.side.smm.SetReply(param().reply);
  DriverRig &rig = p.rig;
  host::PciFunctionRecord *first = p.Connect(spinetest::ModelWithNamespaces({1, 2, 3}));
  ASSERT_NE(first, nullptr);
  host::PciFunctionRecord *second = rig.AddController(spinetest::ModelWithNamespaces({5, 6}));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(rig.Connect(second->handle()), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handles = rig.env.handles().HandlesWith(NVME_CONTROLLER_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  const std::vector<WireMessage> m = p.side.Decoded();
  ASSERT_EQ(m.size(), 1u + 3u + 1u + 2u);
  size_t at = 0;
  for (uint16_t index = 0; index < 2; ++index) {
    NVME_CONTROLLER_INFO *record = rig.Record(handles[index]);
    ASSERT_NE(record, nullptr);
    SCOPED_TRACE("controller " + std::to_string(index) + " message " + std::to_string(at));
    ASSERT_GT(p.side.smm.messages()[at].reply_bytes, 0u) << "the SMM side wrote no reply";
    ExpectFraming(p.side.smm.messages()[at], m[at]);
    EXPECT_EQ(m[at].message_length, kWireControllerLength);
    EXPECT_EQ(m[at].controller_index, index);
    EXPECT_EQ(m[at].nsid, 0u);
    EXPECT_EQ(m[at].last_namespace, 0u);
    ExpectCopyOf(m[at], record, {kWireControllerIdentify, kWireControllerScratchPage});
    ++at;
    const std::vector<NVME_NAMESPACE_INFO *> namespaces = rig.Namespaces(handles[index]);
    for (size_t n = 0; n < namespaces.size(); ++n, ++at) {
      SCOPED_TRACE("message " + std::to_string(at));
      ExpectFraming(p.side.smm.messages()[at], m[at]);
      EXPECT_EQ(m[at].message_length, kWireNamespaceLength);
      EXPECT_EQ(m[at].controller_index, index);
      EXPECT_EQ(m[at].nsid, namespaces[n]->NamespaceId);
      EXPECT_EQ(m[at].last_namespace, n + 1 == namespaces.size() ? 1u : 0u);
      ExpectCopyOf(m[at], namespaces[n], {kWireNamespaceMedia});
    }
  }
  EXPECT_TRUE(rig.Clean());
}

std::vector<ReplyCase> ReplyCases() {
  return {
      {"EightByteStatus", std::vector<uint8_t>(8, 0)},
      {"ReplyOverTheWholeHeader", std::vector<uint8_t>(16, 0xFF)},
      {"ReplySettingTheLastFlag", {'S', 'M', 'M', 'R', 'E', 'P', 'L', 'Y', 7, 0, 9, 0, 1}},
  };
}

INSTANTIATE_TEST_SUITE_P(Drivers, HandoffReplyTest, spinetest::BothDriversWith(ReplyCases()), nvmetest::CaseName());

// A platform component that installs the handoff trigger as soon as it
// sees a controller record protocol: for a controller connected later, the
// trigger comes from inside that controller's Start, before its Identify
// data, namespace list and I/O queues exist.
struct TriggerOnRecord {
  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<TriggerOnRecord *>(context);
    if (self->armed && !self->installed) self->installed = self->trigger.Install(self->bs) == EFI_SUCCESS;
  }
  EFI_BOOT_SERVICES *bs = nullptr;
  bool armed = false;
  bool installed = false;
  host::HandoffTriggerComponent trigger;
};

// The controller being started is left out of the handoff (its copy would
// be half built); the controller that is running goes out whole.
TEST_P(SmmHandoffTest, TriggerFromInsideAStartLeavesThatControllerOut) {
  HandoffPlatform p(GetParam());
  DriverRig &rig = p.rig;
  host::PciFunctionRecord *running = p.Connect(spinetest::ModelWithNamespaces({1, 2}));
  ASSERT_NE(running, nullptr);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  TriggerOnRecord component;
  component.bs = bs;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &TriggerOnRecord::Notify, &component, &event),
            EFI_SUCCESS);
  VOID *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&NVME_CONTROLLER_INFO_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  component.armed = true;
  host::PciFunctionRecord *starting = rig.AddController(spinetest::ModelWithNamespaces({1, 2, 3}));
  ASSERT_NE(starting, nullptr);
  ASSERT_EQ(rig.Connect(starting->handle()), EFI_SUCCESS);
  ASSERT_TRUE(component.installed) << "the trigger did not come during the Start";
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);

  const std::vector<WireMessage> m = p.side.Decoded();
  ASSERT_EQ(m.size(), 3u) << "only the running controller is handed off";
  std::vector<EFI_HANDLE> handles = rig.env.handles().HandlesWith(NVME_CONTROLLER_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  const uint16_t index = handles[0] == running->handle() ? 0 : 1;
  for (const WireMessage &message : m) {
    ASSERT_TRUE(message.well_formed) << message.why;
    EXPECT_EQ(message.controller_index, index);
  }
  NVME_CONTROLLER_INFO *record = rig.Record(running->handle());
  ASSERT_NE(record, nullptr);
  ExpectCopyOf(m[0], record, {kWireControllerIdentify, kWireControllerScratchPage});
  EXPECT_EQ(std::memcmp(p.side.followed[0].target.data(), record->IdentifyController, 4096), 0);
  ASSERT_EQ(p.legacy.registrations().size(), 2u);
  for (const host::LegacyDiskRegistration &r : p.legacy.registrations()) {
    bool of_running = false;
    for (NVME_NAMESPACE_INFO *ns : rig.Namespaces(running->handle()))
      of_running = of_running || static_cast<EFI_HANDLE>(r.disk.ChildHandle) == ns->ChildHandle;
    EXPECT_TRUE(of_running);
  }
  // The controller that was starting came up whole all the same.
  EXPECT_EQ(rig.Namespaces(starting->handle()).size(), 3u);
  EXPECT_TRUE(rig.Clean());
}

// A namespace whose size NSZE is 0 (an inactive namespace, given a record
// by a remaining device path) still goes to SMM, but is not registered.
TEST_P(SmmHandoffTest, NamespaceWithoutSizeIsSentButNotRegistered) {
  HandoffPlatform p(GetParam());
  DriverRig &rig = p.rig;
  SmmSide &side = p.side;
  host::LegacyDiskServiceComponent &legacy = p.legacy;
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1, 2});
  config.namespaces[1].attached = false;
  host::PciFunctionRecord *fn = p.Connect(config);
  ASSERT_NE(fn, nullptr);
  spinetest::OneNodePath second = spinetest::NamespaceNodePath(2);
  ASSERT_EQ(rig.Connect(fn->handle(), second.path()), EFI_SUCCESS);
  ASSERT_EQ(rig.Namespaces(fn->handle()).size(), 2u);

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  const std::vector<WireMessage> m = side.Decoded();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].nsid, 1u);
  EXPECT_NE(m[1].namespace_size(), 0u);
  EXPECT_EQ(m[2].nsid, 2u);
  EXPECT_EQ(m[2].namespace_size(), 0u);
  EXPECT_EQ(m[2].last_namespace, 1u);
  ASSERT_EQ(legacy.registrations().size(), 1u);
  EXPECT_EQ(static_cast<EFI_HANDLE>(legacy.registrations()[0].disk.ChildHandle), rig.Namespaces(fn->handle())[0]->ChildHandle);
  EXPECT_TRUE(rig.Clean());
}

// Without the SMM communication protocol nothing is sent, but the walk
// runs: the legacy registrations happen all the same.
TEST_P(SmmHandoffTest, WithoutSmmCommunicationTheDisksAreStillRegistered) {
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(legacy.Install(rig.env.BootServices()), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(spinetest::ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  EXPECT_EQ(legacy.registrations().size(), 2u);
  EXPECT_TRUE(rig.Clean());
}

// The trigger installed after ready to boot: the handoff memory is gone,
// nothing is sent and the notification is closed. The ready-to-boot
// notification released that memory.
TEST_P(SmmHandoffTest, TriggerAfterReadyToBootSendsNothing) {
  HandoffPlatform p(GetParam());
  DriverRig &rig = p.rig;
  ASSERT_NE(p.Connect(spinetest::ModelWithNamespaces({1})), nullptr);
  SmmSide &side = p.side;
  host::LegacyDiskServiceComponent &legacy = p.legacy;
  const size_t events = rig.env.events().Events().size();
  host::BootSequence boot(rig.env);
  boot.ReadyToBoot();
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  EXPECT_TRUE(side.smm.messages().empty());
  EXPECT_TRUE(legacy.registrations().empty());
  EXPECT_LT(rig.env.events().Events().size(), events) << "the handoff notification is closed";
  EXPECT_TRUE(rig.Clean());
}

// The handoff leaves no memory of its own behind: what stays is the three
// records each registration hands to the legacy service.
TEST_P(SmmHandoffTest, LeavesOnlyTheRecordsOfTheLegacyService) {
  HandoffPlatform p(GetParam());
  DriverRig &rig = p.rig;
  host::LegacyDiskServiceComponent &legacy = p.legacy;
  ASSERT_NE(p.Connect(spinetest::ModelWithNamespaces({1, 2})), nullptr);
  const host::LeakReport before = rig.env.memory().Leaks();
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  ASSERT_EQ(legacy.registrations().size(), 2u);
  EXPECT_EQ(rig.env.memory().Leaks().allocations.size(), before.allocations.size() + 2 * 3);
  legacy.ReleaseRecords();
  EXPECT_EQ(rig.env.memory().Leaks().allocations.size(), before.allocations.size());
  EXPECT_TRUE(rig.Clean());
}

// The linked driver with its handoff memory released as ready to boot
// releases it: the trigger sends and registers nothing, and the
// notification closes its event.
TEST(LinkedSmmHandoff, ReleasedHandoffMemorySendsNothing) {
  HandoffPlatform p(DriverKind::kLinked);
  DriverRig &rig = p.rig;
  ASSERT_NE(p.Connect(spinetest::ModelWithNamespaces({1})), nullptr);
  SmmSide &side = p.side;
  host::LegacyDiskServiceComponent &legacy = p.legacy;
  for (VOID **pool : {&gSmmCommBuffer, &gIdentifyRuntimeCopy, &gMediaRuntimeCopy}) {
    ASSERT_EQ(gBS->FreePool(*pool), EFI_SUCCESS);
    *pool = nullptr;
  }
  const size_t events = rig.env.events().Events().size();
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);
  EXPECT_TRUE(side.smm.messages().empty());
  EXPECT_TRUE(legacy.registrations().empty());
  EXPECT_EQ(rig.env.events().Events().size(), events - 1) << "the handoff notification is closed";
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SmmHandoffTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
