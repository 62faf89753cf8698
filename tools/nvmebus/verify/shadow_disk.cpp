/*
 * Keeps one namespace's expected content in memory: the bytes of its blocks and, beside them, a
 * state per block that tells whether its metadata can be predicted. Write and Resync change both
 * together, the two comparisons look only at bytes, and ExpectedMetadata works from both. Callers
 * must keep lba + count within blocks().
 */
#include "tools/nvmebus/verify/shadow_disk.h"

#include <cstring>

#include "sim/nvme/protection_info.h"

namespace nvmebus {

ShadowDisk::ShadowDisk(const NamespaceFormat &format, uint64_t blocks, std::vector<uint8_t> initial)
    : format_(format), blocks_(blocks), data_(std::move(initial)), state_(blocks, State::kInitial) {
  // A shorter initial image is padded with zero bytes, a longer one is cut.
  data_.resize(blocks * format.data_bytes);
}

void ShadowDisk::Write(uint64_t lba, uint64_t count, const uint8_t *data) {
  std::memcpy(data_.data() + lba * block_size(), data, count * block_size());
  for (uint64_t i = 0; i < count; ++i) state_[lba + i] = State::kWritten;
}

void ShadowDisk::Resync(uint64_t lba, uint64_t count, const uint8_t *stored) {
  std::memcpy(data_.data() + lba * block_size(), stored, count * block_size());
  // The data stays comparable; a later Write makes the metadata known again.
  for (uint64_t i = 0; i < count; ++i) state_[lba + i] = State::kUnknown;
}

uint64_t ShadowDisk::Compare(uint64_t lba, uint64_t count, const uint8_t *data, uint64_t *first) const {
  uint64_t bad = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (std::memcmp(data + i * block_size(), Block(lba + i), block_size()) == 0) continue;
    // The index counts from lba, and *first stays untouched when no block differs.
    if (bad++ == 0 && first != nullptr) *first = i;
  }
  return bad;
}

uint64_t ShadowDisk::CompareOrZero(uint64_t lba, uint64_t count, const uint8_t *data) const {
  uint64_t bad = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *block = data + i * block_size();
    if (std::memcmp(block, Block(lba + i), block_size()) == 0) continue;
    bool zero = true;
    for (uint32_t k = 0; k < block_size() && zero; ++k) zero = block[k] == 0;
    if (!zero) ++bad;
  }
  return bad;
}

bool ShadowDisk::ExpectedMetadata(uint64_t lba, uint8_t *metadata) const {
  if (state_[lba] == State::kUnknown) return false;
  std::memset(metadata, 0, format_.metadata_bytes);
  // Blocks still in their initial state expect zeros even with protection information.
  if (format_.pi_type == 0 || state_[lba] != State::kWritten) return true;
  const sim::nvme::PiFormat pi{format_.pi_type, format_.pi_first, format_.data_bytes, format_.metadata_bytes};
  sim::nvme::PiCommand command;
  command.pract = true;
  // The tag has 32 bits, so LBA 2^32 + 5 gives 5.
  command.initial_ref = format_.pi_type == 3 ? 0 : static_cast<uint32_t>(lba);
  sim::nvme::PiInsert(pi, command, 0, Block(lba), metadata);
  return true;
}

}  // namespace nvmebus
