// The LBA format decoder (NvmeGetLbaFormat, NvmeNamespaceHasBlocks) against
// a reference written from the layout of Identify Namespace: the input is
// the first bytes of the 4096-byte buffer (the rest zero). A finding is any
// difference from the reference, a format left unzeroed on refusal, or a
// read outside the buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "fuzz/fuzz_rig.h"
#include "namespace/lba_format.h"

namespace {

constexpr size_t kIdentifyBytes = 4096;

struct Expected {
  bool usable = false;
  uint32_t block_size = 0;
  uint16_t metadata = 0;
  uint8_t index = 0;
  bool extended = false;
  bool is_protected = false;
};

// NLBAF (byte 25) counts formats from zero; the table (bytes 128 to 383)
// has 64 entries of 4 bytes: metadata size (16 bits), LBADS, relative
// performance. FLBAS (byte 26) names the entry with bits 3:0, and with bits
// 6:5 as index bits 5:4 when the namespace has more than 16 formats; bit 4
// puts the metadata after each block. DPS (byte 29) bits 2:0 name the
// protection type, 0 for none. Blocks of 2^9 to 2^31 bytes are usable.
Expected Reference(const uint8_t *id) {
  Expected e;
  const uint8_t nlbaf = id[25];
  const uint8_t flbas = id[26];
  if (nlbaf > 63) return e;
  uint8_t index = flbas & 0x0F;
  if (nlbaf + 1 > 16) index = static_cast<uint8_t>(index | (((flbas >> 5) & 0x3) << 4));
  if (index > nlbaf) return e;
  const uint8_t *entry = id + 128 + 4 * size_t{index};
  const uint8_t lbads = entry[2];
  if (lbads < 9 || lbads > 31) return e;
  e.usable = true;
  e.block_size = uint32_t{1} << lbads;
  e.metadata = static_cast<uint16_t>(entry[0] | (entry[1] << 8));
  e.index = index;
  e.extended = (flbas & 0x10) != 0;
  e.is_protected = (id[29] & 0x7) != 0;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly 4096 bytes on the heap, so that a read past the buffer is seen.
  std::unique_ptr<uint8_t[]> id(new uint8_t[kIdentifyBytes]());
  std::memcpy(id.get(), data, size < kIdentifyBytes ? size : kIdentifyBytes);

  NVME_LBA_FORMAT format;
  std::memset(&format, 0xA5, sizeof(format));
  const bool usable = NvmeGetLbaFormat(id.get(), &format) != FALSE;
  const Expected e = Reference(id.get());
  // The case is described only when a check fails.
  auto check = [&](bool condition, const char *why) {
    if (condition) return;
    std::ostringstream what;
    what << why << ": NLBAF " << int{id[25]} << " FLBAS " << int{id[26]};
    fuzzrig::Finding(what.str());
  };
  check(usable == e.usable, "usable differs");
  if (usable) {
    check(format.BlockSize == e.block_size, "block size differs");
    check(format.MetadataSize == e.metadata, "metadata size differs");
    check(format.Index == e.index, "index differs");
    check((format.Extended != FALSE) == e.extended, "extended differs");
    check((format.Protected != FALSE) == e.is_protected, "protection differs");
  } else {
    NVME_LBA_FORMAT zero;
    std::memset(&zero, 0, sizeof(zero));
    check(std::memcmp(&format, &zero, sizeof(zero)) == 0, "a refused format is not zeroed");
  }

  uint64_t nsze = 0;
  for (int i = 7; i >= 0; --i) nsze = (nsze << 8) | id[i];
  check((NvmeNamespaceHasBlocks(id.get()) != FALSE) == (nsze != 0 && e.usable), "has-blocks differs");
  return 0;
}
