// The process's descriptor limit.
#pragma once

#include <cstdint>

namespace app {

// Raises the soft limit on open descriptors to the hard limit (to the
// kernel's per-process ceiling when the hard limit is unlimited), so that
// console connections, downloads and data saves do not run out at the
// usual soft limit of 1,024. Returns the soft limit in force afterwards;
// 0 when it cannot be read. Call at start-up, before threads start.
uint64_t raiseOpenFileLimit();

}  // namespace app
