// The namespace members: GetNextNamespace walks the namespaces in the order
// they were discovered, BuildDevicePath hands out the namespace node that
// ends the child's device path, and GetNamespace reads the NSID of such a
// node. None sends a command. For the linked driver and the image.
#include "device_path_bytes.h"
#include "pass_thru_fixture.h"

namespace passthrutest {
namespace {

using Bytes = std::vector<uint8_t>;

// Discovered in the order 2, 1 (the active list reports them so).
ControllerConfig TwoNamespacesDiscoveredBackwards() {
  ControllerConfig config;
  // The EUI64s differ, so a node built for the wrong namespace fails the byte comparison. The
  // second has eight different bytes, so a swapped byte order would show there, which eight equal
  // bytes would hide.
  config.namespaces = {FormattedNamespace(1, 0, false, 0, 256, 0x1111111111111111ull),
                       FormattedNamespace(2, 0, false, 0, 256, 0x0102030405060708ull)};
  // Descending on purpose: a walk sorted by NSID would give 1, 2 and fail the order test.
  config.reported_active_namespaces = {2, 1};
  return config;
}

ControllerConfig NoNamespaces() {
  ControllerConfig config;
  config.namespaces = {};
  // nn stays 1 although no namespace exists, so NSID 1 is within the controller's count and still
  // has no record.
  config.nn = 1;
  // A zero entry ends an NVMe active namespace list, so this list names no namespace.
  config.reported_active_namespaces = {0};
  return config;
}

// A first node of the given shape, then the end node.
#pragma pack(push, 1)
struct LongNode {
  uint8_t bytes[20];
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

using Enumeration = PassThruOnBoth;

TEST_P(Enumeration, GetNextNamespaceFollowsDiscoveryOrder) {
  Boot(TwoNamespacesDiscoveredBackwards());
  // A fatal failure inside Boot only returns from Boot, so the test has to stop here itself before
  // it uses an interface that may be null.
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  // 0xFFFFFFFF asks for the first namespace. Each answer is then the input of the next call:
  // 0xFFFFFFFF gives 2, 2 gives 1, and 1 gives EFI_NOT_FOUND.
  uint32_t nsid = 0xFFFFFFFF;
  ASSERT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 2u);
  ASSERT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 1u);
  EXPECT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_NOT_FOUND);
  // The end of the walk leaves the caller's NSID as it was.
  EXPECT_EQ(nsid, 1u);

  // An NSID without a record, and null arguments.
  nsid = 3;
  // EFI_NOT_FOUND is kept for the end of the walk; a starting NSID that has no record is a bad
  // argument instead.
  EXPECT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nsid, 3u);
  // Zero does not start a walk; only 0xFFFFFFFF does.
  nsid = 0;
  EXPECT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt->GetNextNamespace(pt, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt->GetNextNamespace(nullptr, &nsid), EFI_INVALID_PARAMETER);
  // Boot cleared the trace after connecting, so an entry here could only come from the calls
  // above.
  EXPECT_TRUE(model()->trace().entries().empty());
}

TEST_P(Enumeration, BuildDevicePathGivesTheNodeThatEndsTheChildsPath) {
  Boot(TwoNamespacesDiscoveredBackwards());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  for (NVME_NAMESPACE_INFO *ns : rig().Namespaces(function()->handle())) {
    auto *child = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        rig().env.handles().Interface(ns->ChildHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    ASSERT_NE(child, nullptr);
    const Bytes path = nvmetest::PathBytes(child);
    // 16 bytes of namespace node plus 4 of end node. A shorter path would put path.end() - 20
    // before the start of the vector.
    ASSERT_GE(path.size(), 20u);
    // The 16 bytes in front of the end node, that is the node the driver itself put on the child
    // handle.
    const Bytes last(path.end() - 20, path.end() - 4);

    EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
    ASSERT_EQ(pt->BuildDevicePath(pt, ns->NamespaceId, &node), EFI_SUCCESS);
    ASSERT_NE(node, nullptr);
    const Bytes built(reinterpret_cast<uint8_t *>(node), reinterpret_cast<uint8_t *>(node) + 16);
    EXPECT_EQ(built, last);
    // Type 3 is a messaging node, subtype 23 an NVMe namespace, and 16 the low byte of the node's
    // length. The NSID follows at offset 4 and the EUI64 at offset 8.
    EXPECT_EQ(built[0], 3);
    EXPECT_EQ(built[1], 23);
    EXPECT_EQ(built[2], 16);
    EXPECT_EQ(NvmeRead32(built.data(), 4), ns->NamespaceId);
    EXPECT_EQ(memcmp(built.data() + 8, ns->IdentifyNamespace + NVME_IDNS_EUI64, 8), 0) << "EUI64 of the namespace";
    // One 16-byte boot-services pool block, the caller's to free.
    const host::Allocation *a = rig().env.memory().FindAllocation(node, 16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->bytes, 16u);
    EXPECT_EQ(a->type, EfiBootServicesData);
    EXPECT_EQ(rig().env.BootServices()->FreePool(node), EFI_SUCCESS);
  }

  // No record: EFI_NOT_FOUND, no pointer and nothing left allocated.
  const uint64_t live = rig().env.memory().counters().live_allocations;
  // A non-null start value, so that the null found afterwards must have been written by the
  // failing call.
  EFI_DEVICE_PATH_PROTOCOL *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(0x1);
  EXPECT_EQ(pt->BuildDevicePath(pt, 5, &node), EFI_NOT_FOUND);
  EXPECT_EQ(node, nullptr);
  // The value that starts a walk in GetNextNamespace has no special meaning here; it is one more
  // NSID without a record.
  EXPECT_EQ(pt->BuildDevicePath(pt, 0xFFFFFFFF, &node), EFI_NOT_FOUND);
  EXPECT_EQ(rig().env.memory().counters().live_allocations, live);
  EXPECT_EQ(pt->BuildDevicePath(pt, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt->BuildDevicePath(nullptr, 1, &node), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(model()->trace().entries().empty());
}

TEST_P(Enumeration, GetNamespaceReadsTheNodeAndIgnoresItsUuid) {
  Boot(TwoNamespacesDiscoveredBackwards());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  EFI_DEVICE_PATH_PROTOCOL *built = nullptr;
  // The node comes from the driver's own BuildDevicePath, so the two members are checked as
  // inverses: NSID 2 goes in and 2 comes back.
  ASSERT_EQ(pt->BuildDevicePath(pt, 2, &built), EFI_SUCCESS);
  uint32_t nsid = 0;
  EXPECT_EQ(pt->GetNamespace(pt, built, &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 2u);
  EXPECT_EQ(rig().env.BootServices()->FreePool(built), EFI_SUCCESS);

  // A well-formed node with another UUID, at an odd address.
  alignas(8) uint8_t storage[1 + sizeof(spinetest::OneNodePath)];
  spinetest::OneNodePath other = spinetest::NamespaceNodePath(1);
  // Bytes 8 to 15 hold the EUI64. With 0xAB in all of them the node no longer matches namespace 1,
  // yet the NSID at offset 4 must still be enough.
  memset(reinterpret_cast<uint8_t *>(&other.node) + 8, 0xAB, 8);
  // The storage is aligned to 8, so storage + 1 is odd on every run, and a reader may not assume
  // an aligned node.
  memcpy(storage + 1, &other, sizeof(other));
  nsid = 0;
  EXPECT_EQ(pt->GetNamespace(pt, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(storage + 1), &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 1u);

  // Not a namespace node of 16 bytes; an NSID without a record.
  struct Bad {
    const char *name;
    spinetest::OneNodePath path;
    EFI_STATUS expected;
  };
  // The rows give type, subtype, length and NSID. Those with a wrong shape carry NSID 1, which has
  // a record, so only the shape can refuse them. The last two have the right shape and fail on the
  // NSID alone, hence the other status.
  const Bad bad[] = {
      {"Length20", spinetest::MakeNodePath(3, 23, 20, 1), EFI_UNSUPPORTED},
      {"Length15", spinetest::MakeNodePath(3, 23, 15, 1), EFI_UNSUPPORTED},
      {"OtherSubType", spinetest::MakeNodePath(3, 24, 16, 1), EFI_UNSUPPORTED},
      {"OtherType", spinetest::MakeNodePath(1, 23, 16, 1), EFI_UNSUPPORTED},
      {"EndNodeFirst", spinetest::MakeNodePath(0x7F, 0xFF, 4, 1), EFI_UNSUPPORTED},
      {"NoRecord", spinetest::MakeNodePath(3, 23, 16, 9), EFI_NOT_FOUND},
      {"AllNamespacesIsNoWildcard", spinetest::MakeNodePath(3, 23, 16, 0xFFFFFFFF), EFI_NOT_FOUND},
  };
  for (const Bad &b : bad) {
    spinetest::OneNodePath path = b.path;
    // 77 is no NSID in use, so finding it afterwards shows that a refused call writes no output.
    nsid = 77;
    EXPECT_EQ(pt->GetNamespace(pt, path.path(), &nsid), b.expected) << b.name;
    EXPECT_EQ(nsid, 77u) << b.name;
  }
  spinetest::OneNodePath good = spinetest::NamespaceNodePath(1);
  EXPECT_EQ(pt->GetNamespace(pt, good.path(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt->GetNamespace(pt, nullptr, &nsid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt->GetNamespace(nullptr, good.path(), &nsid), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(model()->trace().entries().empty());
}

TEST_P(Enumeration, AControllerWithoutNamespacesHasNone) {
  Boot(NoNamespaces());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = pass_thru();
  uint32_t nsid = 0xFFFFFFFF;
  // With nothing to list, the first step is already the end of the walk: EFI_NOT_FOUND, with the
  // start value kept.
  EXPECT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_NOT_FOUND);
  EXPECT_EQ(nsid, 0xFFFFFFFFu);
  nsid = 1;
  EXPECT_EQ(pt->GetNextNamespace(pt, &nsid), EFI_INVALID_PARAMETER);
  EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  EXPECT_EQ(pt->BuildDevicePath(pt, 1, &node), EFI_NOT_FOUND);
  EXPECT_EQ(node, nullptr);
  // The node itself is well formed, so the refusal comes from the missing record and is not
  // EFI_UNSUPPORTED.
  spinetest::OneNodePath path = spinetest::NamespaceNodePath(1);
  EXPECT_EQ(pt->GetNamespace(pt, path.path(), &nsid), EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Enumeration, spinetest::BothDrivers(), spinetest::DriverKindName);

}  // namespace
}  // namespace passthrutest
