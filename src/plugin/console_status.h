// Pure helpers of the console status. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/time.h"

namespace plugin {

// online_duration_seconds of an account: 0 unless the trimmed status is "1";
// the trimmed online time as a positive integer, divided by 1000 above
// 999,999,999,999 (milliseconds), turned into seconds since then above
// 999,999,999 (a Unix time), else taken as seconds; never negative.
int64_t frameworkOnlineDuration(std::string_view status, std::string_view online_time, base::SystemTime now);

}  // namespace plugin
