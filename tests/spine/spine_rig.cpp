/*
 * Sets up what the driver tests run on: controller models, hand-made device paths, and a rig that
 * joins a firmware environment to its PCI bus. Load runs either driver form and keeps its image
 * handle, which the later lookups use to tell this driver's binding from others. Connect and
 * Disconnect go through the boot services, and the results are read back from the handle database,
 * so both forms are judged by the same calls.
 */
#include "tests/spine/spine_rig.h"

#include <sstream>

#include "driver/driver.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/entry.h"
#include "nvmebus/globals.h"
#include "nvmebus/namespace_info.h"

namespace spinetest {

std::string CaseNameOf(DriverKind kind) { return kind == DriverKind::kLinked ? "Linked" : "Image"; }

std::string DriverKindName(const ::testing::TestParamInfo<DriverKind> &info) { return CaseNameOf(info.param); }

::testing::internal::ParamGenerator<DriverKind> BothDrivers() {
  return ::testing::Values(DriverKind::kLinked, DriverKind::kImage);
}

bool ImageAvailable(std::string *why) {
#ifdef NVME_IMAGE_PATH
  (void)why;
  return true;
#else
  if (why != nullptr) *why = "this build has no NvmeBusDxe.efi (NVME_BUILD_IMAGE is off)";
  return false;
#endif
}

bool DriverAvailable(DriverKind kind, std::string *why) {
  // The linked form short-circuits, so *why is left untouched for it.
  return kind == DriverKind::kLinked || ImageAvailable(why);
}

sim::nvme::ControllerConfig ModelWithNamespaces(std::vector<uint32_t> nsids, uint64_t blocks) {
  sim::nvme::ControllerConfig config;
  // Drops any default namespaces, so an empty nsids gives a controller with none.
  config.namespaces.clear();
  for (uint32_t nsid : nsids) {
    sim::nvme::NamespaceConfig ns;
    ns.nsid = nsid;
    ns.blocks = blocks;
    // Keeps the identifiers distinct within one controller: namespace 2 gets 0x1122334455660002.
    ns.eui64 = 0x1122334455660000ull + nsid;
    config.namespaces.push_back(ns);
  }
  return config;
}

sim::nvme::NamespaceConfig FormattedNamespace(uint32_t nsid, uint8_t format_index, bool extended, uint8_t pi_type,
                                              uint64_t blocks, uint64_t eui64) {
  sim::nvme::NamespaceConfig ns;
  ns.nsid = nsid;
  ns.blocks = blocks;
  ns.eui64 = eui64;
  ns.formats = sim::nvme::StandardLbaFormats();
  ns.format_index = format_index;
  ns.extended = extended;
  ns.pi_type = pi_type;
  return ns;
}

OneNodePath MakeNodePath(uint8_t type, uint8_t subtype, uint16_t length, uint32_t nsid) {
  OneNodePath p{};
  p.node.Header.Type = type;
  p.node.Header.SubType = subtype;
  // Stored low byte first: 0x0110 becomes 0x10, 0x01. The value is not checked against the node's
  // real size, so a test can pass a wrong one; the end node stays at its fixed place either way.
  p.node.Header.Length[0] = static_cast<uint8_t>(length & 0xFF);
  p.node.Header.Length[1] = static_cast<uint8_t>(length >> 8);
  p.node.NamespaceId = nsid;
  p.end.Type = END_DEVICE_PATH_TYPE;
  p.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The high byte is already zero from the initialisation of p.
  p.end.Length[0] = END_DEVICE_PATH_LENGTH;
  return p;
}

OneNodePath NamespaceNodePath(uint32_t nsid) {
  return MakeNodePath(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), nsid);
}

DriverRig::DriverRig(DriverKind kind, const host::EnvironmentOptions &options) : env(options), kind_(kind) {
  // The linked driver's globals belong to the test process and outlast a rig, so values from an
  // earlier test would otherwise carry over.
  if (kind_ == DriverKind::kLinked) NvmeRestoreLoadTimeGlobals();
}

// This relies on bus being declared after env, since members are destroyed in reverse order.
DriverRig::~DriverRig() {
  // The bus goes first (its member destructor): that disconnects the driver
  // from every controller while the environment is still there.
}

EFI_STATUS DriverRig::Load() {
  if (kind_ == DriverKind::kLinked) return env.StartLinkedDriver(_ModuleEntryPoint, &image_);
#ifdef NVME_IMAGE_PATH
  EFI_STATUS status = env.LoadImageFile(NVME_IMAGE_PATH, &image_);
  // Only a load error adds the loader's text as a test failure; every status still goes back to
  // the caller.
  if (status == EFI_LOAD_ERROR) ADD_FAILURE() << env.last_load_error();
  return status;
#else
  return EFI_UNSUPPORTED;
#endif
}

host::PciFunctionRecord *DriverRig::AddController(const sim::nvme::ControllerConfig &config) {
  std::string error;
  host::PciFunctionRecord *record = bus.AddNvmeController(config, {}, &error);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; callers must check
  // for null themselves.
  EXPECT_NE(record, nullptr) << error;
  return record;
}

host::PciFunctionRecord *DriverRig::AddQemuController(sim::qemu::QemuProcess &qemu, sim::qemu::QemuPciBackend **link) {
  std::vector<std::unique_ptr<sim::qemu::QemuPciBackend>> backends;
  try {
    backends = sim::qemu::MakeNvmeBackends(qemu, bus.host_memory());
  } catch (const sim::qemu::QemuError &e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
  if (backends.size() != 1) {
    ADD_FAILURE() << "QEMU has " << backends.size() << " NVMe controllers, expected one";
    return nullptr;
  }
  // Taken before the move below, which empties backends[0] and hands ownership to the bus.
  sim::qemu::QemuPciBackend *backend = backends[0].get();
  std::string error;
  host::PciFunctionRecord *record = bus.AddBackend(std::move(backends[0]), &error);
  EXPECT_NE(record, nullptr) << error;
  // On failure *link keeps its old value.
  if (record != nullptr && link != nullptr) *link = backend;
  return record;
}

EFI_STATUS DriverRig::Connect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  // FALSE means not recursive: handles below the controller are not connected in turn.
  return env.BootServices()->ConnectController(controller, nullptr, remaining, FALSE);
}

EFI_STATUS DriverRig::Disconnect(EFI_HANDLE controller) {
  return env.BootServices()->DisconnectController(controller, nullptr, nullptr);
}

EFI_HANDLE DriverRig::binding_handle() {
  for (EFI_HANDLE h : env.handles().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(env.handles().Interface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    if (b != nullptr && b->ImageHandle == image_) return h;
  }
  return nullptr;
}

EFI_DRIVER_BINDING_PROTOCOL *DriverRig::binding() {
  EFI_HANDLE h = binding_handle();
  if (h == nullptr) return nullptr;
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(env.handles().Interface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

EFI_COMPONENT_NAME2_PROTOCOL *DriverRig::names() {
  EFI_HANDLE h = binding_handle();
  if (h == nullptr) return nullptr;
  return static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      env.handles().Interface(h, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
}

NVME_CONTROLLER_INFO *DriverRig::Record(EFI_HANDLE controller) {
  return static_cast<NVME_CONTROLLER_INFO *>(env.handles().Interface(controller, NVME_CONTROLLER_INFO_PROTOCOL_GUID));
}

std::vector<NVME_NAMESPACE_INFO *> DriverRig::Namespaces(EFI_HANDLE controller) {
  std::vector<NVME_NAMESPACE_INFO *> out;
  NVME_CONTROLLER_INFO *record = Record(controller);
  if (record == nullptr) return out;
  // The list is circular with its head inside the record, so an empty list ends the loop at once.
  // Records come out in list order, not sorted by namespace ID.
  for (LIST_ENTRY *l = record->NamespaceList.ForwardLink; l != &record->NamespaceList; l = l->ForwardLink) {
    out.push_back(NVME_RECORD_FROM(l, NVME_NAMESPACE_INFO, Link));
  }
  return out;
}

::testing::AssertionResult DriverRig::Clean() {
  // Gathers every kind of problem before judging, so one does not hide another.
  std::ostringstream problems;
  std::string bus_report;
  if (!bus.Clean(&bus_report)) problems << bus_report << "\n";
  for (const host::MemoryFault &f : env.memory().faults()) {
    problems << "memory: " << f.description << "\n";
  }
  const host::ServiceFaults &faults = env.faults();
  if (!faults.empty()) problems << faults.ToString() << "\n";
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems.str();
}

void SpineTest::SetUp() {
  // On a skip the macro returns from SetUp, so rig_ stays null and the test body does not run.
  NVME_SKIP_WITHOUT_DRIVER(GetParam());
  rig_ = std::make_unique<DriverRig>(GetParam());
}

}  // namespace spinetest
