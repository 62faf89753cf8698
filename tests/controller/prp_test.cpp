// The PRP builder on a fake controller record: PRP1 alone, PRP1 and PRP2,
// one list page (the controller's own, mapped for the command, or a
// caller's), the commands that must not use a list by controller version,
// and every refusal.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "controller/controller.h"
#include "nvme/opcodes.h"
#include "nvme/registers.h"

namespace {

// Each test calls NvmeBuildPrp, mostly through Build, and checks the two PRP fields, the described
// length, the list page and the fake Map and Unmap counters. Fields and list entries start at a
// sentinel, so a value the builder left alone can be told from one it wrote. The fake callbacks
// are plain functions and reach the fixture's state through gFake, which SetUp sets and TearDown
// clears. Loops over cases call SetUp again for each case, so whatever a case changes must be
// reset there or set again by the case.
constexpr uint64_t kUntouched = 0xDEADBEEFCAFEF00DULL;
// Page aligned and outside the data ranges used by the cases, so PRP2 holding this value can only
// mean the mapped list page, not a data page.
constexpr uint64_t kListBus = 0x77770000;

// A PCI I/O whose Map hands out kListBus for the list page and records calls.
struct FakePciIo {
  EFI_PCI_IO_PROTOCOL protocol{};
  int map_calls = 0;
  int unmap_calls = 0;
  EFI_STATUS map_status = EFI_SUCCESS;
  UINTN map_bytes = 0;  // 0: the whole request
  void *mapped_host = nullptr;
  UINTN requested_bytes = 0;
  // Starts at the enum's upper bound, which is no real operation, so the check on it passes only
  // if Map stored one.
  EFI_PCI_IO_PROTOCOL_OPERATION operation = EfiPciIoOperationMaximum;
};
FakePciIo *gFake = nullptr;
// Only the address matters: it stands in for the opaque mapping handle that must come back to
// Unmap.
int gMappingToken = 0;

// The request is recorded before the result is chosen, so a failing Map still counts as a call. On
// failure neither the device address nor the mapping is written.
EFI_STATUS EFIAPI FakeMap(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION op, VOID *host, UINTN *bytes,
                          EFI_PHYSICAL_ADDRESS *device, VOID **mapping) {
  ++gFake->map_calls;
  gFake->operation = op;
  gFake->mapped_host = host;
  // The byte count is both input and output, so the requested size must be saved before the
  // short-mapping case below overwrites it.
  gFake->requested_bytes = *bytes;
  if (gFake->map_status != EFI_SUCCESS) return gFake->map_status;
  // Map may succeed and still cover less than was asked; a nonzero map_bytes plays that case.
  if (gFake->map_bytes != 0) *bytes = gFake->map_bytes;
  *device = kListBus;
  *mapping = &gMappingToken;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeUnmap(EFI_PCI_IO_PROTOCOL *, VOID *mapping) {
  EXPECT_EQ(mapping, &gMappingToken);
  ++gFake->unmap_calls;
  return EFI_SUCCESS;
}

// A controller record with just what the builder reads.
class PrpBuilder : public ::testing::Test {
 public:
  // Runs before each test and again for each table case. It does not reset AdminQueue or Opcode,
  // so a loop that varies them must set both every time.
  void SetUp() override {
    fake_ = FakePciIo{};
    list_host_ = nullptr;
    list_mapping_ = nullptr;
    described_ = kUntouched;
    fake_.protocol.Map = FakeMap;
    fake_.protocol.Unmap = FakeUnmap;
    gFake = &fake_;
    set_.PrpListPage = list_page_.data();
    record_.PciIo = &fake_.protocol;
    // Must agree with list_page_: 512 entries of 8 bytes fill exactly one 4096-byte page.
    record_.PageSize = 4096;
    record_.Version = NVME_VERSION_1_4_0;
    record_.DmaBufferSet = &set_;
    list_page_.fill(kUntouched);
    request_.Prp1 = kUntouched;
    request_.Prp2 = kUntouched;
  }
  void TearDown() override { gFake = nullptr; }

  // With a null descriptor the list page comes from the record's buffer set. The list's host
  // address and mapping come back in the fixture's fields.
  EFI_STATUS Build(uint64_t length, uint64_t address, void *descriptor = nullptr) {
    return NvmeBuildPrp(&record_, &request_, length, address, descriptor, &list_host_, &list_mapping_, &described_);
  }

  FakePciIo fake_;
  alignas(4096) std::array<uint64_t, 512> list_page_{};
  NVME_DMA_BUFFER_SET set_{};
  NVME_CONTROLLER_INFO record_{};
  NVME_COMMAND_REQUEST request_{};
  void *list_host_ = nullptr;
  void *list_mapping_ = nullptr;
  uint64_t described_ = kUntouched;
};

struct LengthCase {
  const char *name;
  uint64_t address;
  uint64_t length;
  uint64_t prp2;       // kUntouched when PRP2 must stay as it was
  // Bytes the PRPs cover, which is less than length when the list page runs out.
  uint64_t described;
  std::vector<uint64_t> first_entries;  // list entries expected from entry 0 (empty: no list)
  size_t entry_count;                   // entries written
};

// PRP1 covers only the rest of its page. For 4096 bytes at 0x1800 that is 2048 bytes, and the
// other 2048 make PRP2 0x2000. In the 4 MiB case PRP1 covers 4096 bytes and 512 entries cover 2
// MiB, so 2101248 bytes are described and the call still succeeds; a caller has to compare the
// described length with its own.
TEST_F(PrpBuilder, LengthsTakePrp1ThenPrp2ThenOneListPage) {
  const LengthCase cases[] = {
      {"empty", 0x1000, 0, kUntouched, 0, {}, 0},
      {"one page aligned", 0x1000, 4096, kUntouched, 4096, {}, 0},
      {"short inside a page", 0x1004, 100, kUntouched, 100, {}, 0},
      {"one page across a boundary", 0x1800, 4096, 0x2000, 4096, {}, 0},
      {"two pages", 0x1000, 8192, 0x2000, 8192, {}, 0},
      {"three pages", 0x1000, 12288, kListBus, 12288, {0x2000, 0x3000}, 2},
      {"list with a partial last page", 0x1800, 8192 + 100, kListBus, 8192 + 100, {0x2000, 0x3000}, 2},
      {"4 MiB: the list page runs out", 0x1000, 4u << 20, kListBus, 4096 + (2u << 20), {0x2000, 0x3000}, 512},
  };
  for (const LengthCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(Build(c.length, c.address), EFI_SUCCESS);
    EXPECT_EQ(request_.Prp1, c.address);
    EXPECT_EQ(request_.Prp2, c.prp2);
    EXPECT_EQ(described_, c.described);
    for (size_t i = 0; i < c.first_entries.size(); ++i) EXPECT_EQ(list_page_[i], c.first_entries[i]) << i;
    for (size_t i = 0; i < list_page_.size(); ++i) {
      if (i < c.entry_count) {
        // Entries are page aligned even when the address is not: for 0x1800, entry 0 is 0x1800 -
        // 0x800 + 0x1000 = 0x2000.
        EXPECT_EQ(list_page_[i], c.address - (c.address & 0xFFF) + 0x1000 * (i + 1)) << i;
      } else {
        EXPECT_EQ(list_page_[i], kUntouched) << "entry " << i << " written";
      }
    }
    const bool list = c.entry_count != 0;
    EXPECT_EQ(fake_.map_calls, list ? 1 : 0);
    EXPECT_EQ(list_host_, list ? list_page_.data() : nullptr);
    EXPECT_EQ(list_mapping_, list ? static_cast<void *>(&gMappingToken) : nullptr);
    if (list) {
      // The CPU fills the page and the controller reads it while it is mapped, which calls for a
      // common buffer.
      EXPECT_EQ(fake_.operation, EfiPciIoOperationBusMasterCommonBuffer);
      EXPECT_EQ(fake_.mapped_host, list_page_.data());
      // The whole page is requested even when only two entries are used.
      EXPECT_EQ(fake_.requested_bytes, 4096u);
    }
  }
}

struct NoListCase {
  bool admin;
  uint8_t opcode;
  uint32_t version;
  bool refused;
};

// 12288 bytes at 0x1800 touch four pages (2048 + 4096 + 4096 + 2048), so every case needs a list.
// Opcodes are paired with the queue because the same number can mean different commands on the
// admin and I/O queues.
TEST_F(PrpBuilder, CommandsThatMustNotUseAListAreRefusedByQueueAndVersion) {
  const NoListCase cases[] = {
      {true, NVME_ADMIN_IDENTIFY, NVME_VERSION_1_4_0, true},
      {true, NVME_ADMIN_SET_FEATURES, NVME_VERSION_1_4_0, true},
      {true, NVME_ADMIN_NAMESPACE_ATTACHMENT, NVME_VERSION_1_3_0, true},
      {true, NVME_ADMIN_NAMESPACE_MANAGEMENT, NVME_VERSION_1_2_0, true},
      {true, NVME_ADMIN_SET_FEATURES, NVME_VERSION_1_0_0, true},
      {true, NVME_ADMIN_GET_LOG_PAGE, NVME_VERSION_1_1_0, true},
      {true, NVME_ADMIN_GET_LOG_PAGE, NVME_VERSION_1_2_0, false},
      {true, NVME_ADMIN_GET_FEATURES, NVME_VERSION_1_0_0, true},
      {true, NVME_ADMIN_SECURITY_SEND, NVME_VERSION_1_1_0, true},
      {true, NVME_ADMIN_SECURITY_RECEIVE, NVME_VERSION_1_1_0, true},
      {true, NVME_ADMIN_SECURITY_RECEIVE, NVME_VERSION_1_2_1, false},
      {true, NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD, NVME_VERSION_1_0_0, false},
      // Opcode 09h is Dataset Management on the I/O queue.
      {false, NVME_IO_DATASET_MANAGEMENT, NVME_VERSION_1_0_0, true},
      {false, NVME_IO_DATASET_MANAGEMENT, NVME_VERSION_1_2_1, false},
      {false, NVME_IO_RESERVATION_ACQUIRE, NVME_VERSION_1_1_0, true},
      {false, NVME_IO_RESERVATION_REGISTER, NVME_VERSION_1_1_0, true},
      {false, NVME_IO_RESERVATION_RELEASE, NVME_VERSION_1_1_0, true},
      {false, NVME_IO_RESERVATION_RELEASE, NVME_VERSION_1_2_0, false},
      {false, NVME_IO_READ, NVME_VERSION_1_0_0, false},
      // Identify's opcode on the I/O queue is an ordinary I/O opcode.
      {false, NVME_ADMIN_IDENTIFY, NVME_VERSION_1_0_0, false},
  };
  for (const NoListCase &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.admin ? "admin " : "io ") << int(c.opcode) << " version " << std::hex
                                    << c.version);
    SetUp();
    // Must follow SetUp, which puts the version back to 1.4.0.
    record_.Version = c.version;
    request_.AdminQueue = c.admin ? 1 : 0;
    request_.Opcode = c.opcode;
    const EFI_STATUS status = Build(12288, 0x1800);
    EXPECT_EQ(request_.Prp1, 0x1800u);
    if (c.refused) {
      EXPECT_EQ(status, EFI_BAD_BUFFER_SIZE);
      // The 2048 bytes left in the first page plus one full page: what two PRPs could carry,
      // reported although PRP2 is not written.
      EXPECT_EQ(described_, 4096u + 2048u);
      EXPECT_EQ(request_.Prp2, kUntouched);
      EXPECT_EQ(fake_.map_calls, 0);
      EXPECT_EQ(list_host_, nullptr);
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(described_, 12288u);
      EXPECT_EQ(request_.Prp2, kListBus);
    }
    // Lengths without a list never consult the tables.
    SetUp();
    record_.Version = c.version;
    request_.AdminQueue = c.admin ? 1 : 0;
    request_.Opcode = c.opcode;
    // 8192 aligned bytes fit in PRP1 and PRP2, so even the commands refused above succeed.
    EXPECT_EQ(Build(8192, 0x1000), EFI_SUCCESS);
  }
}

// The descriptor brings both a host address to write entries through and a device address for
// PRP2. Four pages need three entries, since PRP1 takes the first page.
TEST_F(PrpBuilder, ADescriptorListPageIsUsedAsItIsWithoutMapping) {
  alignas(4096) std::array<uint64_t, 512> own{};
  NVME_NAMESPACE_INFO descriptor{};
  descriptor.PrpListHostAddress = own.data();
  descriptor.PrpListDeviceAddress = 0x5550000;
  ASSERT_EQ(Build(4 * 4096, 0x10000, &descriptor), EFI_SUCCESS);
  EXPECT_EQ(request_.Prp2, 0x5550000u);
  EXPECT_EQ(own[0], 0x11000u);
  EXPECT_EQ(own[1], 0x12000u);
  EXPECT_EQ(own[2], 0x13000u);
  EXPECT_EQ(own[3], 0u);
  EXPECT_EQ(list_host_, own.data());
  // A null mapping with a non-null host address marks a list that was not mapped for this command,
  // so there is nothing to unmap.
  EXPECT_EQ(list_mapping_, nullptr);
  EXPECT_EQ(fake_.map_calls, 0);
  EXPECT_EQ(list_page_[0], kUntouched);
}

TEST_F(PrpBuilder, RefusalsWriteNothingThroughAMissingOrShortListPage) {
  struct Case {
    const char *name;
    // Runs after SetUp and breaks one thing in the fixture; a lambda without captures converts to
    // this plain function pointer.
    void (*prepare)(PrpBuilder &);
    EFI_STATUS status;
    // A partial mapping did succeed, so the builder itself has to release it: the caller gets a
    // null mapping and could not.
    int unmaps;
  };
  const Case cases[] = {
      {"no PRP list page in the buffer set", [](PrpBuilder &t) { t.set_.PrpListPage = nullptr; },
       EFI_OUT_OF_RESOURCES, 0},
      {"no buffer set", [](PrpBuilder &t) { t.record_.DmaBufferSet = nullptr; }, EFI_OUT_OF_RESOURCES, 0},
      {"Map fails", [](PrpBuilder &t) { t.fake_.map_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR, 0},
      {"Map maps part of the page", [](PrpBuilder &t) { t.fake_.map_bytes = 2048; }, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare(*this);
    EXPECT_EQ(Build(5 * 4096, 0x1000), c.status);
    EXPECT_EQ(request_.Prp1, 0x1000u);
    EXPECT_EQ(request_.Prp2, kUntouched);
    // The two pages that PRP1 and PRP2 could address are reported even though the build is
    // refused.
    EXPECT_EQ(described_, 8192u);
    EXPECT_EQ(fake_.unmap_calls, c.unmaps);
    EXPECT_EQ(list_mapping_, nullptr);
    for (uint64_t e : list_page_) ASSERT_EQ(e, kUntouched);
  }

  SCOPED_TRACE("descriptor without a list page");
  SetUp();
  NVME_NAMESPACE_INFO descriptor{};
  // SetUp has restored the buffer set's page, so this refusal shows that a descriptor without a
  // page does not fall back to it.
  EXPECT_EQ(Build(5 * 4096, 0x1000, &descriptor), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(request_.Prp2, kUntouched);
}

// The list outputs are required only when a list is needed, so the same null pointers are refused
// for five pages and accepted for two.
TEST_F(PrpBuilder, CallerWithoutListFieldsIsRefusedBeforeMapping) {
  EXPECT_EQ(NvmeBuildPrp(&record_, &request_, 5 * 4096, 0x1000, nullptr, nullptr, nullptr, &described_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fake_.map_calls, 0);
  EXPECT_EQ(request_.Prp2, kUntouched);
  // Within two pages the fields are not needed.
  EXPECT_EQ(NvmeBuildPrp(&record_, &request_, 4096, 0x1004, nullptr, nullptr, nullptr, &described_), EFI_SUCCESS);
  // 0x1004 + 4096 ends at 0x2004, so the last 4 bytes lie in the second page.
  EXPECT_EQ(request_.Prp2, 0x2000u);
}

// The low two address bits must be zero. A misaligned address is refused before PRP1 is written,
// yet the described length is set to 0, not left at its sentinel.
TEST_F(PrpBuilder, Prp1MustBeDwordAligned) {
  for (uint64_t address : {0x1001ULL, 0x1002ULL, 0x1003ULL, 0x1FFFULL}) {
    SetUp();
    EXPECT_EQ(Build(512, address), EFI_INVALID_PARAMETER) << address;
    EXPECT_EQ(request_.Prp1, kUntouched);
    EXPECT_EQ(described_, 0u);
  }
  SetUp();
  // 0x1FFC is aligned with just 4 bytes left in its page; the other 508 go through PRP2.
  EXPECT_EQ(Build(512, 0x1FFC), EFI_SUCCESS);
  EXPECT_EQ(request_.Prp2, 0x2000u);
}

}  // namespace
