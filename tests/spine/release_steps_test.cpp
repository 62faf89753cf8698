// Controller release step by step, through DisconnectController: the wait
// for the controller to stop within its ready timeout, the PCI attributes it
// turns off, the queue memory it clears and keeps, and which platform hooks
// hear of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/components/component.h"
#include "host/components/hooks.h"
#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/queue_state.h"
#include "tests/spine/service_patch.h"
#include "tests/spine/spine_rig.h"

namespace spinetest {
namespace {

// What the driver did through the patched members while a release ran.
struct Seen {
  EFI_STALL stall = nullptr;
  EFI_PCI_IO_PROTOCOL_IO_MEM mem_write = nullptr;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES attributes = nullptr;
  size_t stalls = 0;
  std::vector<std::pair<UINT64, UINT32>> register_writes;  // BAR 0 offset, value
  std::vector<std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>> attribute_calls;
};
Seen g_seen;

EFI_STATUS EFIAPI CountingStall(UINTN microseconds) noexcept {
  ++g_seen.stalls;
  return g_seen.stall(microseconds);
}

EFI_STATUS EFIAPI RecordingMemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                    UINT64 Offset, UINTN Count, VOID *Buffer) noexcept {
  if (Bar == 0 && Width == EfiPciIoWidthUint32 && Count == 1 && Buffer != nullptr) {
    g_seen.register_writes.emplace_back(Offset, *static_cast<const UINT32 *>(Buffer));
  }
  return g_seen.mem_write(This, Width, Bar, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI RecordingAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64 Attributes, UINT64 *Result) noexcept {
  g_seen.attribute_calls.emplace_back(Operation, Attributes);
  return g_seen.attributes(This, Operation, Attributes, Result);
}

// Watches the boot services' Stall and the controller's PCI I/O for one
// disconnect.
class ReleaseWatch {
 public:
  ReleaseWatch(EFI_BOOT_SERVICES *bs, EFI_PCI_IO_PROTOCOL *pci_io)
      : stall_(&bs->Stall, CountingStall),
        write_(&pci_io->Mem.Write, RecordingMemWrite),
        attributes_(&pci_io->Attributes, RecordingAttributes) {
    g_seen = Seen{};
    g_seen.stall = stall_.original();
    g_seen.mem_write = write_.original();
    g_seen.attributes = attributes_.original();
  }

 private:
  MemberPatch<EFI_STALL> stall_;
  MemberPatch<EFI_PCI_IO_PROTOCOL_IO_MEM> write_;
  MemberPatch<EFI_PCI_IO_PROTOCOL_ATTRIBUTES> attributes_;
};

std::vector<UINT32> CcWrites() {
  std::vector<UINT32> out;
  for (const auto &[offset, value] : g_seen.register_writes)
    if (offset == NVME_REG_CC) out.push_back(value);
  return out;
}

// ---- The wait for the controller to stop ------------------------------------

struct ReadyCase {
  const char *name;
  uint8_t cap_to;              // CAP.TO of the model (500 ms units)
  int release_timeout;         // >= 0: the record's copy of CAP.TO is set to this before the release
  uint32_t disable_delay_ms;   // how long the model stays ready after CC.EN is cleared
  bool disabled_first;         // CC.EN is already 0 when the release runs
  size_t stalls;               // 1 ms stalls the release makes
  size_t cc_writes;            // writes of CC the release makes
};

using ReadyWaitTest = SpineCaseTest<ReadyCase>;

TEST_P(ReadyWaitTest, ClearsEnableAndWaitsAtMostTheReadyTimeout) {
  const ReadyCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = ModelWithNamespaces({});
  config.to = c.cap_to;
  config.disable_delay_ms = c.disable_delay_ms;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->ReadyTimeout, c.cap_to);
  if (c.release_timeout >= 0) record->ReadyTimeout = static_cast<UINT8>(c.release_timeout);
  EFI_PCI_IO_PROTOCOL *pci_io = fn->pci_io();
  const UINT32 cc = fn->nvme()->cc();
  ASSERT_NE(cc & NVME_CC_EN, 0u);
  if (c.disabled_first) {
    UINT32 off = cc & ~NVME_CC_EN;
    ASSERT_EQ(pci_io->Mem.Write(pci_io, EfiPciIoWidthUint32, 0, NVME_REG_CC, 1, &off), EFI_SUCCESS);
    ASSERT_EQ(fn->nvme()->csts() & NVME_CSTS_RDY, 0u);
  }

  {
    ReleaseWatch watch(rig().env.BootServices(), pci_io);
    ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  }
  EXPECT_EQ(rig().Record(fn->handle()), nullptr) << "a controller still ready does not stop the release";
  EXPECT_EQ(g_seen.stalls, c.stalls);
  const std::vector<UINT32> writes = CcWrites();
  ASSERT_EQ(writes.size(), c.cc_writes);
  if (!writes.empty()) {
    EXPECT_EQ(writes[0], cc & ~NVME_CC_EN) << "CC is written back with only EN cleared";
  }
  EXPECT_EQ(fn->nvme()->cc() & NVME_CC_EN, 0u);
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty());
  EXPECT_TRUE(rig().Clean());
}

constexpr uint32_t kStaysReady = 60000;  // far longer than any budget below

const ReadyCase kReadyCases[] = {
    {"StopsAtOnce", 20, -1, 0, false, 0, 1},
    {"StaysReadyForTheWholeBudget", 1, -1, kStaysReady, false, 500, 1},
    {"TwiceTheUnitTwiceTheBudget", 2, -1, kStaysReady, false, 1000, 1},
    {"TimeoutZeroDoesNotWait", 20, 0, kStaysReady, false, 0, 1},
    {"AlreadyDisabledNoWriteNoWait", 20, -1, 0, true, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ReadyWaitTest, BothDriversWith(kReadyCases), nvmetest::CaseName());

// ---- PCI attributes ------------------------------------------------------------

struct AttributeCase {
  const char *name;
  uint64_t supported;     // what the function supports
  uint64_t also_enabled;  // an attribute the platform enabled besides the driver's
  uint64_t disabled;      // what the release asks to disable
};

using ReleaseAttributesTest = SpineCaseTest<AttributeCase>;

TEST_P(ReleaseAttributesTest, DisablesOnlyTheSupportedDecodeAndBusMasterAttributes) {
  const AttributeCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciSlotOptions slot;
  slot.supported_attributes = c.supported;
  std::string error;
  host::PciFunctionRecord *fn = rig().bus.AddNvmeController(ModelWithNamespaces({1}), slot, &error);
  ASSERT_NE(fn, nullptr) << error;
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *pci_io = fn->pci_io();
  if (c.also_enabled != 0) {
    ASSERT_EQ(pci_io->Attributes(pci_io, EfiPciIoAttributeOperationEnable, c.also_enabled, nullptr), EFI_SUCCESS);
  }
  ASSERT_EQ(fn->function().attributes(), c.disabled | c.also_enabled);

  {
    ReleaseWatch watch(rig().env.BootServices(), pci_io);
    ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  }
  const std::vector<std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>> expected = {
      {EfiPciIoAttributeOperationSupported, 0}, {EfiPciIoAttributeOperationDisable, c.disabled}};
  EXPECT_EQ(g_seen.attribute_calls, expected);
  EXPECT_EQ(fn->function().attributes(), c.also_enabled);
  EXPECT_TRUE(rig().Clean());
}

const AttributeCase kAttributeCases[] = {
    {"AllFourSupported", 0x8700, 0, 0x8700},
    {"NoDualAddressCycle", 0x0700, 0, 0x0700},
    {"OtherSupportedAttributeStaysOn", 0x8701, 0x0001, 0x8700},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseAttributesTest,
                         BothDriversWith(kAttributeCases),
                         nvmetest::CaseName());

// ---- Queue memory ----------------------------------------------------------------

using ReleaseMemoryTest = SpineTest;

bool AllZero(const void *p, size_t bytes) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < bytes; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The four queues and the queue state belong to the DMA buffer set: the
// release clears them over their whole page counts and keeps them.
TEST_P(ReleaseMemoryTest, QueueMemoryIsClearedAndKept) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  struct Queue {
    const char *name;
    void *buffer;
    size_t bytes;
  };
  const std::vector<Queue> queues = {
      {"admin submission", record->AdminSqBuffer, static_cast<size_t>(record->AdminSqPages) * 4096},
      {"admin completion", record->AdminCqBuffer, static_cast<size_t>(record->AdminCqPages) * 4096},
      {"I/O submission", record->IoSqBuffer, static_cast<size_t>(record->IoSqPages) * 4096},
      {"I/O completion", record->IoCqBuffer, static_cast<size_t>(record->IoCqPages) * 4096},
      {"queue state", record->QueueState, sizeof(NVME_QUEUE_STATE)},
  };
  for (const Queue &q : queues) {
    ASSERT_NE(q.buffer, nullptr) << q.name;
    ASSERT_GT(q.bytes, 0u) << q.name;
  }
  // Bring-up and the namespace's Identify went through the admin queues.
  ASSERT_FALSE(AllZero(queues[0].buffer, queues[0].bytes));
  ASSERT_FALSE(AllZero(queues[1].buffer, queues[1].bytes));
  ASSERT_FALSE(AllZero(queues[4].buffer, queues[4].bytes));
  const size_t buffers = fn->function().live_buffers();

  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig().Record(fn->handle()), nullptr);
  EXPECT_EQ(fn->function().live_mappings(), 0u);
  for (const Queue &q : queues) {
    EXPECT_NE(rig().env.memory().FindAllocation(q.buffer, q.bytes), nullptr) << q.name << " was freed";
    EXPECT_TRUE(AllZero(q.buffer, q.bytes)) << q.name << " was not cleared";
  }
  // Only the namespace's own DMA buffers (its PRP-list page, the metadata
  // buffer) may have gone; the queue pages stay with the set.
  EXPECT_LE(fn->function().live_buffers(), buffers);
  EXPECT_GT(fn->function().live_buffers(), 0u);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseMemoryTest, BothDrivers(), nvmetest::CaseName());

// ---- Platform hooks at release ----------------------------------------------------

struct ReleaseHookCase {
  const char *name;
  bool hooks_before_start;  // false: the hooks arrive after Start located none
  UINT8 start_hook_flag;
  bool password_marker, start_marker, tcg_marker;  // markers on the controller handle
  std::vector<std::string> calls;                  // hook slot calls of the release, in order
};

using ReleaseHookTest = SpineCaseTest<ReleaseHookCase>;

TEST_P(ReleaseHookTest, TellsTheLocatedHooksWhoseMarkersAreOnTheController) {
  const ReleaseHookCase &c = param();
  // The hooks outlive the rig: the driver keeps the interfaces it located.
  host::ControllerStartHookComponent start_hook;
  host::PasswordSecurityHookComponent password;
  host::TcgSecurityHookComponent tcg;
  std::vector<std::string> log;
  auto logger = [&log](const char *hook) {
    return [&log, hook](unsigned slot, NVME_CONTROLLER_INFO *, UINTN) -> EFI_STATUS {
      log.push_back(std::string(hook) + std::to_string(slot));
      // The password hook declines at Start, so that the TCG hook is
      // located too.
      return std::string(hook) == "password" && slot == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
    };
  };
  start_hook.SetAction(logger("start"));
  password.SetAction(logger("password"));
  tcg.SetAction(logger("tcg"));
  start_hook.SetFlag(c.start_hook_flag);

  DriverRig rig(kind());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  auto install_hooks = [&] {
    ASSERT_EQ(start_hook.Install(bs), EFI_SUCCESS);
    ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
    ASSERT_EQ(tcg.Install(bs), EFI_SUCCESS);
  };
  if (c.hooks_before_start) install_hooks();
  host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  if (c.hooks_before_start) {
    std::vector<std::string> at_start = {"start2", "password0", "tcg0"};
    if (c.start_hook_flag != 0) at_start.insert(at_start.begin() + 1, "start0");
    ASSERT_EQ(log, at_start) << "all three hooks were located";
  } else {
    install_hooks();
  }
  EFI_HANDLE handle = fn->handle();
  if (c.password_marker) {
    ASSERT_EQ(host::InstallMarker(bs, &handle, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
  }
  if (c.start_marker) {
    ASSERT_EQ(host::InstallMarker(bs, &handle, CONTROLLER_START_HOOK_MARKER_GUID), EFI_SUCCESS);
  }
  if (c.tcg_marker) {
    ASSERT_EQ(host::InstallMarker(bs, &handle, TCG_SECURITY_MARKER_GUID), EFI_SUCCESS);
  }
  log.clear();

  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(rig.Record(fn->handle()), nullptr);
  EXPECT_EQ(log, c.calls);
  for (const auto *calls : {&start_hook.calls(), &password.calls()}) {
    for (const host::HookCall &call : *calls) {
      if (call.slot != 1) continue;
      EXPECT_EQ(call.controller, record);
      EXPECT_EQ(call.mode, 2u);
    }
  }
  EXPECT_TRUE(rig.Clean());
}

const ReleaseHookCase kReleaseHookCases[] = {
    {"BothMarkersPasswordFirst", true, 1, true, true, false, {"password1", "start1"}},
    {"StartHookFlagClear", true, 0, true, true, false, {"password1"}},
    {"OnlyStartHookMarker", true, 1, false, true, false, {"start1"}},
    {"NoMarkers", true, 1, false, false, false, {}},
    {"TcgMarkerOnTheControllerTellsNoOne", true, 1, false, false, true, {}},
    {"HooksArrivedAfterStartAreNotTold", false, 1, true, true, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ReleaseHookTest,
                         BothDriversWith(kReleaseHookCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
