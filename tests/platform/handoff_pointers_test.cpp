// The pointers of the SMM copies against the integration guide's table of
// what the SMM side may follow after ExitBootServices, through a handoff
// on both driver forms: "yes" leads into runtime or reserved memory that
// stays after ready to boot, "call" into runtime memory that ready to boot
// frees, "no" into anything but runtime or reserved memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/memory_types.h"
#include "host/boot_sequence.h"
#include "host/components/smm_communication.h"
#include "tests/platform/guide_reader.h"
#include "tests/platform/handoff_wire.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

class HandoffPointersTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

bool KeptForTheOs(const host::Allocation *a) {
  return a != nullptr && (a->type == EfiRuntimeServicesData || a->type == EfiReservedMemoryType);
}

TEST_P(HandoffPointersTest, CopyPointersLeadWhereTheGuideSays) {
  const std::vector<CopyPointer> rows = GuideCopyPointers(GuideLines());
  ASSERT_FALSE(rows.empty()) << "no pointer table in the guide";
  DriverRig rig(GetParam());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::SmmCommunicationComponent smm;
  ASSERT_EQ(smm.Install(rig.env.BootServices()), EFI_SUCCESS);
  // Both metadata layouts, so that the metadata buffer is in use and both
  // of its pointers are set.
  sim::nvme::ControllerConfig config;
  config.namespaces = {spinetest::FormattedNamespace(1, 1, false), spinetest::FormattedNamespace(2, 1, true)};
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.InstallHandoffTrigger(), EFI_SUCCESS);

  std::vector<WireMessage> controllers;
  std::vector<WireMessage> namespaces;
  for (const host::SmmMessage &sent : smm.messages()) {
    WireMessage m = DecodeWire(sent.bytes);
    ASSERT_TRUE(m.well_formed) << m.why;
    (m.is_controller() ? controllers : namespaces).push_back(std::move(m));
  }
  ASSERT_EQ(controllers.size(), 1u);
  ASSERT_EQ(namespaces.size(), 2u);

  struct Seen {
    const CopyPointer *row;
    uint64_t value;
    const host::Allocation *at;
    uint64_t serial;  // of that allocation (0 for none)
  };
  std::vector<Seen> seen;
  for (const CopyPointer &row : rows) {
    const std::vector<WireMessage> &copies = row.record == "controller" ? controllers : namespaces;
    bool set = false;
    for (const WireMessage &m : copies) {
      ASSERT_LE(row.offset + 8, m.record.size()) << row.field;
      const uint64_t value = Le64(m.record.data() + row.offset);
      if (value == 0) continue;
      set = true;
      const auto *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(value));
      const host::Allocation *at = rig.env.memory().FindAllocation(p, 1);
      seen.push_back({&row, value, at, at != nullptr ? at->serial : 0});
    }
    if (row.after != "no") {
      EXPECT_TRUE(set) << row.record << " " << row.field << ": no copy sets it";
    }
  }
  for (const Seen &s : seen) {
    SCOPED_TRACE(s.row->record + " " + s.row->field);
    if (s.row->after == "no") {
      EXPECT_FALSE(KeptForTheOs(s.at)) << "leads into memory kept for the OS";
    } else {
      EXPECT_TRUE(KeptForTheOs(s.at)) << "does not lead into runtime or reserved memory";
    }
  }

  // Ready to boot frees the runtime copies of the messages (a later
  // allocation may reuse their place); the rest stays.
  boot.ReadyToBoot();
  for (const Seen &s : seen) {
    if (s.row->after == "no") continue;
    SCOPED_TRACE(s.row->record + " " + s.row->field);
    const auto *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(s.value));
    const host::Allocation *after = rig.env.memory().FindAllocation(p, 1);
    const bool same = after != nullptr && after->serial == s.serial;
    if (s.row->after == "yes") {
      EXPECT_TRUE(same) << "gone after ready to boot";
    } else {
      EXPECT_FALSE(same) << "still there after ready to boot";
    }
  }
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, HandoffPointersTest, spinetest::BothDrivers(), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
