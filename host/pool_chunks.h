// The pages small pool blocks share, as a firmware's pool packs them: runs
// of kPoolChunkPages pages (fewer when the arena has no such run left),
// each of one memory type, carved into blocks at
// 8-byte granularity, first fit, freed space coalesced. Blocks lie back to
// back, so a block may start anywhere in a page and run into the next. A
// chunk whose last block is freed goes back to the arena.
//
// Memory takes the runs from its arena and hands them in (AddChunk); this
// class only keeps the books of what lies where inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "efi/memory_types.h"

namespace host {

inline constexpr size_t kPoolChunkPages = 16;
inline constexpr size_t kPoolChunkBytes = kPoolChunkPages * 4096;
// Blocks (with their guards) up to this size go into chunks; larger ones
// get pages of their own.
inline constexpr size_t kPoolLargestChunked = kPoolChunkBytes / 4;
inline constexpr size_t kPoolGranule = 8;

class PoolChunks {
 public:
  // The start of `bytes` (a multiple of kPoolGranule, at most
  // kPoolLargestChunked) in a chunk of this type, or 0 when no chunk has
  // room.
  uint64_t Take(EFI_MEMORY_TYPE type, size_t bytes);
  // A new empty chunk of `pages` pages at `start`.
  void AddChunk(uint64_t start, size_t pages, EFI_MEMORY_TYPE type);
  // Gives a block back. Returns the start of its chunk when that is now
  // empty and dropped (its pages, *pages of them, go back to the arena),
  // else 0.
  uint64_t Give(uint64_t block, size_t bytes, size_t *pages);

  // The chunks' pages, in address order, for the memory map.
  struct Extent {
    uint64_t start;
    size_t pages;
    EFI_MEMORY_TYPE type;
  };
  std::vector<Extent> Extents() const;

 private:
  struct Chunk {
    EFI_MEMORY_TYPE type = EfiReservedMemoryType;
    size_t pages = 0;
    std::map<uint64_t, size_t> free;  // start -> bytes, coalesced
    size_t blocks = 0;
  };
  std::map<uint64_t, Chunk> chunks_;  // chunk start -> chunk
};

}  // namespace host
