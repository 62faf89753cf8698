// The device path helpers: the validator's table of accepted and refused
// nodes, the size of a path, appending a node, and the bounded length of a
// 16-bit string.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/environment.h"
#include "namespace/namespace.h"
#include "nvmebus/globals.h"
#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One node: Type, SubType, a little-endian Length and Length - 4 body bytes
// (or the given body, whose size then need not match Length).
Bytes Node(uint8_t type, uint8_t subtype, uint16_t length) {
  Bytes node = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  // The resize counts the four header bytes, so length 16 adds 12 bytes of 0x5A. Lengths of 4 or
  // less skip it, because resizing to 0 or 3 would cut into the header that carries the bad
  // length.
  if (length > 4) node.resize(length, 0x5A);
  return node;
}
// Length is written as given, whatever the body holds: Node(1, 1, 3, {0}) is five bytes long but
// claims three. The malformed nodes in the tables depend on this.
Bytes Node(uint8_t type, uint8_t subtype, uint16_t length, Bytes body) {
  Bytes node = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// Type 0x7F, subtype 0xFF and length 4: the node that ends a whole path.
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};

// Joins the nodes byte for byte and adds no end node, so callers pass kEnd themselves when the
// path must be terminated.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &n : nodes) path.insert(path.end(), n.begin(), n.end());
  return path;
}

// The result points into the vector's own storage, so it is usable only while that vector lives
// and keeps its size.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

const Bytes kPciRoot = Node(2, 1, 12, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
const Bytes kPci = Node(1, 1, 6, {0x00, 0x03});
// A file path node "A" with its 16-bit terminator, and one whose last
// character is not a terminator.
const Bytes kFileTerminated = Node(4, 4, 8, {'A', 0, 0, 0});
// The last 16-bit character is 0x0042, while the length of 8 still matches the bytes, so only the
// missing terminator can get this node refused.
const Bytes kFileUnterminated = Node(4, 4, 8, {'A', 0, 'B', 0});

struct ValidityCase {
  const char *name;
  Bytes path;
  bool valid;
};

class DevicePathValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(DevicePathValidity, MatchesTable) {
  const ValidityCase &c = GetParam();
  EXPECT_EQ(NvmeIsDevicePathValid(AsPath(c.path)), c.valid ? TRUE : FALSE);
  // The size follows validity: 0 for a refused path, the whole byte count
  // (every case ends at its end node) for an accepted one.
  EXPECT_EQ(NvmeGetDevicePathSize(AsPath(c.path)), c.valid ? c.path.size() : 0u);
}

// For types 1 to 5 the rows pair an accepted subtype with the next one up, which is refused, such
// as 32 and 33 for messaging nodes, so a bound that moves by one fails a row. EndNodeLength8 has
// no kEnd after it because the node under test is itself the end node.
INSTANTIATE_TEST_SUITE_P(
    Table, DevicePathValidity,
    ::testing::Values(
        ValidityCase{"OnlyEndNode", kEnd, true},
        ValidityCase{"RootBridgePciFunction", Path({kPciRoot, kPci, kEnd}), true},
        ValidityCase{"NamespaceNode", Path({kPciRoot, kPci, Node(3, 0x17, 16), kEnd}), true},
        ValidityCase{"NodeLength3", Path({Node(1, 1, 3, {0}), kEnd}), false},
        ValidityCase{"NodeLength0", Path({Node(1, 1, 0, {}), kEnd}), false},
        ValidityCase{"MessagingSubType32", Path({Node(3, 32, 8), kEnd}), true},
        ValidityCase{"MessagingSubType33", Path({Node(3, 33, 8), kEnd}), false},
        ValidityCase{"SubType0", Path({Node(3, 0, 8), kEnd}), false},
        ValidityCase{"HardwareSubType6", Path({Node(1, 6, 8), kEnd}), true},
        ValidityCase{"HardwareSubType7", Path({Node(1, 7, 8), kEnd}), false},
        ValidityCase{"AcpiSubType4", Path({Node(2, 4, 8), kEnd}), true},
        ValidityCase{"AcpiSubType5", Path({Node(2, 5, 8), kEnd}), false},
        ValidityCase{"MediaSubType9", Path({Node(4, 9, 8), kEnd}), true},
        ValidityCase{"MediaSubType10", Path({Node(4, 10, 8), kEnd}), false},
        ValidityCase{"BbsSubType1", Path({Node(5, 1, 8), kEnd}), true},
        ValidityCase{"BbsSubType2", Path({Node(5, 2, 8), kEnd}), false},
        ValidityCase{"Type0", Path({Node(0, 1, 8), kEnd}), false},
        ValidityCase{"Type6", Path({Node(6, 1, 8), kEnd}), false},
        ValidityCase{"FilePathTerminated", Path({kFileTerminated, kEnd}), true},
        ValidityCase{"FilePathNotEndingInZeroCharacter", Path({kFileUnterminated, kEnd}), false},
        ValidityCase{"EndOfInstanceBetweenInstances", Path({kPci, Node(0x7F, 0x01, 4), kPci, kEnd}), true},
        ValidityCase{"EndOfInstanceLength5", Path({kPci, Node(0x7F, 0x01, 5, {0}), kEnd}), false},
        ValidityCase{"OtherEndSubType", Path({kPci, Node(0x7F, 0x02, 4), kEnd}), false},
        ValidityCase{"EndNodeLength8", Node(0x7F, 0xFF, 8), false}),
    nvmetest::CaseName());

TEST(DevicePathSize, NullPathIsInvalidWithSizeZero) {
  EXPECT_EQ(NvmeIsDevicePathValid(nullptr), FALSE);
  EXPECT_EQ(NvmeGetDevicePathSize(nullptr), 0u);
}

// A firmware environment whose boot services the helpers allocate from.
class DevicePathAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    // gBS is a global shared by the whole test program, so its old value is kept and put back
    // after each test.
    saved_bs_ = gBS;
    gBS = env_.BootServices();
  }
  // TearDown runs before env_ is destroyed, so gBS never points into a dead environment.
  void TearDown() override { gBS = saved_bs_; }

  host::FirmwareEnvironment env_;
  EFI_BOOT_SERVICES *saved_bs_ = nullptr;
};

TEST_F(DevicePathAppend, PutsTheNodeBeforeANewEndNode) {
  const Bytes parent = Path({kPciRoot, kPci, kEnd});
  const Bytes node = Node(3, 0x17, 16, {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  const uint64_t live_before = env_.memory().counters().live_allocations;

  EFI_DEVICE_PATH_PROTOCOL *joined = NvmeAppendDevicePathNode(AsPath(parent), AsPath(node));
  ASSERT_NE(joined, nullptr);
  // The parent is 12 + 6 + 4 = 22 bytes and the node 16. The result is 38 bytes, not 42, because
  // the parent's end node is dropped and one new end node closes the path.
  const Bytes expected = Path({kPciRoot, kPci, node, kEnd});
  // A fatal check, since the comparison below reads expected.size() bytes from the returned block.
  ASSERT_EQ(NvmeGetDevicePathSize(joined), expected.size());
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(joined), reinterpret_cast<uint8_t *>(joined) + expected.size()),
            expected);
  const host::Allocation *block = env_.memory().FindAllocation(joined);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EfiBootServicesData);
  // The block must be exactly the 38 bytes of the path, with no slack.
  EXPECT_EQ(block->bytes, expected.size());

  // The caller owns the returned path and releases it with FreePool; the live count must then be
  // back at its starting value.
  EXPECT_EQ(gBS->FreePool(joined), EFI_SUCCESS);
  EXPECT_EQ(env_.memory().counters().live_allocations, live_before);
}

// With a parent of just four bytes nothing precedes the new node, so the result is 6 + 4 = 10
// bytes.
TEST_F(DevicePathAppend, AppendsToAnEndOnlyPath) {
  const Bytes node = Node(1, 1, 6, {0x02, 0x1F});
  EFI_DEVICE_PATH_PROTOCOL *joined = NvmeAppendDevicePathNode(AsPath(kEnd), AsPath(node));
  ASSERT_NE(joined, nullptr);
  const Bytes expected = Path({node, kEnd});
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(joined), reinterpret_cast<uint8_t *>(joined) + expected.size()),
            expected);
  EXPECT_EQ(gBS->FreePool(joined), EFI_SUCCESS);
}

TEST_F(DevicePathAppend, RefusesBadPathsAndNodesWithoutAllocating) {
  const Bytes good_parent = Path({kPciRoot, kPci, kEnd});
  const Bytes good_node = Node(3, 0x17, 16);
  struct Case {
    const char *name;
    Bytes parent;
    Bytes node;
  };
  // Each row breaks one argument and keeps the other good. The 0x7F/0x01 node is accepted between
  // instances inside a path, yet may not be appended. The node of length 3 is backed by eight real
  // bytes, so only its Length field is wrong.
  const std::vector<Case> cases = {
      {"invalid parent", Path({Node(3, 33, 8), kEnd}), good_node},
      {"node length 3", good_parent, Node(3, 0x17, 3, {0, 0, 0, 0})},
      {"node type 6", good_parent, Node(6, 1, 8)},
      {"node type end", good_parent, Node(0x7F, 0x01, 4)},
      {"node subtype 0", good_parent, Node(3, 0, 8)},
      {"node subtype beyond its type", good_parent, Node(1, 7, 8)},
  };
  // This reads allocations rather than live_allocations, because a block allocated and freed again
  // would leave the live count unchanged.
  const uint64_t allocations_before = env_.memory().counters().allocations;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NvmeAppendDevicePathNode(AsPath(c.parent), AsPath(c.node)), nullptr);
  }
  EXPECT_EQ(env_.memory().counters().allocations, allocations_before);
}

TEST_F(DevicePathAppend, FailedAllocationGivesNull) {
  const Bytes parent = Path({kPciRoot, kPci, kEnd});
  const Bytes node = Node(3, 0x17, 16);
  env_.memory().FailNthAllocation(1);
  const uint64_t live_before = env_.memory().counters().live_allocations;
  EXPECT_EQ(NvmeAppendDevicePathNode(AsPath(parent), AsPath(node)), nullptr);
  // Shows that the null came from the failed allocation; a refusal of the arguments would return
  // null too, but without reaching the allocator.
  EXPECT_EQ(env_.memory().counters().injected_failures, 1u);
  EXPECT_EQ(env_.memory().counters().live_allocations, live_before);
}

// Each string is exactly as long as it says and, where marked, has no
// terminator at all: the bound must stop the read inside the buffer (the
// sanitizer catches a read past it).
TEST(BoundedStrLen, CountsUpTo255AndReports256BeyondThat) {
  struct Case {
    size_t characters;
    bool terminated;
    UINTN expected;
  };
  // A result of 256 means no terminator among the first 256 characters, so 256 and 300 give the
  // same answer. In the unterminated row the buffer ends at index 255, and reading index 256 would
  // already be out of bounds.
  const Case cases[] = {
      {0, true, 0}, {1, true, 1}, {254, true, 254}, {255, true, 255},
      {256, true, 256}, {300, true, 256}, {256, false, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.characters << (c.terminated ? " terminated" : " unterminated"));
    const size_t length = c.characters + (c.terminated ? 1 : 0);
    auto text = std::make_unique<CHAR16[]>(length);
    // The array starts zeroed, so each character needs a nonzero value or the count would stop
    // early.
    for (size_t i = 0; i < c.characters; ++i) text[i] = static_cast<CHAR16>('a' + i % 26);
    if (c.terminated) text[c.characters] = 0;
    EXPECT_EQ(NvmeBoundedStrLen(text.get()), c.expected);
  }
  // Null counts as an empty string.
  EXPECT_EQ(NvmeBoundedStrLen(nullptr), 0u);
}

}  // namespace
