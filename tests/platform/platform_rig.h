// Small helpers of the platform duty tests: controller models with the
// settings these duties read, and views of what the model saw.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/nvme/config.h"
#include "sim/nvme/controller.h"

namespace platformtest {

// A model with one namespace and the given host memory buffer sizes (4 KiB
// units), RTD3 entry latency (microseconds) and CAP.TO (500 ms units).
sim::nvme::ControllerConfig PlatformModel(uint32_t hmpre = 0, uint32_t hmmin = 0, uint32_t rtd3e = 0,
                                          uint8_t to = 20);

// The admin commands the model saw with this opcode (and, when fid >= 0,
// this feature identifier in CDW10 bits 7:0).
std::vector<sim::nvme::TraceEntry> AdminCommands(const sim::nvme::Controller &model, uint8_t opcode, int fid = -1);

}  // namespace platformtest
