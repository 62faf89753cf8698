// The driver linked into the tool keeps its globals for the life of the
// process, while each boot has its own firmware environment: before a boot
// the globals go back to their load-time values, as a freshly loaded image
// would have them.
#pragma once

namespace nvmebus {

void ResetLinkedDriverGlobals();

}  // namespace nvmebus
