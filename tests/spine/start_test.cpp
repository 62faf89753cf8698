// Start through ConnectController: a controller from reset to operational,
// the active namespace list by version, the controller-level protocols, the
// progress report, and a second Start on a started controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efi/event_groups.h"
#include "host/platform/status_code.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"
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

class BringUpTest : public ::testing::TestWithParam<std::tuple<DriverKind, FoundState>> {};

// Found disabled or found enabled by an earlier user: Start brings the
// controller to operation with the bring-up commands in order, and
// publishes the record and the command executor.
TEST_P(BringUpTest, BringsTheControllerFromResetToOperation) {
  const auto &[kind, found] = GetParam();
  std::string why;
  if (kind == DriverKind::kImage && !ImageAvailable(&why)) GTEST_SKIP() << why;
  DriverRig rig(kind);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::PciFunctionRecord *fn = rig.AddController(ModelWithNamespaces({1}));
  ASSERT_NE(fn, nullptr);
  sim::nvme::Controller &model = *fn->nvme();
  if (found.enabled) {
    nvmetest::HelperOptions options;
    options.disable_on_destroy = false;
    nvmetest::NvmeCommandHelper earlier(fn->pci_io(), &rig.env.clock(), options);
    ASSERT_EQ(earlier.Enable(), EFI_SUCCESS);
  }
  ASSERT_EQ(model.cc() & NVME_CC_EN, found.enabled ? NVME_CC_EN : 0u);
  model.trace().Clear();

  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig.Clean());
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

  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Signature, NVME_CONTROLLER_INFO_SIGNATURE);
  EXPECT_EQ(record->ControllerHandle, fn->handle());
  EXPECT_EQ(record->IoQueueId, 1u);
  ASSERT_NE(record->IdentifyController, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(record->IdentifyController) + NVME_IDCTRL_MN, 23),
            "Virtual NVMe Controller");
  EXPECT_EQ(ListEntries(record, 0, 3), (std::vector<uint32_t>{0, 1, 0}));

  auto *execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      rig.env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  ASSERT_NE(execute, nullptr);
  EXPECT_NE(execute->ExecuteCommand, nullptr);
  EXPECT_TRUE(rig.env.handles().HasProtocol(fn->handle(), CONTROLLER_STARTED_MARKER_GUID));
  EXPECT_TRUE(rig.env.handles().AgentManages(fn->handle(), rig.binding_handle()));
}

const FoundState kFoundStates[] = {{"FoundDisabled", false}, {"FoundEnabled", true}};

INSTANTIATE_TEST_SUITE_P(Drivers, BringUpTest, ::testing::Combine(BothDrivers(), ::testing::ValuesIn(kFoundStates)),
                         [](const auto &info) {
                           return DriverKindName({std::get<0>(info.param), info.index}) +
                                  std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Drivers, StartTest, BothDrivers(), DriverKindName);

}  // namespace
}  // namespace spinetest
