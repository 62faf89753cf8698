// DMA through the I/O virtual address space: what a device may reach, what
// is refused and recorded, bouncing and coherence, and Map fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pci_fixture.h"
#include "tests/support/case_name.h"

namespace {

using pcitest::FunctionOnBus;
using sim::DmaFaultKind;

// What one Map call gave back, kept together because the bus address is for the device and the
// token is for Unmap.
struct Mapped {
  void *host = nullptr;
  // The length asked for on the way into Map and the length covered on the way out, which may be
  // shorter.
  UINTN bytes = 0;
  EFI_PHYSICAL_ADDRESS bus = 0;
  void *token = nullptr;
};

// A page-aligned buffer from AllocateBuffer, released at the end of the test.
struct Pages {
  // The default initializer of host runs before this body, so the address that AllocateBuffer
  // stores is not overwritten by null.
  Pages(EFI_PCI_IO_PROTOCOL *io, size_t n) : io(io), n(n) {
    EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, n, &host, 0), EFI_SUCCESS);
  }
  // Needs io to be alive still. The tests declare the FunctionOnBus before the Pages, and locals
  // are destroyed in reverse order, so the buffer goes first.
  ~Pages() { EXPECT_EQ(io->FreeBuffer(io, n, host), EFI_SUCCESS); }
  uint8_t *bytes() const { return static_cast<uint8_t *>(host); }
  EFI_PCI_IO_PROTOCOL *io;
  size_t n;
  void *host = nullptr;
};

// Maps and expects success. A function that returns a value cannot use ASSERT, so after a failed
// Map the test goes on with whatever is in m, initially a zero bus address and a null token. The
// caller has to unmap the token.
Mapped MapOrFail(EFI_PCI_IO_PROTOCOL *io, EFI_PCI_IO_PROTOCOL_OPERATION op, void *host, UINTN bytes) {
  Mapped m;
  m.host = host;
  m.bytes = bytes;
  EXPECT_EQ(io->Map(io, op, host, &m.bytes, &m.bus, &m.token), EFI_SUCCESS);
  return m;
}

// ---- Which device accesses a mapping allows ----------------------------------

struct AccessCase {
  const char *name;
  EFI_PCI_IO_PROTOCOL_OPERATION op;
  size_t map_offset;     // buffer start within its page
  size_t map_bytes;
  // Signed, so that a row can aim in front of the mapping, as -4 does.
  int64_t access_offset; // relative to the mapping's bus address
  size_t access_bytes;
  bool device_write;
  // Ends the mapping before the access, which then uses a stale bus address.
  bool unmap_first;
  bool allowed;
  DmaFaultKind kind;     // when refused
};

class DmaAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(DmaAccess, AllowsOnlyLiveMappingsInTheirDirection) {
  const AccessCase &c = GetParam();
  FunctionOnBus f;
  f.EnableAll();
  Pages buf(f.io, 2);
  // 7 is odd, so any 256 bytes in a row are all different, and a read from an offset wrong by
  // fewer than 256 bytes is noticed.
  for (size_t i = 0; i < 8192; ++i) buf.bytes()[i] = static_cast<uint8_t>(i * 7);
  Mapped m = MapOrFail(f.io, c.op, buf.bytes() + c.map_offset, c.map_bytes);
  // m.bus keeps its value after Unmap; that stale address is what the access below uses.
  if (c.unmap_first) { ASSERT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS); }

  // A negative offset wraps in the unsigned sum and lands below the mapping: bus - 4 for an offset
  // of -4.
  const uint64_t at = m.bus + c.access_offset;
  // 0x3C serves both directions: it is the data a device write sends, and the mark that shows
  // whether a refused read changed its destination.
  std::vector<uint8_t> data(c.access_bytes, 0x3C);
  // Taken before the access, as the reference for what a read must return and for what a refused
  // write must leave alone.
  const std::vector<uint8_t> before(buf.bytes(), buf.bytes() + 8192);
  const bool ok = c.device_write ? f.device->dma()->Write(at, data.data(), data.size())
                                 : f.device->dma()->Read(at, data.data(), data.size());
  EXPECT_EQ(ok, c.allowed);
  if (c.allowed) {
    EXPECT_TRUE(f.faults().empty());
    if (!c.device_write) {
      // The device read the buffer's bytes at that offset.
      EXPECT_EQ(0, std::memcmp(data.data(), before.data() + c.map_offset + c.access_offset, data.size()));
    }
  } else {
    // One refused access gives exactly one record, whatever its size.
    ASSERT_EQ(f.faults().size(), 1u);
    EXPECT_EQ(f.faults()[0].kind, c.kind) << f.faults()[0].description;
    EXPECT_EQ(f.faults()[0].bus_address, at);
    EXPECT_EQ(f.faults()[0].size, c.access_bytes);
    EXPECT_EQ(f.faults()[0].device_write, c.device_write);
    EXPECT_FALSE(f.faults()[0].description.empty());
    // A refused access moves nothing: reads leave the destination alone,
    // writes leave host memory alone.
    if (c.device_write)
      EXPECT_EQ(0, std::memcmp(before.data(), buf.bytes(), 8192));
    else
      EXPECT_EQ(std::vector<uint8_t>(c.access_bytes, 0x3C), data);
  }
  // A second Unmap of the same token would be refused and add a fault, so rows that unmapped early
  // skip this.
  if (!c.unmap_first) {
    EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
    if (c.allowed && c.device_write) {
      // After Unmap the host sees what the device wrote, and only that.
      EXPECT_EQ(0, std::memcmp(buf.bytes() + c.map_offset + c.access_offset, data.data(), data.size()));
      // Compares the bytes in front of the written range. For the one-byte write at 8191 that is
      // 8191 bytes; for a write at the very start it is none.
      EXPECT_EQ(0, std::memcmp(buf.bytes(), before.data(), c.map_offset + c.access_offset));
    }
  }
}

constexpr auto kRead = EfiPciIoOperationBusMasterRead;
constexpr auto kWrite = EfiPciIoOperationBusMasterWrite;
constexpr auto kCommon = EfiPciIoOperationBusMasterCommonBuffer;
constexpr auto kWrite64 = EfiPciIoOperationBusMasterWrite64;

// The limits are tried from both sides. A write of 1 byte at 8191 ends exactly at 8192 and passes;
// a read of 8 at 4090 would end at 4098 of 4096 and is past the length. An offset of 512 into a
// 512-byte mapping is the first byte after it and also counts as past the length, though its page
// is mapped. An access that starts 4 bytes in front counts as unmapped instead.
INSTANTIATE_TEST_SUITE_P(
    Table, DmaAccess,
    ::testing::Values(
        AccessCase{"ReadOfBusMasterRead", kRead, 0, 4096, 0, 4096, false, false, true, {}},
        AccessCase{"WriteOfBusMasterWrite", kWrite, 0, 4096, 0, 4096, true, false, true, {}},
        AccessCase{"WriteOfBusMasterWrite64", kWrite64, 0, 512, 0, 512, true, false, true, {}},
        AccessCase{"ReadOfCommonBuffer", kCommon, 0, 8192, 4000, 200, false, false, true, {}},
        AccessCase{"WriteOfCommonBuffer", kCommon, 0, 8192, 8191, 1, true, false, true, {}},
        AccessCase{"UnalignedBufferInteriorRead", kRead, 0x123, 1000, 10, 990, false, false, true, {}},
        AccessCase{"WriteToBusMasterRead", kRead, 0, 4096, 0, 8, true, false, false, DmaFaultKind::kWrongDirection},
        AccessCase{"ReadFromBusMasterWrite", kWrite, 0, 4096, 64, 16, false, false, false,
                   DmaFaultKind::kWrongDirection},
        AccessCase{"PastTheLength", kCommon, 0, 4096, 4090, 8, false, false, false, DmaFaultKind::kPastLength},
        AccessCase{"JustAfterTheEndInSamePage", kWrite, 0x100, 512, 512, 4, true, false, false,
                   DmaFaultKind::kPastLength},
        AccessCase{"BeforeTheStartInSamePage", kRead, 0x100, 512, -4, 4, false, false, false,
                   DmaFaultKind::kUnmapped},
        AccessCase{"AfterUnmap", kCommon, 0, 4096, 0, 64, false, true, false, DmaFaultKind::kAfterUnmap},
        AccessCase{"WriteAfterUnmap", kWrite, 0, 4096, 100, 4, true, true, false, DmaFaultKind::kAfterUnmap},
        AccessCase{"FarOutsideAnyMapping", kCommon, 0, 4096, 1 << 30, 4, false, false, false,
                   DmaFaultKind::kUnmapped}),
    nvmetest::CaseName());

TEST(DmaAddresses, AreNotHostAddressesAndKeepTheInPageOffset) {
  FunctionOnBus f;
  ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr),
            EFI_SUCCESS);
  Pages buf(f.io, 3);
  Mapped a = MapOrFail(f.io, kCommon, buf.bytes() + 0x2A8, 100);
  Mapped b = MapOrFail(f.io, kRead, buf.bytes(), 8192);
  EXPECT_NE(a.bus, reinterpret_cast<uintptr_t>(buf.bytes()) + 0x2A8);
  EXPECT_EQ(a.bus & 0xFFF, 0x2A8u);
  EXPECT_EQ(b.bus & 0xFFF, 0u);
  EXPECT_GE(a.bus, sim::kDefaultIovaBase);
  // The host cannot dereference a bus address: it is beyond user space.
  EXPECT_GT(a.bus, uint64_t{0x00007FFFFFFFFFFF});
  // Different mappings of the same memory never share bus addresses.
  EXPECT_TRUE(b.bus >= a.bus + a.bytes || b.bus + b.bytes <= a.bus);
  EXPECT_EQ(f.io->Unmap(f.io, a.token), EFI_SUCCESS);
  EXPECT_EQ(f.io->Unmap(f.io, b.token), EFI_SUCCESS);
  // A new mapping does not reuse the ended ones' addresses.
  Mapped c = MapOrFail(f.io, kCommon, buf.bytes() + 0x2A8, 100);
  EXPECT_NE(c.bus, a.bus);
  EXPECT_EQ(f.io->Unmap(f.io, c.token), EFI_SUCCESS);
}

// A function drives addresses above 4 GiB only with dual address cycle:
// the 64-bit operations, or the 32-bit ones once the function's attribute
// is on. Everything else gets a 32-bit bus address, and the device reaches
// the buffer through it.
struct AddressWidthCase {
  const char *name;
  EFI_PCI_IO_PROTOCOL_OPERATION op;
  bool dual_address_cycle_attribute;
  bool above_4gib;
};

class DmaAddressWidth : public ::testing::TestWithParam<AddressWidthCase> {};

TEST_P(DmaAddressWidth, WithoutDualAddressCycleTheMappingLiesBelow4GiB) {
  const AddressWidthCase &c = GetParam();
  FunctionOnBus f;
  f.EnableAll();
  if (c.dual_address_cycle_attribute) {
    ASSERT_EQ(f.io->Attributes(f.io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE,
                               nullptr),
              EFI_SUCCESS);
  }
  Pages buf(f.io, 3);
  std::memset(buf.bytes(), 0x6B, 3 * 4096);
  for (int round = 0; round < 3; ++round) {
    Mapped m = MapOrFail(f.io, c.op, buf.bytes() + 0x340, 8000);
    EXPECT_EQ(m.bus & 0xFFF, 0x340u);
    if (c.above_4gib) {
      EXPECT_GE(m.bus, sim::kDefaultIovaBase);
    } else {
      EXPECT_LE(m.bus + m.bytes, uint64_t{1} << 32);
    }
    uint8_t data[64] = {};
    const bool device_reads = c.op != EfiPciIoOperationBusMasterWrite && c.op != EfiPciIoOperationBusMasterWrite64;
    if (device_reads) {
      EXPECT_TRUE(f.device->dma()->Read(m.bus + 7900, data, sizeof data));
      EXPECT_EQ(data[63], 0x6B);
    } else {
      EXPECT_TRUE(f.device->dma()->Write(m.bus + 7900, data, sizeof data));
    }
    EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  }
  EXPECT_TRUE(f.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DmaAddressWidth,
    ::testing::Values(AddressWidthCase{"BusMasterRead", EfiPciIoOperationBusMasterRead, false, false},
                      AddressWidthCase{"BusMasterWrite", EfiPciIoOperationBusMasterWrite, false, false},
                      AddressWidthCase{"CommonBuffer", EfiPciIoOperationBusMasterCommonBuffer, false, false},
                      AddressWidthCase{"CommonBuffer64", EfiPciIoOperationBusMasterCommonBuffer64, false, true},
                      AddressWidthCase{"BusMasterRead64", EfiPciIoOperationBusMasterRead64, false, true},
                      AddressWidthCase{"CommonBufferWithAttribute", EfiPciIoOperationBusMasterCommonBuffer, true,
                                       true},
                      AddressWidthCase{"BusMasterWriteWithAttribute", EfiPciIoOperationBusMasterWrite, true, true}),
    nvmetest::CaseName());

// The 32-bit range is reused once it is used up, but never under a live
// mapping.
TEST(DmaAddresses, The32BitRangeWrapsAroundLiveMappings) {
  FunctionOnBus f;
  f.EnableAll();
  Pages buf(f.io, 2);
  Mapped kept = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  const uint64_t kept_window = kept.bus & ~uint64_t{0xFFF};
  const uint64_t range_pages = (sim::kLowIovaEnd - sim::kLowIovaBase) / 4096;
  // Each mapping of one page takes two pages of bus addresses with its guard.
  for (uint64_t i = 0; i < range_pages / 2 + 4; ++i) {
    Mapped m = MapOrFail(f.io, kCommon, buf.bytes() + 4096, 4096);
    ASSERT_LE(m.bus + m.bytes, sim::kLowIovaEnd);
    ASSERT_TRUE(m.bus >= kept_window + 2 * 4096 || m.bus + 4096 <= kept_window) << i;
    ASSERT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  }
  uint8_t data[8] = {};
  EXPECT_TRUE(f.device->dma()->Read(kept.bus, data, sizeof data));
  EXPECT_EQ(f.io->Unmap(f.io, kept.token), EFI_SUCCESS);
  EXPECT_TRUE(f.faults().empty());
}

// Access is granted per page: the Unmap of one of two mappings of a page
// revokes the page for the other, which the device can no longer use (until
// a new Map grants the page again). Pages only the other mapping covers stay
// reachable.
TEST(DmaPagePermissions, UnmapRevokesThePageForEveryMappingOfIt) {
  FunctionOnBus f;
  f.EnableAll();
  Pages buf(f.io, 3);
  Mapped wide = MapOrFail(f.io, kCommon, buf.bytes(), 3 * 4096);
  Mapped narrow = MapOrFail(f.io, kRead, buf.bytes() + 4096 + 100, 200);
  uint8_t data[16] = {};
  EXPECT_TRUE(f.device->dma()->Read(wide.bus + 4096, data, sizeof data));
  ASSERT_EQ(f.io->Unmap(f.io, narrow.token), EFI_SUCCESS);

  EXPECT_TRUE(f.device->dma()->Read(wide.bus, data, sizeof data));             // first page: still granted
  EXPECT_TRUE(f.device->dma()->Write(wide.bus + 2 * 4096, data, sizeof data));  // third page too
  EXPECT_FALSE(f.device->dma()->Read(wide.bus + 4096 + 8, data, sizeof data));
  EXPECT_FALSE(f.device->dma()->Write(wide.bus + 4096 - 8, data, sizeof data));  // spans into the revoked page
  ASSERT_EQ(f.faults().size(), 2u);
  for (const sim::DmaFault &fault : f.faults()) {
    EXPECT_EQ(fault.kind, DmaFaultKind::kPageRevoked) << fault.description;
    EXPECT_NE(fault.description.find("revoked by the Unmap of mapping"), std::string::npos) << fault.description;
  }
  f.backend->iommu().ClearFaults();

  // A new mapping of the page grants it again, for every mapping of it.
  Mapped again = MapOrFail(f.io, kRead, buf.bytes() + 4096, 16);
  EXPECT_TRUE(f.device->dma()->Read(wide.bus + 4096 + 8, data, sizeof data));
  EXPECT_EQ(f.io->Unmap(f.io, again.token), EFI_SUCCESS);
  EXPECT_EQ(f.io->Unmap(f.io, wide.token), EFI_SUCCESS);
  EXPECT_TRUE(f.faults().empty());
}

TEST(DmaPagePermissions, WithoutPageRevocationMappingsOfOnePageAreIndependent) {
  sim::ModelBackendOptions options;
  options.revoke_pages_on_unmap = false;
  FunctionOnBus f({}, options);
  f.EnableAll();
  Pages buf(f.io, 1);
  Mapped first = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  Mapped second = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  ASSERT_EQ(f.io->Unmap(f.io, second.token), EFI_SUCCESS);
  uint8_t data[16] = {};
  EXPECT_TRUE(f.device->dma()->Read(first.bus, data, sizeof data));
  EXPECT_EQ(f.io->Unmap(f.io, first.token), EFI_SUCCESS);
  EXPECT_TRUE(f.faults().empty());
}

TEST(DmaAddresses, AnAccessSpanningTwoMappingsIsRefused) {
  FunctionOnBus f;
  f.EnableAll();
  Pages buf(f.io, 2);
  Mapped a = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  Mapped b = MapOrFail(f.io, kCommon, buf.bytes() + 4096, 4096);
  uint8_t data[16] = {};
  // 8 of the 16 bytes lie in the first mapping and 8 beyond it. The two buffers adjoin in host
  // memory, but an access has to fit within a single mapping.
  EXPECT_FALSE(f.device->dma()->Read(a.bus + 4088, data, sizeof data));
  ASSERT_EQ(f.faults().size(), 1u);
  // The kind is the one for running over the end of the mapping where the access starts.
  EXPECT_EQ(f.faults()[0].kind, DmaFaultKind::kPastLength);
  EXPECT_EQ(f.io->Unmap(f.io, a.token), EFI_SUCCESS);
  EXPECT_EQ(f.io->Unmap(f.io, b.token), EFI_SUCCESS);
}

TEST(DmaAddresses, DeviceCannotReachMemoryWhileBusMasteringIsOff) {
  FunctionOnBus f;
  Pages buf(f.io, 1);
  Mapped m = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  uint32_t v = 0;
  // EnableAll has not been called yet. The mapping is live and allows reads, so the missing bus
  // mastering is the only reason to refuse.
  EXPECT_FALSE(f.device->dma()->Read(m.bus, &v, 4));
  ASSERT_EQ(f.faults().size(), 1u);
  EXPECT_EQ(f.faults()[0].kind, DmaFaultKind::kBusMasterDisabled);
  f.EnableAll();
  EXPECT_TRUE(f.device->dma()->Read(m.bus, &v, 4));
  // Still the one fault from before: the same read now succeeds and records nothing.
  EXPECT_EQ(f.faults().size(), 1u);
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
}

// ---- Bouncing and coherence ---------------------------------------------------

TEST(DmaCoherence, CommonBufferIsSharedAtOnce) {
  FunctionOnBus f;
  f.EnableAll();
  Pages buf(f.io, 1);
  Mapped m = MapOrFail(f.io, kCommon, buf.bytes(), 4096);
  const uint32_t pattern = 0xC0FFEE11;
  // Both directions are tried while the mapping is live: here the device writes and the host looks
  // before Unmap, further down the host writes and the device reads.
  ASSERT_TRUE(f.device->dma()->Write(m.bus + 32, &pattern, 4));
  uint32_t seen = 0;
  std::memcpy(&seen, buf.bytes() + 32, 4);
  EXPECT_EQ(seen, pattern);
  buf.bytes()[100] = 0x5A;
  uint8_t b = 0;
  ASSERT_TRUE(f.device->dma()->Read(m.bus + 100, &b, 1));
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
}

TEST(DmaCoherence, BusMasterReadSeesTheBufferAsItWasAtMap) {
  FunctionOnBus f;
  f.EnableAll();
  std::vector<uint8_t> data(600, 0x11);
  Mapped m = MapOrFail(f.io, kRead, data.data(), data.size());
  std::memset(data.data(), 0x22, data.size());  // too late: the transfer was set up
  std::vector<uint8_t> got(600);
  // The device gets 0x11, the content at the time of Map, although the host buffer already holds
  // 0x22. A driver therefore has to fill the buffer before it maps it for a read.
  ASSERT_TRUE(f.device->dma()->Read(m.bus, got.data(), got.size()));
  EXPECT_EQ(got, std::vector<uint8_t>(600, 0x11));
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  EXPECT_EQ(data, std::vector<uint8_t>(600, 0x22));  // Unmap of a read mapping copies nothing back
}

TEST(DmaCoherence, BusMasterWriteReachesTheHostOnlyAtUnmap) {
  FunctionOnBus f;
  f.EnableAll();
  std::vector<uint8_t> data(300, 0x00);
  Mapped m = MapOrFail(f.io, kWrite, data.data(), data.size());
  const std::vector<uint8_t> written(300, 0x77);
  // The write succeeds for the device but stays apart from the host buffer until Unmap copies it
  // back, so a driver must unmap before it reads the result.
  ASSERT_TRUE(f.device->dma()->Write(m.bus, written.data(), written.size()));
  EXPECT_EQ(data, std::vector<uint8_t>(300, 0x00));  // a driver peeking now sees nothing
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  EXPECT_EQ(data, written);
}

// ---- Map and Unmap refusals and fault injection ---------------------------------

TEST(MapFaults, ShortenedMappingsReportTheCoveredLength) {
  struct Case {
    size_t cap;
    std::optional<sim::DmaOperation> only;
    EFI_PCI_IO_PROTOCOL_OPERATION op;
    UINTN asked;
    UINTN expected;
  };
  const Case cases[] = {
      {4096, std::nullopt, kWrite, 16384, 4096},
      {4096, std::nullopt, kCommon, 1000, 1000},          // already shorter than the cap
      {512, sim::DmaOperation::kBusMasterWrite, kWrite, 4096, 512},
      {512, sim::DmaOperation::kBusMasterWrite, kRead, 4096, 4096},  // other direction not capped
      {512, sim::DmaOperation::kBusMasterWrite, kWrite64, 4096, 512},
  };
  for (const Case &c : cases) {
    FunctionOnBus f;
    f.EnableAll();
    f.function->map_faults().cap_bytes = c.cap;
    f.function->map_faults().cap_only = c.only;
    // A common buffer must come from AllocateBuffer; the other directions
    // map any memory.
    std::vector<uint8_t> data(c.asked);
    Pages pages(f.io, (c.asked + 4095) / 4096);
    void *host = c.op == kCommon ? pages.host : data.data();
    Mapped m = MapOrFail(f.io, c.op, host, c.asked);
    EXPECT_EQ(m.bytes, c.expected) << "cap " << c.cap << " op " << c.op;
    // The device can reach exactly the shortened length.
    uint8_t b = 0;
    const bool is_write = c.op == kWrite || c.op == kWrite64;
    auto access = [&](uint64_t at) {
      return is_write ? f.device->dma()->Write(at, &b, 1) : f.device->dma()->Read(at, &b, 1);
    };
    EXPECT_TRUE(access(m.bus + m.bytes - 1));
    if (m.bytes < c.asked) {
      EXPECT_FALSE(access(m.bus + m.bytes));
      EXPECT_EQ(f.faults().size(), 1u);
    }
    EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  }
}

// A cap with a first call spares the Map calls before it.
TEST(MapFaults, CapFromANumberedCall) {
  FunctionOnBus f;
  f.EnableAll();
  f.function->map_faults().cap_bytes = 512;
  // Counted from the calls already made, so the third call from here is the first one capped: two
  // mappings of 4096 bytes, then two of 512.
  f.function->map_faults().cap_from_call = f.function->map_calls() + 3;
  std::vector<uint8_t> data(4096);
  for (UINTN expected : {UINTN{4096}, UINTN{4096}, UINTN{512}, UINTN{512}}) {
    Mapped m = MapOrFail(f.io, kWrite, data.data(), data.size());
    EXPECT_EQ(m.bytes, expected);
    EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  }
}

TEST(MapFaults, FailNextAndFailNumberedCall) {
  FunctionOnBus f;
  // The two settings work together: fail_next takes calls 1 and 2, and fail_call takes the fourth
  // call, counting the failed ones. Calls 3 and 5 go through.
  f.function->map_faults().fail_next = 2;
  f.function->map_faults().fail_call = 4;
  f.function->map_faults().fail_status = EFI_DEVICE_ERROR;
  uint8_t data[64];
  const EFI_STATUS expected[] = {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS};
  std::vector<void *> tokens;
  for (EFI_STATUS want : expected) {
    // Set again for each call, because Map may write the covered length into it.
    UINTN n = sizeof data;
    // Recognizable values that are neither zero nor null, so a failed Map that cleared its outputs
    // would be noticed too.
    EFI_PHYSICAL_ADDRESS bus = 0xABCD;
    void *token = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(f.io->Map(f.io, kRead, data, &n, &bus, &token), want);
    if (want == EFI_SUCCESS) {
      tokens.push_back(token);
    } else {
      // A failed Map leaves the caller's outputs alone.
      EXPECT_EQ(bus, 0xABCDu);
      EXPECT_EQ(token, reinterpret_cast<void *>(0x1234));
      EXPECT_EQ(n, sizeof data);
    }
  }
  // Failed calls count as well, which is why a numbered failure can be planned by position alone.
  EXPECT_EQ(f.function->map_calls(), 5u);
  EXPECT_EQ(f.function->live_mappings(), 2u);
  for (void *t : tokens) EXPECT_EQ(f.io->Unmap(f.io, t), EFI_SUCCESS);
  EXPECT_EQ(f.function->live_mappings(), 0u);
}

TEST(MapFaults, UnknownOrRepeatedUnmapIsRefusedAndRecorded) {
  FunctionOnBus f;
  Pages pages(f.io, 1);
  uint8_t *data = pages.bytes();
  Mapped m = MapOrFail(f.io, kCommon, data, 64);
  void *const bogus[] = {nullptr, reinterpret_cast<void *>(0xDEAD0000), data};
  for (void *t : bogus) EXPECT_EQ(f.io->Unmap(f.io, t), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.function->live_mappings(), 1u);  // the live mapping survives the refusals
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_INVALID_PARAMETER);
  ASSERT_EQ(f.faults().size(), 4u);
  for (const auto &fault : f.faults()) {
    EXPECT_EQ(fault.kind, DmaFaultKind::kUnknownUnmap);
    EXPECT_FALSE(fault.description.empty());
  }
}

// A common buffer is shared both ways at once, which a platform can offer
// only for memory the protocol allocated for it: any other memory, or a
// range running past the end of an allocated buffer, is refused and
// recorded. Inside an allocated buffer every offset may be mapped.
TEST(MapFaults, CommonBufferOnlyOfMemoryFromAllocateBuffer) {
  FunctionOnBus f;
  f.EnableAll();
  Pages pages(f.io, 2);
  std::vector<uint8_t> heap(8192);
  struct Case {
    const char *what;
    void *host;
    UINTN bytes;
    bool allowed;
  };
  const Case cases[] = {
      {"the whole buffer", pages.host, 8192, true},
      {"its second page", pages.bytes() + 4096, 4096, true},
      {"its last byte", pages.bytes() + 8191, 1, true},
      {"past its end", pages.bytes() + 4096, 4097, false},
      {"memory of another kind", heap.data(), 4096, false},
  };
  size_t refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto op : {kCommon, EfiPciIoOperationBusMasterCommonBuffer64}) {
      UINTN bytes = c.bytes;
      EFI_PHYSICAL_ADDRESS bus = 0;
      void *token = nullptr;
      const EFI_STATUS status = f.io->Map(f.io, op, c.host, &bytes, &bus, &token);
      if (c.allowed) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(f.io->Unmap(f.io, token), EFI_SUCCESS);
      } else {
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        ++refusals;
      }
      EXPECT_EQ(f.function->refused_calls().size(), refusals);
    }
  }
  // The other directions map any memory.
  Mapped m = MapOrFail(f.io, kWrite, heap.data(), heap.size());
  EXPECT_EQ(f.io->Unmap(f.io, m.token), EFI_SUCCESS);
  EXPECT_EQ(f.function->refused_calls().size(), refusals);
  EXPECT_EQ(f.function->live_mappings(), 0u);
}

TEST(MapFaults, MalformedMapRequestsAreRefused) {
  FunctionOnBus f;
  uint8_t data[64];
  UINTN n = sizeof data;
  UINTN zero = 0;
  EFI_PHYSICAL_ADDRESS bus = 0;
  void *token = nullptr;
  // Each call has exactly one bad argument, so none can hide behind another.
  // EfiPciIoOperationMaximum only marks the end of the enumeration and is not an operation.
  EXPECT_EQ(f.io->Map(f.io, EfiPciIoOperationMaximum, data, &n, &bus, &token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Map(f.io, kRead, nullptr, &n, &bus, &token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Map(f.io, kRead, data, nullptr, &bus, &token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Map(f.io, kRead, data, &n, nullptr, &token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.io->Map(f.io, kRead, data, &n, &bus, nullptr), EFI_INVALID_PARAMETER);
  // A length of zero is refused, not turned into an empty mapping.
  EXPECT_EQ(f.io->Map(f.io, kRead, data, &zero, &bus, &token), EFI_INVALID_PARAMETER);
  // No refusal may leave a mapping behind, since the caller got no token to end it with.
  EXPECT_EQ(f.function->live_mappings(), 0u);
}

}  // namespace
