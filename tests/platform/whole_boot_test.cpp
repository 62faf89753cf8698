// A whole boot of a platform with several controllers, walked through
// load, connect, End of DXE, the handoff trigger, ready to boot,
// ExitBootServices (or a legacy boot) and reset, or a reset before
// ExitBootServices, with every record of the platform's components checked
// at the end: status codes, SMM messages, legacy disks, PCI device hook
// calls, the security commands each drive recorded, host memory buffers,
// the progress marker, the shutdown at reset, no DMA fault or protocol
// violation. The first boot option fails: the boot manager connects one
// more controller and signals ready to boot again before the next option.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/boot_sequence.h"
#include "host/components/legacy_disk_service.h"
#include "host/components/pci_device_hook.h"
#include "host/components/smm_communication.h"
#include "host/components/status_code.h"
#include "nvme/identify.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/platform_protocols.h"
#include "sim/generic_pci_device.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/namespace.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/handoff_wire.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverKind;
using spinetest::DriverRig;

struct BootCase {
  const char *name;
  host::BootStage last;
  bool reset_before_exit;  // after ready to boot, a reset instead of the rest
};

// The Security Send commands a drive recorded with this protocol and
// operation or ComID.
size_t SendsOf(const sim::nvme::Controller &model, uint8_t protocol, uint16_t specific) {
  size_t n = 0;
  for (const sim::nvme::SecurityCommand &c : model.security().commands()) {
    if (c.send && c.protocol == protocol && c.specific == specific) ++n;
  }
  return n;
}

using WholeBootTest = spinetest::SpineCaseTest<BootCase>;

// A disk whose active partition at LBA 63 has a FAT32 boot sector with 64
// heads and 32 sectors per track.
void WriteFatDisk(sim::nvme::Namespace &ns) {
  std::array<uint8_t, 512> mbr{};
  mbr[446] = 0x80;
  mbr[446 + 4] = 0x0C;
  mbr[446 + 8] = 63;
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::array<uint8_t, 512> boot{};
  std::memcpy(boot.data() + 3, "mkfs.fat", 8);
  boot[24] = 32;
  boot[26] = 64;
  std::memcpy(boot.data() + 82, "FAT32   ", 8);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  ASSERT_TRUE(ns.Write(0, 1, mbr.data(), nullptr));
  ASSERT_TRUE(ns.Write(63, 1, boot.data(), nullptr));
}

TEST_P(WholeBootTest, EveryComponentSeesWhatTheBootAskedFor) {
  DriverRig rig(kind());
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  host::StatusCodeComponent status_codes;
  host::SmmCommunicationComponent smm;
  host::LegacyDiskServiceComponent legacy;
  ASSERT_EQ(status_codes.Install(bs), EFI_SUCCESS);
  ASSERT_EQ(smm.Install(bs), EFI_SUCCESS);
  ASSERT_EQ(legacy.Install(bs), EFI_SUCCESS);

  // Present at load: a controller with a FAT disk and a 4096-byte
  // namespace, and one without security commands whose namespace carries
  // metadata.
  sim::nvme::ControllerConfig first;
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality("opal-ata", &first));
  first.hmpre = 256;
  first.hmmin = 256;
  first.model = "First Disk";
  first.namespaces = {spinetest::FormattedNamespace(1, 0, false, 0, 200000),
                      spinetest::FormattedNamespace(2, 4)};
  sim::nvme::ControllerConfig second;
  second.model = "Second Disk";
  second.oacs = 0;
  second.namespaces = {spinetest::FormattedNamespace(1, 1, false, 0, 40000)};
  // Present too, but connected only after the first boot option failed: a
  // TCG and ATA drive.
  sim::nvme::ControllerConfig fourth;
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality("opal-ata", &fourth));
  fourth.model = "Fallback Disk";
  fourth.namespaces = {spinetest::FormattedNamespace(1, 0, false, 0, 20000)};
  host::PciFunctionRecord *a = rig.AddController(first);
  host::PciFunctionRecord *b = rig.AddController(second);
  host::PciFunctionRecord *d = rig.AddController(fourth);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(d, nullptr);
  WriteFatDisk(*a->nvme()->FindNamespace(1));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);

  // Arriving after load, together: an NVMe function and a network function,
  // both with the PCI device hook.
  host::PciDeviceHookComponent late_hook;
  host::PciDeviceHookComponent network_hook;
  sim::nvme::ControllerConfig third;
  third.model = "Late Disk";
  third.namespaces = {spinetest::FormattedNamespace(1, 0, false, 0, 20001)};
  host::PciFunctionRecord *c = nullptr;
  {
    const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
    c = rig.AddController(third);
    sim::GenericPciConfig network;
    network.identity.base_class = 0x02;
    network.identity.sub_class = 0x00;
    network.identity.prog_if = 0x00;
    host::PciFunctionRecord *n = rig.bus.AddGenericFunction(network);
    if (c != nullptr) {
      EXPECT_EQ(late_hook.InstallOn(bs, c->handle()), EFI_SUCCESS);
    }
    if (n != nullptr) {
      EXPECT_EQ(network_hook.InstallOn(bs, n->handle()), EFI_SUCCESS);
    }
    bs->RestoreTPL(old);
  }
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(late_hook.calls().size(), 1u);
  EXPECT_EQ(late_hook.calls()[0].member, 1u);
  EXPECT_EQ(late_hook.calls()[0].value, 0u);
  EXPECT_TRUE(network_hook.calls().empty());

  for (host::PciFunctionRecord *fn : {a, b, c}) ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(status_codes.reports().size(), 3u);
  for (const host::StatusCodeReport &r : status_codes.reports()) {
    EXPECT_EQ(r.type, 1u);  // progress code
    EXPECT_EQ(r.value, 0x02080000u);
  }

  host::BootSequence boot(rig.env);
  ASSERT_EQ(boot.WalkTo(host::BootStage::kHandoff), EFI_SUCCESS);

  // The handoff: controllers in handle order, each followed by its
  // namespaces.
  std::vector<EFI_HANDLE> handles = rig.env.handles().HandlesWith(NVME_CONTROLLER_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 3u);
  std::vector<WireMessage> m;
  for (const host::SmmMessage &sent : smm.messages()) m.push_back(DecodeWire(sent.bytes));
  ASSERT_EQ(m.size(), 3u + 4u);
  size_t at = 0;
  std::vector<std::pair<EFI_HANDLE, uint8_t>> expected_disks;  // child handle, heads
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(m[at].well_formed) << m[at].why;
    EXPECT_EQ(m[at].signature, "DXETOSMM");
    EXPECT_EQ(m[at].message_length, kWireControllerLength);
    EXPECT_EQ(m[at].controller_index, i);
    ++at;
    for (NVME_NAMESPACE_INFO *ns : rig.Namespaces(handles[i])) {
      ASSERT_TRUE(m[at].well_formed) << m[at].why;
      EXPECT_EQ(m[at].nsid, ns->NamespaceId);
      EXPECT_EQ(m[at].namespace_id(), ns->NamespaceId);
      ++at;
      if (ns->BlockIo.Media->BlockSize == 512) expected_disks.push_back({ns->ChildHandle, ns->LegacyHeads});
    }
  }
  // The legacy disks: the 512-byte namespaces, numbered from 1.
  ASSERT_EQ(legacy.registrations().size(), 3u);
  ASSERT_EQ(expected_disks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const host::LegacyDiskRegistration &r = legacy.registrations()[i];
    EXPECT_EQ(static_cast<UINT16>(r.disk.DeviceNumber), i + 1);
    EXPECT_EQ(static_cast<EFI_HANDLE>(r.disk.ChildHandle), expected_disks[i].first);
    EXPECT_EQ(static_cast<UINT8>(r.parameters.Heads), expected_disks[i].second);
  }
  NVME_NAMESPACE_INFO *fat = rig.Namespaces(a->handle()).at(0);
  EXPECT_EQ(fat->LegacyHeads, 64u);
  EXPECT_EQ(fat->LegacySectors, 32u);
  EXPECT_EQ(fat->LegacyCylinders, 97u);  // 199999 / 2048
  EXPECT_EQ(fat->LegacyPartitionStart, 63u);

  // The host memory buffer was granted at connect and is held.
  EXPECT_TRUE(a->nvme()->hmb().enabled);
  EXPECT_EQ(a->nvme()->hmb().size_pages, 256u);
  EXPECT_FALSE(b->nvme()->hmb().enabled);

  // Ready to boot: the progress marker of every controller advances once,
  // the TCG and ATA drive gets Block SID and FREEZE LOCK once each, the
  // drive without security commands gets none.
  const uint8_t markers[] = {a->nvme()->spm_current(), b->nvme()->spm_current(), c->nvme()->spm_current()};
  ASSERT_EQ(boot.WalkTo(host::BootStage::kReadyToBoot), EFI_SUCCESS);
  EXPECT_EQ(a->nvme()->spm_current(), markers[0] + 1);
  EXPECT_EQ(b->nvme()->spm_current(), markers[1] + 1);
  EXPECT_EQ(c->nvme()->spm_current(), markers[2] + 1);
  constexpr uint8_t kTcgReset = 0x02, kAta = 0xEF;
  constexpr uint16_t kBlockSid = 0x0005, kFreezeLock = 0x0005;
  EXPECT_EQ(SendsOf(*a->nvme(), kTcgReset, kBlockSid), 1u);
  EXPECT_EQ(SendsOf(*a->nvme(), kAta, kFreezeLock), 1u);
  EXPECT_TRUE(a->nvme()->security().state().sid_blocked);
  EXPECT_TRUE(a->nvme()->security().state().ata_frozen);
  EXPECT_TRUE(b->nvme()->security().commands().empty());
  EXPECT_TRUE(d->nvme()->security().commands().empty());

  // The first boot option fails. The boot manager connects the fallback
  // disk and signals ready to boot again: that drive is frozen and blocked
  // now, before the next option runs; the others get nothing twice.
  ASSERT_EQ(rig.Connect(d->handle()), EFI_SUCCESS);
  const size_t a_commands = a->nvme()->security().commands().size();
  boot.ReadyToBoot();
  EXPECT_EQ(SendsOf(*d->nvme(), kTcgReset, kBlockSid), 1u);
  EXPECT_EQ(SendsOf(*d->nvme(), kAta, kFreezeLock), 1u);
  EXPECT_TRUE(d->nvme()->security().state().sid_blocked);
  EXPECT_TRUE(d->nvme()->security().state().ata_frozen);
  EXPECT_EQ(a->nvme()->security().commands().size(), a_commands);
  EXPECT_TRUE(b->nvme()->security().commands().empty());
  // The progress marker counts one pre-boot load per boot.
  EXPECT_EQ(a->nvme()->spm_current(), markers[0] + 1);

  // The rest of the walk.
  if (param().reset_before_exit) {
    boot.Reset();
    // Every controller was shut down normally before the reset, the host
    // memory buffer given back first.
    for (host::PciFunctionRecord *fn : {a, b, c, d}) {
      EXPECT_EQ(fn->nvme()->normal_shutdowns(), 1u) << fn->name();
    }
    EXPECT_FALSE(a->nvme()->hmb().enabled);
  } else {
    ASSERT_EQ(boot.WalkTo(param().last), EFI_SUCCESS);
    // ExitBootServices or the legacy boot took the buffer back; a reset
    // after ExitBootServices no longer reaches the driver.
    EXPECT_FALSE(a->nvme()->hmb().enabled);
    EXPECT_EQ(a->nvme()->hmb().disables, 1u);
    for (host::PciFunctionRecord *fn : {a, b, c, d}) EXPECT_EQ(fn->nvme()->normal_shutdowns(), 0u) << fn->name();
  }
  EXPECT_EQ(smm.messages().size(), 7u) << "nothing more reaches SMM";
  EXPECT_EQ(legacy.registrations().size(), 3u);
  EXPECT_EQ(late_hook.calls().size(), 1u);
  // The ready-to-boot actions ran once, whatever came after.
  EXPECT_EQ(SendsOf(*a->nvme(), kTcgReset, kBlockSid), 1u);
  EXPECT_EQ(SendsOf(*a->nvme(), kAta, kFreezeLock), 1u);
  EXPECT_EQ(SendsOf(*d->nvme(), kTcgReset, kBlockSid), 1u);
  EXPECT_EQ(SendsOf(*d->nvme(), kAta, kFreezeLock), 1u);
  for (host::PciFunctionRecord *fn : {a, b, c, d}) {
    EXPECT_TRUE(fn->dma_faults().empty()) << fn->name();
    EXPECT_TRUE(fn->nvme()->checker().empty()) << fn->nvme()->checker().Describe();
  }
  EXPECT_TRUE(rig.Clean());
}

const BootCase kBootCases[] = {
    {"ExitBootServicesThenReset", host::BootStage::kReset, false},
    {"LegacyBoot", host::BootStage::kLegacyBoot, false},
    {"ResetBeforeExitBootServices", host::BootStage::kReset, true},
};

INSTANTIATE_TEST_SUITE_P(Drivers, WholeBootTest, spinetest::BothDriversWith(kBootCases), nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
