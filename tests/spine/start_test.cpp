// Start through ConnectController: a controller from reset to operational,
// the active namespace list by version, the controller-level protocols, the
// progress report, and a second Start on a started controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "host/components/status_code.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
#include "nvmebus/dma_buffer_set.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/platform_protocols.h"
#include "tests/spine/spine_rig.h"
#include "nvme_command_helper.h"

namespace spinetest {
namespace {

using sim::nvme::TraceEntry;

// Admin commands in the order the controller fetched them.
std::vector<const TraceEntry *> AdminCommands(sim::nvme::Controller &model) {
  std::vector<const TraceEntry *> out;
  for (const TraceEntry &e : model.trace().entries())
    if (e.admin) out.push_back(&e);
  return out;
}

uint8_t Cns(const TraceEntry &e) { return static_cast<uint8_t>(e.dwords[10] & 0xFF); }

std::vector<uint32_t> ListEntries(const NVME_CONTROLLER_INFO *record, size_t from, size_t to) {
  return std::vector<uint32_t>(record->ActiveNamespaceList + from, record->ActiveNamespaceList + to);
}

using StartTest = SpineTest;

struct FoundState {
  const char *name;
  bool enabled;
};

using BringUpTest = SpineCaseTest<FoundState>;

// Found disabled or found enabled by an earlier user: Start brings the
// controller to operation with the bring-up commands in order, and
// publishes the record and the command executor.
TEST_P(BringUpTest, BringsTheControllerFromResetToOperation) {
  const FoundState &found = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  sim::nvme::Controller &model = *fn->nvme();
  if (found.enabled) {
    nvmetest::HelperOptions options;
    options.disable_on_destroy = false;
    nvmetest::NvmeCommandHelper earlier(fn->pci_io(), &rig().env.clock(), options);
    ASSERT_EQ(earlier.Enable(), EFI_SUCCESS);
  }
  ASSERT_EQ(model.cc() & NVME_CC_EN, found.enabled ? NVME_CC_EN : 0u);
  model.trace().Clear();

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
  EXPECT_EQ(model.cc(), 0x00460001u);
  EXPECT_NE(model.csts() & NVME_CSTS_RDY, 0u);
  EXPECT_TRUE(model.IoCqExists(1));
  EXPECT_TRUE(model.IoSqExists(1));

  std::vector<const TraceEntry *> admin = AdminCommands(model);
  ASSERT_GE(admin.size(), 5u);
  EXPECT_EQ(admin[0]->opcode, NVME_ADMIN_SET_FEATURES);
  EXPECT_EQ(admin[0]->dwords[10], 0x07u);
  EXPECT_EQ(admin[0]->dwords[11], 0x00010001u);
  EXPECT_EQ(admin[1]->opcode, NVME_ADMIN_IDENTIFY);
  EXPECT_EQ(Cns(*admin[1]), NVME_CNS_CONTROLLER);
  EXPECT_EQ(admin[2]->opcode, NVME_ADMIN_IDENTIFY);
  EXPECT_EQ(Cns(*admin[2]), NVME_CNS_ACTIVE_NAMESPACES);
  EXPECT_EQ(admin[3]->opcode, NVME_ADMIN_CREATE_IO_CQ);
  EXPECT_EQ(admin[3]->dwords[10] & 0xFFFF, 1u);
  EXPECT_EQ(admin[4]->opcode, NVME_ADMIN_CREATE_IO_SQ);
  EXPECT_EQ(admin[4]->dwords[10] & 0xFFFF, 1u);
  for (const TraceEntry *e : admin) EXPECT_EQ(e->status, 0u) << sim::nvme::CommandTrace::Format(*e);

  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Signature, NVME_CONTROLLER_INFO_SIGNATURE);
  EXPECT_EQ(record->ControllerHandle, fn->handle());
  EXPECT_EQ(record->IoQueueId, 1u);
  ASSERT_NE(record->IdentifyController, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(record->IdentifyController) + NVME_IDCTRL_MN, 23),
            "Virtual NVMe Controller");
  EXPECT_EQ(ListEntries(record, 0, 3), (std::vector<uint32_t>{0, 1, 0}));

  auto *execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      rig().env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  ASSERT_NE(execute, nullptr);
  EXPECT_NE(execute->ExecuteCommand, nullptr);
  EXPECT_TRUE(rig().env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_TRUE(rig().env.handles().AgentManages(fn->handle(), rig().binding_handle()));
}

const FoundState kFoundStates[] = {{"FoundDisabled", false}, {"FoundEnabled", true}};

INSTANTIATE_TEST_SUITE_P(Drivers, BringUpTest, BothDriversWith(kFoundStates), nvmetest::CaseName());

// ---- The active namespace list ---------------------------------------------

struct ListCase {
  const char *name;
  uint32_t version;
  std::vector<uint32_t> nsids;  // configured namespaces
  uint32_t nn;
  bool fail_list_identify;      // Identify CNS 02h completes with Invalid Field
  bool list_identify_sent;
  std::vector<uint32_t> entries;  // entries 0 to entries.size() - 1 afterwards
  size_t records;                 // namespace records discovered
};

using NamespaceListTest = SpineCaseTest<ListCase>;

TEST_P(NamespaceListTest, FollowsTheVersionWithItsFallback) {
  const ListCase &c = param();
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = ModelWithNamespaces(c.nsids);
  config.version = c.version;
  config.nn = c.nn;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  sim::nvme::Controller &model = *fn->nvme();
  if (c.fail_list_identify) {
    // The fault is armed when the list request is fetched, so only that
    // Identify fails.
    model.trace().SetCallback([&model](sim::nvme::TraceEvent event, const TraceEntry &e) {
      if (event == sim::nvme::TraceEvent::kSubmitted && e.admin && e.opcode == NVME_ADMIN_IDENTIFY &&
          Cns(e) == NVME_CNS_ACTIVE_NAMESPACES) {
        model.InjectFault(sim::nvme::Fault::StatusOpcode(sim::nvme::QueueKind::kAdmin, NVME_ADMIN_IDENTIFY, 0, 0x02));
      }
    });
  }

  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  model.trace().SetCallback(nullptr);
  if (!c.fail_list_identify) {
    EXPECT_TRUE(rig().Clean());
  }
  size_t list_requests = 0;
  for (const TraceEntry *e : AdminCommands(model))
    list_requests += e->opcode == NVME_ADMIN_IDENTIFY && Cns(*e) == NVME_CNS_ACTIVE_NAMESPACES;
  EXPECT_EQ(list_requests, c.list_identify_sent ? 1u : 0u);

  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ListEntries(record, 0, c.entries.size()), c.entries);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), c.records);
}

std::vector<uint32_t> Counting(uint32_t last, uint32_t zeros) {
  std::vector<uint32_t> v{0};
  for (uint32_t i = 1; i <= last; ++i) v.push_back(i);
  v.insert(v.end(), zeros, 0u);
  return v;
}

const ListCase kListCases[] = {
    {"Version10MadeFromNn", NVME_VERSION_1_0_0, {1, 2, 3}, 3, false, false, {0, 1, 2, 3, 0}, 3},
    {"Version12FromTheController", NVME_VERSION_1_2_0, {1, 3}, 3, false, true, {0, 1, 3, 0}, 2},
    {"Version12ListFailsMadeFromNn", NVME_VERSION_1_2_0, {1, 3}, 3, true, true, {0, 1, 2, 3, 0}, 3},
    {"Version11NoNamespace", NVME_VERSION_1_1_0, {}, 0, false, true, {0, 0}, 0},
};

INSTANTIATE_TEST_SUITE_P(Drivers, NamespaceListTest, BothDriversWith(kListCases), nvmetest::CaseName());

// An NN beyond what the list can hold: the made-up list stops after entry
// 1024, the last one ever read, and nothing past it is written.
TEST_P(StartTest, MadeUpListStopsAfterEntry1024) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  sim::nvme::ControllerConfig config = ModelWithNamespaces({1});
  config.version = NVME_VERSION_1_0_0;
  config.nn = 5000;
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ListEntries(record, 0, 1025), Counting(1024, 0));
  EXPECT_EQ(ListEntries(record, 1025, 2048), std::vector<uint32_t>(1023, 0u));
  // The list page lies inside its own two-page allocation.
  const host::Allocation *list = rig().env.memory().FindAllocation(record->ActiveNamespaceList, 8192);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->pages, 2u);
  EXPECT_EQ(list->type, EfiRuntimeServicesData);
  EXPECT_TRUE(rig().Clean());
}

// ---- Controller-level results ---------------------------------------------

// No active namespace: no child, the 2 MiB metadata buffer goes back, and
// the controller still gets everything else.
TEST_P(StartTest, ControllerWithoutNamespacesReturnsTheMetadataBuffer) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(rig().Namespaces(fn->handle()).empty());
  ASSERT_NE(record->DmaBufferSet, nullptr);
  EXPECT_EQ(record->DmaBufferSet->MetadataPages, nullptr);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) EXPECT_NE(a.pages, 512u);
  EXPECT_TRUE(rig().env.handles().HasProtocol(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  EXPECT_TRUE(rig().env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_TRUE(rig().env.handles().Children(fn->handle(), rig().binding_handle()).empty());
  EXPECT_TRUE(rig().Clean());
}

// A controller that first shows up after End of DXE has no DMA buffer set,
// and Start makes none for it then: Start fails with EFI_OUT_OF_RESOURCES,
// takes no DMA memory and leaves the controller unclaimed.
TEST_P(StartTest, ControllerArrivingAfterEndOfDxeGetsNoBufferSet) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  rig().env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  const size_t allocations = rig().env.memory().counters().allocations;
  EFI_DRIVER_BINDING_PROTOCOL *binding = rig().binding();
  ASSERT_EQ(binding->Supported(binding, fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(binding->Start(binding, fn->handle(), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig().Record(fn->handle()), nullptr);
  EXPECT_TRUE(rig().env.handles().ManagingAgents(fn->handle()).empty());
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) EXPECT_NE(a.pages, 512u);
  EXPECT_EQ(fn->function().live_mappings(), 0u);
  EXPECT_GT(rig().env.memory().counters().allocations, allocations) << "Start got as far as its record";
  EXPECT_TRUE(rig().Clean());
}

// One progress code per Start; without the status code protocol Start
// goes on, and the lookup is tried again at the next Start.
TEST_P(StartTest, ReportsOneProgressCodePerStart) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);

  host::StatusCodeComponent status_code;
  ASSERT_EQ(status_code.Install(rig().env.BootServices()), EFI_SUCCESS);
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), nullptr), EFI_SUCCESS);
  ASSERT_EQ(status_code.reports().size(), 1u);
  const host::StatusCodeReport &r = status_code.reports()[0];
  EXPECT_EQ(r.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(r.value, 0x02080000u);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.caller_given);
  EXPECT_EQ(std::memcmp(&r.caller, &NVME_DRIVER_CALLER_ID_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_FALSE(r.data_given);

  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(status_code.reports().size(), 2u);
  EXPECT_TRUE(rig().Clean());
}

// A second Start on a started controller repeats no bring-up, makes no
// second command executor and leaves the marker alone.
TEST_P(StartTest, SecondStartAddsNothingToAStartedController) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  void *execute = rig().env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID);
  const size_t live = rig().env.memory().LiveAllocations().size();
  fn->nvme()->trace().Clear();

  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(rig().Record(fn->handle()), record);
  EXPECT_EQ(rig().env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID), execute);
  EXPECT_TRUE(fn->nvme()->trace().entries().empty()) << "no command is sent again";
  EXPECT_EQ(rig().env.memory().LiveAllocations().size(), live);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  EXPECT_TRUE(rig().Clean());
}

// A RemainingDevicePath node that is not an NVMe namespace node ends Start
// with EFI_UNSUPPORTED; the controller it brought up stays, with no child.
TEST_P(StartTest, RefusesAForeignNodeAndKeepsTheController) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  OneNodePath sata = MakeNodePath(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), 1);
  ASSERT_EQ(rig().binding()->Start(rig().binding(), fn->handle(), sata.path()), EFI_UNSUPPORTED);
  EXPECT_NE(rig().Record(fn->handle()), nullptr);
  EXPECT_TRUE(rig().Namespaces(fn->handle()).empty());
  EXPECT_TRUE(fn->nvme()->IoSqExists(1));
  EXPECT_TRUE(rig().Clean());
}

// A node naming one namespace adds just that one, also on a second Start.
TEST_P(StartTest, NamespaceNodeAddsOnlyTheNamespaceItNames) {
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig().AddController(ModelWithNamespaces({1, 2}));
  ASSERT_NE(fn, nullptr);
  OneNodePath second = NamespaceNodePath(2);
  ASSERT_EQ(rig().Connect(fn->handle(), second.path()), EFI_SUCCESS);
  std::vector<NVME_NAMESPACE_INFO *> namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 1u);
  EXPECT_EQ(namespaces[0]->NamespaceId, 2u);

  OneNodePath first = NamespaceNodePath(1);
  ASSERT_EQ(rig().Connect(fn->handle(), first.path()), EFI_SUCCESS);
  namespaces = rig().Namespaces(fn->handle());
  ASSERT_EQ(namespaces.size(), 2u);
  EXPECT_EQ(namespaces[1]->NamespaceId, 1u);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, StartTest, BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace spinetest
