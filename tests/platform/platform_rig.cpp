/*
 * Builds a one-namespace controller model from four caller-given settings, and filters a model's
 * command trace into copies that stay in trace order.
 */
#include "tests/platform/platform_rig.h"

#include "tests/spine/spine_rig.h"

namespace platformtest {

sim::nvme::ControllerConfig PlatformModel(uint32_t hmpre, uint32_t hmmin, uint32_t rtd3e, uint8_t to) {
  sim::nvme::ControllerConfig config = spinetest::ModelWithNamespaces({1});
  config.hmpre = hmpre;
  config.hmmin = hmmin;
  config.rtd3e = rtd3e;
  config.to = to;
  return config;
}

std::vector<sim::nvme::TraceEntry> AdminCommands(const sim::nvme::Controller &model, uint8_t opcode, int fid) {
  std::vector<sim::nvme::TraceEntry> found;
  for (const sim::nvme::TraceEntry &e : model.trace().entries()) {
    if (!e.admin || e.opcode != opcode) continue;
    // Higher bits, such as the save bit of Set Features, are masked off: 0x80000002 still matches
    // fid 2.
    if (fid >= 0 && (e.dwords[10] & 0xFF) != static_cast<uint32_t>(fid)) continue;
    found.push_back(e);
  }
  return found;
}

}  // namespace platformtest
