// The pass-through protocol lives as long as the controller: one instance,
// with its mode filled before it is installed, made by the first Start and
// found by every later one, taken off when the controller is released, and
// made again by the next Start. A controller whose instance cannot be
// allocated runs without it. For the linked driver and the image.
#include <set>

#include "nvme/registers.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/pass_thru_instance.h"
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

using spinetest::DriverRig;
using spinetest::SpineCaseTest;
using spinetest::SpineTest;

EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThruOf(DriverRig &rig, EFI_HANDLE handle) {
  return static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(
      rig.env.handles().Interface(handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
}

// Identify Controller through the protocol: EFI_SUCCESS and the model
// number the model reports.
void ExpectIdentifyWorks(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt, const std::string &model) {
  HostBuffer data(4096);
  EFI_NVM_EXPRESS_COMMAND cmd{};
  cmd.Cdw0.Opcode = NVME_ADMIN_IDENTIFY;
  cmd.Flags = CDW10_VALID;
  cmd.Cdw10 = NVME_CNS_CONTROLLER;
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.TransferBuffer = data.data();
  packet.TransferLength = 4096;
  packet.NvmeCmd = &cmd;
  packet.NvmeCompletion = &completion;
  ASSERT_EQ(pt->PassThru(pt, 0, &packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data()) + 24, model.size()), model);
}

using PassThruLifecycle = SpineTest;

TEST_P(PassThruLifecycle, OneInstancePerControllerFromStartToRelease) {
  ControllerConfig config = spinetest::ModelWithNamespaces({1, 2});
  config.version = NVME_VERSION_1_3_0;
  config.reported_active_namespaces = {1};
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);

  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = PassThruOf(rig(), fn->handle());
  ASSERT_NE(pt, nullptr);
  ASSERT_NE(pt->Mode, nullptr);
  EXPECT_EQ(pt->Mode->Attributes, 0x0Bu);
  EXPECT_EQ(pt->Mode->IoAlign, 4u);
  EXPECT_EQ(pt->Mode->NvmeVersion, NVME_VERSION_1_3_0);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  auto *instance = reinterpret_cast<NVME_PASS_THRU_INSTANCE *>(pt);
  EXPECT_EQ(instance->Controller, record);
  EXPECT_EQ(instance->ControllerHandle, fn->handle());
  EXPECT_EQ(record->PassThruInstance, instance);
  // Installed before the command-execution protocol, as its own step.
  std::vector<EFI_GUID> order = rig().env.handles().Protocols(fn->handle());
  auto at = [&](const EFI_GUID &guid) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (memcmp(&order[i], &guid, sizeof(guid)) == 0) return i;
    }
    return order.size();
  };
  EXPECT_LT(at(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID), at(NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  ExpectIdentifyWorks(pt, config.model);

  // A second Start for a further namespace finds the instance.
  spinetest::OneNodePath second = spinetest::NamespaceNodePath(2);
  ASSERT_EQ(rig().Connect(fn->handle(), second.path()), EFI_SUCCESS);
  EXPECT_EQ(rig().Namespaces(fn->handle()).size(), 2u);
  EXPECT_EQ(PassThruOf(rig(), fn->handle()), pt);
  EXPECT_EQ(rig().env.handles().HandlesWith(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID).size(), 1u);

  // The release takes it off, and the next Start makes a new one.
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(PassThruOf(rig(), fn->handle()), nullptr);
  EXPECT_TRUE(rig().env.handles().HandlesWith(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID).empty());
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *again = PassThruOf(rig(), fn->handle());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(rig().Record(fn->handle())->PassThruInstance, reinterpret_cast<NVME_PASS_THRU_INSTANCE *>(again));
  ExpectIdentifyWorks(again, config.model);
  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_TRUE(rig().Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, PassThruLifecycle, spinetest::BothDrivers(), spinetest::DriverKindName);

struct LostInstanceCase {
  const char *name;
  size_t bytes;  // the allocation that fails
};

using LostInstance = SpineCaseTest<LostInstanceCase>;

// Either allocation failing: Start succeeds, the controller goes without
// the protocol (and its Block I/O still works); a later Start, one that adds
// a namespace, makes it. Nothing is left allocated after the disconnect.
TEST_P(LostInstance, StartGoesOnWithoutPassThruAndALaterStartMakesIt) {
  ControllerConfig config = spinetest::ModelWithNamespaces({1, 2});
  config.reported_active_namespaces = {1};
  host::PciFunctionRecord *fn = rig().AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig().Load(), EFI_SUCCESS);
  rig().env.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  std::set<uint64_t> before;
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) before.insert(a.address);

  rig().env.memory().FailAllocationsOfSize(param().bytes);
  ASSERT_EQ(rig().Connect(fn->handle()), EFI_SUCCESS);
  rig().env.memory().ClearFailAllocationsOfSize(param().bytes);
  EXPECT_EQ(PassThruOf(rig(), fn->handle()), nullptr);
  NVME_CONTROLLER_INFO *record = rig().Record(fn->handle());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->PassThruInstance, nullptr);
  EXPECT_NE(rig().env.handles().Interface(fn->handle(), NVME_EXECUTE_COMMAND_PROTOCOL_GUID), nullptr);
  ASSERT_EQ(rig().Namespaces(fn->handle()).size(), 1u);
  EFI_BLOCK_IO_PROTOCOL *bio = &rig().Namespaces(fn->handle())[0]->BlockIo;
  HostBuffer block(512);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, block.data()), EFI_SUCCESS);

  spinetest::OneNodePath second = spinetest::NamespaceNodePath(2);
  ASSERT_EQ(rig().Connect(fn->handle(), second.path()), EFI_SUCCESS);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = PassThruOf(rig(), fn->handle());
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(record->PassThruInstance, reinterpret_cast<NVME_PASS_THRU_INSTANCE *>(pt));
  ExpectIdentifyWorks(pt, config.model);

  ASSERT_EQ(rig().Disconnect(fn->handle()), EFI_SUCCESS);
  for (const host::Allocation &a : rig().env.memory().LiveAllocations()) {
    EXPECT_EQ(before.count(a.address), 1u) << a.bytes << " bytes of type " << a.type << " left behind";
  }
  EXPECT_TRUE(rig().Clean());
}

const LostInstanceCase kLostInstanceCases[] = {{"Instance", sizeof(NVME_PASS_THRU_INSTANCE)},
                                               {"Mode", sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE)}};
INSTANTIATE_TEST_SUITE_P(Drivers, LostInstance, spinetest::BothDriversWith(kLostInstanceCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace passthrutest
