// Internals shared by the voice and chime files of this folder.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace plugin::chime {

inline constexpr std::string_view kHourlyModule = "hourly";

// Local hour (0-23) and minute (0-59) of t.
int localHour(base::SystemTime t);
int localMinute(base::SystemTime t);

// Whether a failed framework call certainly wrote nothing to the framework:
// no connection, or the circuit breaker refused it. Anything else (a refusal,
// a time-out or a lost connection after the frame went out, a failed write)
// may have reached the framework and is never sent again.
bool failedBeforeWrite(const base::Error& err);

}  // namespace plugin::chime
