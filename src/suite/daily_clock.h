// The daily clock of a scheduled task ("8:5", "23时58分", "7点30"), one
// reading for the task commands, the scheduler and the console, so a time
// one of them takes the others take too. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace suite {

// The hour and minute of a daily clock text, without allocating (the scans
// read every row's schedule at every tick).
struct DailyClock {
  bool form_ok = false;  // the text has the clock form
  int hour = 0;
  int minute = 0;
  bool valid() const { return form_ok && hour <= 23 && minute <= 59; }
};
DailyClock parseDailyClock(std::string_view text);
// "8:5" → "08:05", "23时58分" → "23:58", "7点30" → "07:30". Errors:
// "时间格式应为 23时58分 或 23:58", "时间必须在 00:00 到 23:59 之间".
base::Result<std::string> normalizeDailyClock(std::string_view text);

}  // namespace suite
