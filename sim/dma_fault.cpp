#include "sim/dma_fault.h"

namespace sim {

const char *DmaFaultKindName(DmaFaultKind kind) {
  switch (kind) {
    case DmaFaultKind::kUnmapped: return "unmapped";
    case DmaFaultKind::kAfterUnmap: return "after unmap";
    case DmaFaultKind::kPastLength: return "past mapped length";
    case DmaFaultKind::kWrongDirection: return "wrong direction";
    case DmaFaultKind::kBusMasterDisabled: return "bus master disabled";
    case DmaFaultKind::kUnknownUnmap: return "unmap of unknown mapping";
    case DmaFaultKind::kPageRevoked: return "page revoked by another unmap";
  }
  return "?";
}

}  // namespace sim
