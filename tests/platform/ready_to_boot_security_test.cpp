// The ready-to-boot security actions, proven by what the drive recorded:
// which drives get ATA FREEZE LOCK and TCG Block SID, under every drive
// personality, the two security hooks, the two markers, the platform's PCD
// setting and the "TpmServFlags" variable with its flags structure.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <memory>
#include <vector>

#include "efi/event_groups.h"
#include "host/components/component.h"
#include "host/components/hooks.h"
#include "host/components/pcd.h"
#include "host/components/presence.h"
#include "host/components/tpm_service.h"
#include "nvmebus/platform_protocols.h"
#include "sim/nvme/security_personality.h"
#include "tests/platform/security_commands.h"
#include "tests/spine/spine_rig.h"

namespace platformtest {
namespace {

using spinetest::DriverRig;

constexpr char16_t kTpmServFlags[] = u"TpmServFlags";
constexpr UINT32 kBootTime = EFI_VARIABLE_BOOTSERVICE_ACCESS;

enum class Hook { kAbsent, kAccepts, kRefuses };
enum class Marker { kNone, kTcgOnController, kTcgOnChild, kPasswordOnController };
// The TPM side: TCG2 presence, the variable, its address and the flags
// structure. Every case whose structure would suppress Block SID if the
// driver used it holds a non-zero value at offset 24.
enum class Tpm {
  kNoTcg2,          // variable set, structure says "no Block SID", but no TCG2
  kNoVariable,
  kWrongSize,       // 16 bytes: the address and 8 more
  kNonVolatile,
  kRuntimeAccess,
  kAllowsBlockSid,  // offset 24 zero
  kForbidsBlockSid, // offset 24 non-zero
  kForbidsWithoutService,  // offset 24 non-zero, no TPM_SERV_PROTOCOL
  kServiceForbids,  // offset 24 zero until the service call writes it
  kAddressZero,
  kAddressMisaligned,
  kAddressOutsideMemory,  // memory the firmware never handed out
};

struct ReadyToBootCase {
  const char *name;
  const char *personality;
  std::vector<uint8_t> protocols = {};  // when not empty, the list the drive offers instead
  bool empty_list = false;         // the drive lists no protocol at all
  bool ata_read_fails = false;     // the drive fails the ATA status read
  Hook password = Hook::kAbsent;
  Hook tcg = Hook::kAbsent;
  Marker marker = Marker::kNone;
  bool pcd_753 = false;
  Tpm tpm = Tpm::kNoVariable;
  size_t freeze_locks = 0;
  size_t block_sids = 0;
  size_t ata_status_reads = 0;
  size_t discoveries = 0;
};
// Cases print as their names in test listings.
void PrintTo(const ReadyToBootCase &c, std::ostream *os) { *os << c.name; }

struct FlagsStructure {
  EFI_BOOT_SERVICES *bs = nullptr;
  uint8_t *memory = nullptr;  // 32 bytes of the firmware's pool
  std::vector<uint8_t> outside = std::vector<uint8_t>(64, 0);
  ~FlagsStructure() {
    if (memory != nullptr) bs->FreePool(memory);
  }
  uint32_t At(const uint8_t *base, size_t offset) const {
    uint32_t v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
  }
  void Put(uint8_t *base, size_t offset, uint32_t v) { std::memcpy(base + offset, &v, sizeof v); }
};

using ReadyToBootTest = spinetest::SpineCaseTest<ReadyToBootCase>;

TEST_P(ReadyToBootTest, SendsFreezeLockAndBlockSidExactlyWhereAllowed) {
  const ReadyToBootCase &c = param();
  // Components first: the driver keeps their interfaces and must go before them.
  host::PasswordSecurityHookComponent password;
  host::TcgSecurityHookComponent tcg;
  host::PcdComponent pcd;
  host::Tcg2Component tcg2;
  host::TpmServiceComponent tpm_serv;
  DriverRig rig(kind());
  EFI_BOOT_SERVICES *bs = rig.env.BootServices();
  FlagsStructure flags;  // after the rig: its pool goes back first
  flags.bs = bs;
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);

  if (c.password != Hook::kAbsent) {
    password.SetResult(0, c.password == Hook::kAccepts ? EFI_SUCCESS : EFI_UNSUPPORTED);
    ASSERT_EQ(password.Install(bs), EFI_SUCCESS);
  }
  if (c.tcg != Hook::kAbsent) {
    tcg.SetResult(0, c.tcg == Hook::kAccepts ? EFI_SUCCESS : EFI_UNSUPPORTED);
    ASSERT_EQ(tcg.Install(bs), EFI_SUCCESS);
  }
  pcd.SetBool(753, c.pcd_753);
  ASSERT_EQ(pcd.Install(bs), EFI_SUCCESS);

  // The TPM side.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, reinterpret_cast<void **>(&flags.memory)), EFI_SUCCESS);
  std::memset(flags.memory, 0, 32);
  uint8_t *structure = flags.memory;
  uint64_t address = reinterpret_cast<uint64_t>(flags.memory);
  uint32_t attributes = kBootTime;
  size_t variable_size = 8;
  const bool uses_structure = c.tpm == Tpm::kAllowsBlockSid || c.tpm == Tpm::kForbidsBlockSid ||
                              c.tpm == Tpm::kForbidsWithoutService || c.tpm == Tpm::kServiceForbids;
  if (c.tpm != Tpm::kAllowsBlockSid && c.tpm != Tpm::kServiceForbids) flags.Put(structure, 24, 1);
  switch (c.tpm) {
    case Tpm::kWrongSize: variable_size = 16; break;
    case Tpm::kNonVolatile: attributes |= EFI_VARIABLE_NON_VOLATILE; break;
    case Tpm::kRuntimeAccess: attributes |= EFI_VARIABLE_RUNTIME_ACCESS; break;
    case Tpm::kServiceForbids: {
      uint32_t one = 1;
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &one, 4);
      tpm_serv.WriteOnCall(structure + 24, bytes);
      break;
    }
    case Tpm::kAddressZero: address = 0; break;
    case Tpm::kAddressMisaligned:
      // Inside the pool and non-zero at its offset 24, but not 4-byte aligned.
      address += 2;
      std::memset(flags.memory, 0xAA, 32);
      break;
    case Tpm::kAddressOutsideMemory:
      structure = flags.outside.data();
      address = reinterpret_cast<uint64_t>(structure);
      flags.Put(structure, 24, 1);
      break;
    default: break;
  }
  const std::vector<uint8_t> structure_before(structure, structure + 32);
  if (c.tpm != Tpm::kNoVariable) {
    std::vector<uint8_t> data(variable_size, 0);
    std::memcpy(data.data(), &address, sizeof address);
    rig.env.variables().Set(kTpmServFlags, TPM_SERV_FLAGS_VARIABLE_GUID, attributes, data);
  }
  if (c.tpm != Tpm::kNoTcg2) {
    ASSERT_EQ(tcg2.Install(bs), EFI_SUCCESS);
  }
  if (c.tpm != Tpm::kForbidsWithoutService) {
    ASSERT_EQ(tpm_serv.Install(bs), EFI_SUCCESS);
  }

  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  ASSERT_TRUE(sim::nvme::ApplySecurityPersonality(c.personality, &config)) << c.personality;
  if (!c.protocols.empty() || c.empty_list) config.security.protocols = c.protocols;
  if (c.ata_read_fails) {
    config.security_reply_patch = [](uint8_t protocol, uint16_t, std::vector<uint8_t> *) { return protocol != 0xEF; };
  }
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  ASSERT_EQ(rig.Namespaces(fn->handle()).size(), 1u);
  EFI_HANDLE controller = fn->handle();
  EFI_HANDLE child = rig.Namespaces(fn->handle())[0]->ChildHandle;
  switch (c.marker) {
    case Marker::kTcgOnController:
      ASSERT_EQ(host::InstallMarker(bs, &controller, TCG_SECURITY_MARKER_GUID), EFI_SUCCESS);
      break;
    case Marker::kTcgOnChild:
      ASSERT_EQ(host::InstallMarker(bs, &child, TCG_SECURITY_MARKER_GUID), EFI_SUCCESS);
      break;
    case Marker::kPasswordOnController:
      ASSERT_EQ(host::InstallMarker(bs, &controller, PASSWORD_SECURITY_MARKER_GUID), EFI_SUCCESS);
      break;
    case Marker::kNone: break;
  }
  const auto &commands = fn->nvme()->security().commands();
  const size_t at_start = commands.size();
  EXPECT_EQ(at_start, 0u) << "no memory-overwrite request, so nothing at Start: " << Describe(commands);

  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  const std::string sent = Describe(commands, at_start);
  EXPECT_EQ(Count(commands, kFreezeLock), c.freeze_locks) << sent;
  EXPECT_EQ(Count(commands, kBlockSid), c.block_sids) << sent;
  EXPECT_EQ(Count(commands, kAtaStatus), c.ata_status_reads) << sent;
  EXPECT_EQ(Count(commands, kLevel0Discovery), c.discoveries) << sent;
  EXPECT_EQ(Count(commands, kTperReset), 0u) << sent;
  const sim::nvme::SecurityState &state = fn->nvme()->security().state();
  EXPECT_EQ(state.freeze_locks, c.freeze_locks);
  EXPECT_EQ(state.block_sid_commands, c.block_sids);
  for (const sim::nvme::SecurityCommand &command : commands) {
    if (command.send && command.protocol == 0x02 && command.specific == 0x0005) {
      // Block SID carries 512 bytes with the Hardware Reset flag set.
      ASSERT_EQ(command.payload.size(), 512u);
      EXPECT_EQ(command.payload[0], 1u);
      EXPECT_TRUE(state.sid_blocked);
      EXPECT_TRUE(state.hardware_reset);
    }
    if (command.send && command.protocol == 0xEF) {
      EXPECT_EQ(command.payload.size(), 0u) << "FREEZE LOCK has no payload";
      EXPECT_TRUE(state.ata_frozen);
    }
  }

  // The flags structure: written and the service called only when the
  // variable and its address are usable.
  const bool armed = c.password != Hook::kAccepts && c.tcg != Hook::kAccepts && !c.pcd_753;
  if (armed && uses_structure) {
    EXPECT_EQ(flags.At(structure, 0), 0x60u);
    EXPECT_EQ(flags.At(structure, 12), 8u);
    ASSERT_EQ(tpm_serv.calls().size(), c.tpm == Tpm::kForbidsWithoutService ? 0u : 1u);
    if (!tpm_serv.calls().empty()) {
      const host::TpmServCall &call = tpm_serv.calls()[0];
      EXPECT_EQ(call.self, tpm_serv.protocol());
      EXPECT_EQ(call.request_value, 0x35u);
      EXPECT_EQ(call.argument2, 0u);
      EXPECT_EQ(call.argument3, 0u);
      EXPECT_EQ(call.argument4, 0u);
    }
  } else {
    EXPECT_EQ(std::vector<uint8_t>(structure, structure + 32), structure_before) << "nothing written";
    EXPECT_TRUE(tpm_serv.calls().empty());
  }

  // A second ready to boot finds the controller served: nothing more is sent.
  const size_t after_first = commands.size();
  rig.env.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(commands.size(), after_first) << Describe(commands, after_first);
  EXPECT_TRUE(rig.Clean());
}

// A list as long as 512 bytes hold: 503 times `repeated`, then `last`.
std::vector<uint8_t> FullList(uint8_t repeated, uint8_t last) {
  std::vector<uint8_t> list(503, repeated);
  list.push_back(last);
  return list;
}

const ReadyToBootCase kReadyToBootCases[] = {
    // Personalities, no hooks, no markers.
    {.name = "NoSecurity", .personality = "none"},
    {.name = "AtaUnlocked", .personality = "ata", .freeze_locks = 1, .ata_status_reads = 1},
    {.name = "AtaLocked", .personality = "ata-locked", .ata_status_reads = 1},
    {.name = "AtaFrozen", .personality = "ata-frozen", .ata_status_reads = 1},
    {.name = "Opal", .personality = "opal", .block_sids = 1, .discoveries = 1},
    {.name = "OpalWithoutBlockSidFeature", .personality = "opal-no-block-sid", .discoveries = 1},
    {.name = "OpalLockingEnabled", .personality = "opal-enabled", .block_sids = 1, .discoveries = 1},
    // Locked or not, a drive whose SID is still the manufactured one is
    // blocked: unlocking does not go through SID.
    {.name = "OpalLocked", .personality = "opal-locked", .block_sids = 1, .discoveries = 1},
    {.name = "OpalSidBlocked", .personality = "opal-sid-blocked", .discoveries = 1},
    {.name = "OpalSidChanged", .personality = "opal-sid-set", .discoveries = 1},
    {.name = "OpalWithoutLockingFeature", .personality = "opal-no-locking", .block_sids = 1, .discoveries = 1},
    {.name = "OpalAndAta", .personality = "opal-ata", .freeze_locks = 1, .block_sids = 1, .ata_status_reads = 1,
     .discoveries = 1},
    {.name = "ListWithout01", .personality = "opal-ata", .protocols = {0x00, 0x02, 0xEF}, .freeze_locks = 1,
     .ata_status_reads = 1},
    {.name = "ListWithoutEF", .personality = "opal-ata", .protocols = {0x00, 0x01, 0x02}, .block_sids = 1,
     .discoveries = 1},
    {.name = "EmptyList", .personality = "opal-ata", .empty_list = true},
    // A list that names a protocol more than once: each acted on once.
    {.name = "RepeatedEntries", .personality = "opal-ata", .protocols = {0x00, 0x01, 0x01, 0x02, 0xEF, 0xEF},
     .freeze_locks = 1, .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "ListOf504Discoveries", .personality = "opal-ata", .protocols = FullList(0x01, 0x02),
     .block_sids = 1, .discoveries = 1},
    // A failing status read fails the query, even when a discovery after
    // it succeeds: nothing is sent.
    {.name = "AtaStatusReadFails", .personality = "opal-ata", .protocols = {0x00, 0xEF, 0x01, 0x02},
     .ata_read_fails = true, .ata_status_reads = 1},
    // Hooks: one that takes the controller means no event at all; a
    // located hook keeps its protocol's traffic away.
    {.name = "PasswordHookAccepts", .personality = "opal-ata", .password = Hook::kAccepts},
    // A hook that refused the controller leaves its work to the driver.
    {.name = "PasswordHookRefuses", .personality = "opal-ata", .password = Hook::kRefuses, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TcgHookAccepts", .personality = "opal-ata", .tcg = Hook::kAccepts},
    {.name = "TcgHookRefuses", .personality = "opal-ata", .tcg = Hook::kRefuses, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "BothHooksRefuse", .personality = "opal-ata", .password = Hook::kRefuses, .tcg = Hook::kRefuses,
     .freeze_locks = 1, .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "PasswordRefusesTcgAccepts", .personality = "opal-ata", .password = Hook::kRefuses,
     .tcg = Hook::kAccepts},
    // Markers, crosswise: the TCG marker stops the ATA work (on the
    // controller it keeps the status read away, and without a status word
    // read nothing is frozen; on the child it stops the freeze lock), the
    // password marker the TCG work.
    {.name = "TcgMarkerOnChild", .personality = "opal-ata", .marker = Marker::kTcgOnChild, .block_sids = 1,
     .ata_status_reads = 1, .discoveries = 1},
    {.name = "TcgMarkerOnController", .personality = "opal-ata", .marker = Marker::kTcgOnController,
     .block_sids = 1, .discoveries = 1},
    {.name = "TcgMarkerOnControllerOfFrozenDrive", .personality = "ata-frozen", .marker = Marker::kTcgOnController},
    {.name = "TcgMarkerOnControllerOfLockedDrive", .personality = "ata-locked", .marker = Marker::kTcgOnController},
    {.name = "PasswordMarkerOnController", .personality = "opal-ata", .marker = Marker::kPasswordOnController,
     .freeze_locks = 1, .ata_status_reads = 1},
    // The platform's setting keeps the actions to itself.
    {.name = "Pcd753True", .personality = "opal-ata", .pcd_753 = true},
    // "TpmServFlags".
    {.name = "TpmNoTcg2", .personality = "opal-ata", .tpm = Tpm::kNoTcg2, .freeze_locks = 1, .block_sids = 1,
     .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmWrongSize", .personality = "opal-ata", .tpm = Tpm::kWrongSize, .freeze_locks = 1, .block_sids = 1,
     .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmNonVolatile", .personality = "opal-ata", .tpm = Tpm::kNonVolatile, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmRuntimeAccess", .personality = "opal-ata", .tpm = Tpm::kRuntimeAccess, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmAllows", .personality = "opal-ata", .tpm = Tpm::kAllowsBlockSid, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmForbids", .personality = "opal-ata", .tpm = Tpm::kForbidsBlockSid, .freeze_locks = 1,
     .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmForbidsWithoutService", .personality = "opal-ata", .tpm = Tpm::kForbidsWithoutService,
     .freeze_locks = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmServiceForbids", .personality = "opal-ata", .tpm = Tpm::kServiceForbids, .freeze_locks = 1,
     .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmAddressZero", .personality = "opal-ata", .tpm = Tpm::kAddressZero, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmAddressMisaligned", .personality = "opal-ata", .tpm = Tpm::kAddressMisaligned, .freeze_locks = 1,
     .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
    {.name = "TpmAddressOutsideMemory", .personality = "opal-ata", .tpm = Tpm::kAddressOutsideMemory,
     .freeze_locks = 1, .block_sids = 1, .ata_status_reads = 1, .discoveries = 1},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ReadyToBootTest, spinetest::BothDriversWith(kReadyToBootCases),
                         nvmetest::CaseName());

}  // namespace
}  // namespace platformtest
