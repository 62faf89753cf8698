#include "host/pool_chunks.h"

#include <iterator>

namespace host {

uint64_t PoolChunks::Take(EFI_MEMORY_TYPE type, size_t bytes) {
  for (auto &[start, chunk] : chunks_) {
    if (chunk.type != type) continue;
    for (auto it = chunk.free.begin(); it != chunk.free.end(); ++it) {
      if (it->second < bytes) continue;
      const uint64_t block = it->first;
      const size_t rest = it->second - bytes;
      chunk.free.erase(it);
      if (rest != 0) chunk.free[block + bytes] = rest;
      ++chunk.blocks;
      return block;
    }
  }
  return 0;
}

std::vector<PoolChunks::Extent> PoolChunks::Extents() const {
  std::vector<Extent> out;
  out.reserve(chunks_.size());
  for (const auto &[start, chunk] : chunks_) out.push_back(Extent{start, chunk.pages, chunk.type});
  return out;
}

void PoolChunks::AddChunk(uint64_t start, size_t pages, EFI_MEMORY_TYPE type) {
  Chunk &chunk = chunks_[start];
  chunk.type = type;
  chunk.pages = pages;
  chunk.free = {{start, pages * 4096}};
  chunk.blocks = 0;
}

uint64_t PoolChunks::Give(uint64_t block, size_t bytes, size_t *pages) {
  auto owner = chunks_.upper_bound(block);
  if (owner == chunks_.begin()) return 0;
  --owner;
  Chunk &chunk = owner->second;
  uint64_t start = block;
  size_t length = bytes;
  auto next = chunk.free.lower_bound(block);
  if (next != chunk.free.end() && next->first == block + bytes) {
    length += next->second;
    next = chunk.free.erase(next);
  }
  if (next != chunk.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == block) {
      start = prev->first;
      length += prev->second;
      chunk.free.erase(prev);
    }
  }
  chunk.free[start] = length;
  if (--chunk.blocks != 0) return 0;
  const uint64_t chunk_start = owner->first;
  *pages = chunk.pages;
  chunks_.erase(owner);
  return chunk_start;
}

}  // namespace host
