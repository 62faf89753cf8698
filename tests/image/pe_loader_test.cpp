// The PE loader: it runs real images (the driver and a probe that reports
// what it sees) and refuses every kind of image it must not run, whether
// the linker made it so or its bytes were damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "efi/system_table.h"
#include "host/pe_format.h"
#include "host/environment.h"
#include "host/pe_loader.h"
#include "tests/image/image_mutation.h"
#include "tests/image/probe_record.h"

namespace {

namespace pe = host::pe;
using image_test::ImageBytes;

std::string TestImage(const std::string &name) { return std::string(NVME_TEST_IMAGE_DIR) + "/" + name; }

// A file that cannot be opened records a test failure but still yields an empty vector, so the
// caller carries on.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Protection of the page holding `p`, as "r-x" and the like, from the
// process's own memory map.
std::string PermissionsAt(const void *p) {
  // The map is read anew on each call, so the answer reflects the protection at that moment,
  // including after an image is released.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    // A range is written as two hexadecimal numbers without a prefix, joined by a dash.
    const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The upper bound is exclusive. Only the first three letters are kept, so "r-xp" becomes "r-x"
    // and the private or shared flag is dropped.
    if (addr >= lo && addr < hi) return perms.substr(0, 3);
  }
  return "unmapped";
}

// The image calls this through a pointer, so it needs the EFI calling convention. An argument of 1
// gives 3, which neither the bare argument nor a plain doubling would give.
UINT64 EFIAPI DoubleIt(UINT64 value) noexcept { return value * 2 + 1; }

// A system table whose configuration table lists one probe record.
struct ProbeTable {
  // The constructor stores the addresses of record and config inside the object itself, so a copy
  // would still point into the original; use it where it was built.
  ProbeRecord record{};
  EFI_CONFIGURATION_TABLE config[2]{};
  EFI_SYSTEM_TABLE st{};

  ProbeTable() {
    // An unrelated entry first, so the probe must search by GUID.
    config[0].VendorGuid = EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    config[1].VendorGuid = kProbeGuid;
    config[1].VendorTable = &record;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.NumberOfTableEntries = 2;
    st.ConfigurationTable = config;
    record.Callback = &DoubleIt;
  }
};

// A failed load is recorded with the loader's message, yet null is still returned, so each caller
// must assert the result before using it.
std::unique_ptr<host::LoadedImage> LoadOrFail(const std::string &path) {
  std::string error;
  auto image = host::LoadImageFile(path, &error);
  EXPECT_NE(image, nullptr) << path << ": " << error;
  return image;
}

TEST(PeLoader, ProbeSeesItsArgumentsRelocatedPointersAndHostCallback) {
  auto image = LoadOrFail(TestImage("probe.efi"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Subsystem(), pe::kSubsystemEfiBootServiceDriver);
  // At its preferred base the image would need no adjustment, and the pointer checks below would
  // pass even if relocations were ignored.
  EXPECT_NE(reinterpret_cast<uint64_t>(image->Base()), image->PreferredBase());

  ProbeTable t;
  // The handle only needs a distinct address; the probe stores it in the record and does not look
  // behind it.
  int handle_object = 0;
  EFI_HANDLE handle = &handle_object;
  ASSERT_EQ(image->CallEntry(handle, &t.st), EFI_SUCCESS);

  EXPECT_EQ(t.record.ImageHandle, handle);
  EXPECT_EQ(t.record.SystemTable, &t.st);
  EXPECT_EQ(t.record.Calls, 1u);
  EXPECT_TRUE(image->Contains(reinterpret_cast<void *>(t.record.CounterAddress)));
  // The address was taken by the probe's code and the pointer read from its initialised data, so
  // the two agree only when the loader adjusted the data.
  EXPECT_EQ(t.record.CounterPointer, t.record.CounterAddress) << "data pointer was not relocated";
  EXPECT_EQ(t.record.EntryAddress, reinterpret_cast<uint64_t>(image->EntryPoint()));
  EXPECT_EQ(t.record.EntryPointer, t.record.EntryAddress) << "function pointer was not relocated";
  // The probe passes its call count, 1 on this first run, so the expected result is 3.
  EXPECT_EQ(t.record.CallbackResult, DoubleIt(1));
}

TEST(PeLoader, ProbeWithoutItsRecordReportsNotFound) {
  auto image = LoadOrFail(TestImage("probe.efi"));
  ASSERT_NE(image, nullptr);
  // With zero table entries the probe's search loop does not run, and its entry point returns
  // before it writes to any record.
  EFI_SYSTEM_TABLE st{};
  EXPECT_EQ(image->CallEntry(nullptr, &st), EFI_NOT_FOUND);
}

TEST(PeLoader, SectionsGetTheirOwnProtectionNeverWritableAndExecutable) {
  auto image = LoadOrFail(TestImage("probe.efi"));
  ASSERT_NE(image, nullptr);
  // The file supplies the section addresses, while the protections come from the live mapping.
  ImageBytes bytes(ReadFile(TestImage("probe.efi")));
  auto *base = static_cast<uint8_t *>(image->Base());
  EXPECT_EQ(PermissionsAt(base), "r--") << "headers";
  const struct {
    const char *name;
    const char *perms;
  } expected[] = {{".text", "r-x"}, {".rdata", "r--"}, {".data", "rw-"}, {".reloc", "r--"}};
  for (const auto &e : expected) {
    // Only the first page of each section is looked up, at its relative address from the actual
    // base.
    const pe::SectionHeader s = bytes.Section(bytes.SectionIndex(e.name));
    EXPECT_EQ(PermissionsAt(base + s.VirtualAddress), e.perms) << e.name;
  }
  // Kept because the image object is gone after the reset; from then on the address is only
  // compared with the map, not read through.
  const void *base_copy = image->Base();
  image.reset();
  EXPECT_EQ(PermissionsAt(base_copy), "unmapped") << "image not unmapped when released";
}

TEST(PeLoader, EachLoadHasItsOwnGlobals) {
  auto first = LoadOrFail(TestImage("probe.efi"));
  // Both images stay loaded together, so they cannot share an address range.
  auto second = LoadOrFail(TestImage("probe.efi"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ProbeTable t;
  ASSERT_EQ(first->CallEntry(nullptr, &t.st), EFI_SUCCESS);
  // Calling the same image again must continue its count, showing that its globals last between
  // calls.
  ASSERT_EQ(first->CallEntry(nullptr, &t.st), EFI_SUCCESS);
  EXPECT_EQ(t.record.Calls, 2u);
  // Saved now because the second image reports into the same record and overwrites this address.
  const uint64_t first_counter = t.record.CounterAddress;
  ASSERT_EQ(second->CallEntry(nullptr, &t.st), EFI_SUCCESS);
  // A counter shared between the two loads would read 3 here.
  EXPECT_EQ(t.record.Calls, 1u);
  EXPECT_NE(t.record.CounterAddress, first_counter);
  EXPECT_TRUE(second->Contains(reinterpret_cast<void *>(t.record.CounterAddress)));
}

// The image's own memory routines, run by the probe, against the C library.
TEST(PeLoader, ImageMemoryRoutinesMatchTheCLibrary) {
  struct Case {
    const char *name;
    std::vector<ProbeOp> ops;
  };
  // The largest move touches 256 bytes, so the buffer must hold at least that many. In the compare
  // case both 16-byte runs start filled with 7, giving 0; byte 20 then becomes 9, so comparing the
  // runs is negative one way and positive the other, and a length of zero gives 0. The fill with
  // 0x1FF checks that only the low byte, 0xFF, is used.
  const Case cases[] = {
      {"copy", {{kProbeCopy, 128, 3, 77, 0}}},
      {"copy nothing", {{kProbeCopy, 10, 20, 0, 0}}},
      {"move forward overlap", {{kProbeMove, 10, 0, 100, 0}}},
      {"move backward overlap", {{kProbeMove, 0, 10, 100, 0}}},
      {"move by one byte", {{kProbeMove, 1, 0, 255, 0}}},
      {"move onto itself", {{kProbeMove, 40, 40, 60, 0}}},
      {"fill", {{kProbeFill, 5, 0, 200, 0xA5}, {kProbeFill, 0, 0, 3, 0x1FF}}},
      {"compare",
       {{kProbeFill, 0, 0, 16, 7},
        {kProbeFill, 16, 0, 16, 7},
        {kProbeCompare, 0, 16, 16, 0},
        {kProbeFill, 20, 0, 1, 9},
        {kProbeCompare, 0, 16, 16, 0},
        {kProbeCompare, 16, 0, 16, 0},
        {kProbeCompare, 0, 16, 0, 0},
        {kProbeFill, 0, 0, 1, 0xF0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh load for each case, so no image state carries over from the one before.
    auto image = LoadOrFail(TestImage("probe.efi"));
    ASSERT_NE(image, nullptr);
    ProbeTable t;
    uint8_t expected[kProbeBufferSize];
    // Both buffers start alike. Because 7 is odd, any 256 neighbouring bytes all differ (1, 8, 15
    // and so on), so a copy shifted by even one byte is noticed.
    for (UINT32 i = 0; i < kProbeBufferSize; ++i) expected[i] = t.record.Buffer[i] = static_cast<uint8_t>(i * 7 + 1);
    int expected_compare[kProbeMaxOps] = {};
    // The probe silently stops at kProbeMaxOps, so a longer list would run in full here but only
    // partly in the image.
    ASSERT_LE(c.ops.size(), kProbeMaxOps);
    t.record.OpCount = static_cast<UINT32>(c.ops.size());
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const ProbeOp &op = c.ops[i];
      t.record.Ops[i] = op;
      // The same operation is applied to the expected buffer with the host's C library, in the
      // same order, because later operations work on the results of earlier ones.
      uint8_t *dst = expected + op.Destination;
      const uint8_t *src = expected + op.Source;
      switch (op.Kind) {
        case kProbeCopy: std::memcpy(dst, src, op.Length); break;
        case kProbeMove: std::memmove(dst, src, op.Length); break;
        case kProbeFill: std::memset(dst, static_cast<int>(op.Value), op.Length); break;
        case kProbeCompare: expected_compare[i] = std::memcmp(dst, src, op.Length); break;
      }
    }
    ASSERT_EQ(image->CallEntry(nullptr, &t.st), EFI_SUCCESS);
    // The whole buffer is compared, which also catches bytes written outside the requested ranges.
    EXPECT_EQ(std::memcmp(t.record.Buffer, expected, kProbeBufferSize), 0);
    for (size_t i = 0; i < c.ops.size(); ++i) {
      if (c.ops[i].Kind != kProbeCompare) continue;
      // memcmp promises only the sign of its result, so both sides are reduced to -1, 0 or 1: a
      // result of -2 becomes 0 - 1 = -1.
      const int sign = (expected_compare[i] > 0) - (expected_compare[i] < 0);
      EXPECT_EQ((t.record.CompareResults[i] > 0) - (t.record.CompareResults[i] < 0), sign) << "op " << i;
    }
  }
}

TEST(PeLoader, DriverImageLoadsAndItsEntryPointSucceeds) {
  // Declared before the environment, so it is destroyed after it: driver code stays mapped for as
  // long as the environment exists.
  auto image = LoadOrFail(NVME_IMAGE_PATH);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Subsystem(), pe::kSubsystemEfiBootServiceDriver);
  // The entry point sets the driver up through the services it is given.
  host::FirmwareEnvironment env;
  int handle_object = 0;
  EXPECT_EQ(image->CallEntry(&handle_object, env.SystemTable()), EFI_SUCCESS);
}

TEST(PeLoader, UnreadableFileIsAnError) {
  std::string error;
  EXPECT_EQ(host::LoadImageFile(TestImage("no-such-image.efi"), &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// Images the linker made unsuitable.
TEST(PeLoader, RefusesLinkedImagesItCannotRun) {
  const struct {
    const char *file;
    const char *reason;
  } cases[] = {
      {"probe_application.efi", "subsystem 10 is not an EFI boot service driver"},
      {"probe_runtime_driver.efi", "subsystem 12 is not an EFI boot service driver"},
      {"probe_fixed.efi", "no relocations but cannot load at its preferred base"},
      {"probe_writable_code.efi", "writable and executable"},
      {"import.efi", "import directory"},
      {"delay_import.efi", "delay-import directory"},
      {"tls.efi", "thread-local storage"},
      {"constructor.efi", "global constructors are never run"},
  };
  // The reason is matched as a part of the message, which leaves the loader free to add details,
  // and each case starts with an empty error string.
  for (const auto &c : cases) {
    std::string error;
    EXPECT_EQ(host::LoadImageFile(TestImage(c.file), &error), nullptr) << c.file;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
  }
}

// Damaged copies of the probe image: each edit breaks one rule and the
// loader must name it. The undamaged copy loads, so every failure comes from
// the edit.
TEST(PeLoader, RefusesDamagedImages) {
  const std::vector<uint8_t> good = ReadFile(TestImage("probe.efi"));
  {
    std::string error;
    // Asserted rather than expected: if the intact image were refused, the refusals below would
    // prove nothing about the edits.
    ASSERT_NE(host::LoadedImage::Load(good, &error), nullptr) << error;
  }
  // These two offsets are taken from the intact image and stay valid in the cases because each one
  // edits a copy with the same layout.
  const size_t opt = ImageBytes(good).OptionalHeaderOffset();
  const size_t file = ImageBytes(good).FileHeaderOffset();
  // Keeps the header a field belongs to visible in the table: at(file, 18) is byte 18 of the file
  // header, at(opt, 16) byte 16 of the optional header.
  const auto at = [](size_t base, size_t field) { return base + field; };

  const struct {
    const char *name;
    // Some edits capture the offsets above and some capture nothing, so std::function gives them
    // one type. The captures are references to locals, so the edits must run within this test.
    std::function<void(ImageBytes &)> edit;
    const char *reason;
  } cases[] = {
      {"empty file", [](ImageBytes &b) { b.Bytes().clear(); }, "too small for a DOS header"},
      {"DOS signature", [](ImageBytes &b) { b.Set<uint16_t>(0, 0x4D5A); }, "bad DOS signature"},
      {"PE offset inside DOS header", [](ImageBytes &b) { b.Set<uint32_t>(60, 8); }, "inside the DOS header"},
      {"PE offset beyond file",
       [](ImageBytes &b) { b.Set<uint32_t>(60, static_cast<uint32_t>(b.Bytes().size())); }, "beyond the file"},
      {"PE signature", [](ImageBytes &b) { b.Set<uint32_t>(b.PeOffset(), 0x00004551); }, "bad PE signature"},
      {"truncated file header", [](ImageBytes &b) { b.Bytes().resize(b.PeOffset() + 10); }, "truncated COFF"},
      {"truncated optional header", [](ImageBytes &b) { b.Bytes().resize(b.OptionalHeaderOffset() + 64); },
       "truncated optional header"},
      {"machine i386", [&](ImageBytes &b) { b.Set<uint16_t>(at(file, 0), 0x014C); }, "machine is not x64"},
      {"not executable",
       [&](ImageBytes &b) {
         // Clears one flag and keeps the others, so the image is refused for this flag alone.
         b.Set<uint16_t>(at(file, 18), b.Get<uint16_t>(at(file, 18)) & ~pe::kFileExecutableImage);
       },
       "not an executable image"},
      {"PE32 magic", [&](ImageBytes &b) { b.Set<uint16_t>(at(opt, 0), 0x10B); }, "not PE32+"},
      {"optional header too small", [&](ImageBytes &b) { b.Set<uint16_t>(at(file, 16), 100); }, "too small for PE32+"},
      {"too many directories", [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 108), 17); }, "too many data directories"},
      {"section alignment below a page", [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 32), 512); }, "section alignment"},
      {"image size huge", [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 56), 0xFFFFF000u); }, "image size out of range"},
      {"image size zero", [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 56), 0); }, "image size out of range"},
      {"headers beyond file",
       [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 60), static_cast<uint32_t>(b.Bytes().size() + 1)); },
       "headers exceed"},
      {"no sections", [&](ImageBytes &b) { b.Set<uint16_t>(at(file, 2), 0); }, "section count out of range"},
      {"section table beyond headers", [&](ImageBytes &b) { b.Set<uint16_t>(at(file, 2), 60); },
       "section table exceeds the headers"},
      {"section beyond image",
       [](ImageBytes &b) {
         const size_t s = b.SectionOffset(b.SectionIndex(".data"));
         // Enlarges the section's size in memory to 256 MiB, while its start and its file data
         // stay as they were.
         b.Set<uint32_t>(s + 8, 0x10000000);
       },
       "extends beyond the image"},
      {"section data beyond file",
       [](ImageBytes &b) {
         const size_t s = b.SectionOffset(b.SectionIndex(".reloc"));
         // Moves the start of the section's file data to the very end of the file, so even one
         // byte of it would lie outside.
         b.Set<uint32_t>(s + 20, static_cast<uint32_t>(b.Bytes().size()));
       },
       "data extends beyond the file"},
      {"truncated file",
       [](ImageBytes &b) { b.Bytes().resize(b.Section(b.SectionCount() - 1).PointerToRawData + 1); },
       "data extends beyond the file"},
      {"sections overlap",
       [](ImageBytes &b) { b.Set<uint32_t>(b.SectionOffset(1) + 12, b.Section(0).VirtualAddress); }, "overlaps"},
      {"section over the headers", [](ImageBytes &b) { b.Set<uint32_t>(b.SectionOffset(0) + 12, 0); }, "overlaps"},
      {"unaligned section", [](ImageBytes &b) { b.Set<uint32_t>(b.SectionOffset(1) + 12, b.Section(1).VirtualAddress + 8); },
       "not aligned"},
      {"data made executable",
       [](ImageBytes &b) {
         const size_t s = b.SectionOffset(b.SectionIndex(".data"));
         // .data is writable already, so adding the execute flag produces the forbidden pair.
         b.Set<uint32_t>(s + 36, b.Get<uint32_t>(s + 36) | pe::kSectionMemExecute);
       },
       "writable and executable"},
      {"section named .CRT",
       [](ImageBytes &b) { std::memcpy(b.Bytes().data() + b.SectionOffset(b.SectionIndex(".rdata")), ".CRT\0\0\0", 8); },
       ".CRT section"},
      {"entry point in data",
       [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 16), b.Section(b.SectionIndex(".data")).VirtualAddress); },
       "entry point is not in an executable section"},
      {"entry point beyond image", [&](ImageBytes &b) { b.Set<uint32_t>(at(opt, 16), 0x7FFFFFF0); },
       "entry point is not in an executable section"},
      {"import directory", [](ImageBytes &b) { b.Set<pe::DataDirectory>(b.DirectoryOffset(pe::kDirImport), {0x2000, 20}); },
       "import directory"},
      {"TLS directory", [](ImageBytes &b) { b.Set<pe::DataDirectory>(b.DirectoryOffset(pe::kDirTls), {0x2000, 40}); },
       "thread-local storage"},
      {"import address table", [](ImageBytes &b) { b.Set<pe::DataDirectory>(b.DirectoryOffset(pe::kDirIat), {0x2000, 16}); },
       "import address table"},
      {"directory beyond image",
       [](ImageBytes &b) { b.Set<pe::DataDirectory>(b.DirectoryOffset(pe::kDirDebug), {0x7FFF0000, 28}); },
       "data directory 6 extends beyond the image"},
      {"relocations marked stripped",
       [&](ImageBytes &b) { b.Set<uint16_t>(at(file, 18), b.Get<uint16_t>(at(file, 18)) | pe::kFileRelocsStripped); },
       "no relocations"},
      {"relocation of type HIGHLOW",
       [](ImageBytes &b) {
         size_t block;
         const size_t e = b.FirstDir64Entry(&block);
         // The type sits in the top four bits and the offset within the page in the low twelve.
         // Only the type changes: 0xA123 would become 0x3123, still aimed at the same place.
         b.Set<uint16_t>(e, static_cast<uint16_t>((3 << 12) | (b.Get<uint16_t>(e) & 0xFFF)));
       },
       "unsupported relocation type 3"},
      {"relocation into the headers",
       [](ImageBytes &b) {
         size_t block;
         b.FirstDir64Entry(&block);
         // The block's first field is the page its entries are relative to. With page 0 their
         // targets fall below 4096, in the headers and before the first section.
         b.Set<uint32_t>(block, 0);
       },
       "relocation target outside every section"},
      {"relocation beyond image",
       [](ImageBytes &b) {
         size_t block;
         // Only the block offset is wanted here. Choosing a block with a DIR64 entry ensures there
         // is a real target to check, not just padding.
         b.FirstDir64Entry(&block);
         b.Set<uint32_t>(block, 0x7FFFF000);
       },
       "relocation target outside every section"},
      {"relocation block too small",
       [](ImageBytes &b) {
         size_t block;
         b.FirstDir64Entry(&block);
         // The size field follows the page field and counts the block's own 8-byte header, so 4
         // cannot be valid.
         b.Set<uint32_t>(block + 4, 4);
       },
       "bad relocation block size"},
      {"relocation block beyond table",
       [](ImageBytes &b) {
         size_t block;
         b.FirstDir64Entry(&block);
         // 65536 bytes is more than the probe's relocation table holds, so the block runs past its
         // end.
         b.Set<uint32_t>(block + 4, 0x10000);
       },
       "bad relocation block size"},
  };
  for (const auto &c : cases) {
    // Each case damages its own copy. It is built from intact bytes before the edit because the
    // constructor throws on an image shorter than a DOS header, which is what the empty-file case
    // produces.
    ImageBytes bytes(good);
    c.edit(bytes);
    std::string error;
    EXPECT_EQ(host::LoadedImage::Load(bytes.Bytes(), &error), nullptr) << c.name;
    // Checking the reason as well as the null result shows that the intended rule refused the
    // image and not some other check that happened to come first.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
