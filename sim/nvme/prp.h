// The data pointer of a command: PRP1 and PRP2 (or a PRP list) turned into
// the bus address ranges they describe, with every layout rule checked, and
// the copies between those ranges and the controller's own buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/nvme/checker.h"
#include "sim/pci_device.h"

namespace sim::nvme {

struct DmaSegment {
  uint64_t bus_address = 0;
  uint64_t bytes = 0;
};

struct PrpWalk {
  bool ok = false;
  uint8_t status_code = 0;  // generic status when !ok
  std::vector<DmaSegment> segments;
};

struct PrpContext {
  DmaPort *dma = nullptr;
  ProtocolChecker *checker = nullptr;
  uint64_t now_ns = 0;
  uint32_t page_bytes = 4096;
  std::string command;  // e.g. "q1 cid 7 read", prefixed to violation descriptions
};

// Describes `length` bytes starting at PRP1. A length of 0 gives no segment.
PrpWalk WalkPrps(const PrpContext &context, uint64_t prp1, uint64_t prp2, uint64_t length);

// Copies between the segments and a flat buffer of the segments' total size.
bool CopyToHost(DmaPort &dma, const std::vector<DmaSegment> &segments, const uint8_t *src);
bool CopyFromHost(DmaPort &dma, const std::vector<DmaSegment> &segments, uint8_t *dst);

}  // namespace sim::nvme
