// Block I/O requests as the reliability tests make them: a read into a
// poisoned buffer, a write from a copy, the model's stored blocks, and the
// comparison that tells which blocks are neither of two expected versions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "sim/nvme/controller.h"
#include "tests/support/test_data.h"

namespace reliability {

using nvmetest::HostBuffer;

// Reads into a buffer filled with 0xEE; *status is ReadBlocks' status.
inline std::vector<uint8_t> Read(EFI_BLOCK_IO_PROTOCOL *bio, uint64_t lba, size_t bytes, EFI_STATUS *status) {
  HostBuffer in(bytes, 0, 0xEE);
  *status = bio->ReadBlocks(bio, bio->Media->MediaId, lba, bytes, in.data());
  return in.bytes();
}

// Writes `data` from a buffer of its own.
inline EFI_STATUS Write(EFI_BLOCK_IO_PROTOCOL *bio, uint64_t lba, const std::vector<uint8_t> &data) {
  HostBuffer out(data.size());
  out.Fill(data);
  return bio->WriteBlocks(bio, bio->Media->MediaId, lba, data.size(), out.data());
}

// I/O commands with this opcode traced since the trace was last cleared.
inline size_t IoCommands(sim::nvme::Controller *model, uint8_t opcode) {
  size_t n = 0;
  for (const sim::nvme::TraceEntry &e : model->trace().entries()) n += !e.admin && e.opcode == opcode ? 1 : 0;
  return n;
}

// The data the model stores for blocks [lba, lba + bytes / block size).
inline std::vector<uint8_t> Stored(sim::nvme::Controller *model, uint64_t lba, size_t bytes, uint32_t nsid = 1) {
  sim::nvme::Namespace *ns = model->FindNamespace(nsid);
  const uint64_t count = bytes / ns->data_bytes();
  std::vector<uint8_t> data(bytes);
  std::vector<uint8_t> meta(count * ns->metadata_bytes() + 1);
  EXPECT_TRUE(ns->Read(lba, count, data.data(), meta.data()));
  return data;
}

// Blocks of `got` that are neither the block of `a` nor of `b` at the same
// place, as a list of indices for a failure message (empty: none).
inline std::string BlocksNeither(const std::vector<uint8_t> &got, const std::vector<uint8_t> &a,
                                 const std::vector<uint8_t> &b, uint32_t block_size) {
  std::string out;
  for (size_t i = 0; i * block_size < got.size(); ++i) {
    const uint8_t *g = got.data() + i * block_size;
    if (std::memcmp(g, a.data() + i * block_size, block_size) == 0) continue;
    if (std::memcmp(g, b.data() + i * block_size, block_size) == 0) continue;
    out += " " + std::to_string(i);
  }
  return out;
}

}  // namespace reliability
