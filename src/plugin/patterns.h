// The regular expressions the handlers share, compiled once on first use and
// then only read (RE2 objects are safe to use from many threads).
#pragma once

namespace re2 {
class RE2;
}

namespace plugin {

// A clock time such as 8点30分 or 08:30: hour and minute captured.
const re2::RE2& DailyClockPattern();
// One number with a time unit, in any case (mute durations): number and unit
// captured.
const re2::RE2& DurationUnitPattern();
// A QQ number of 5 to 12 digits not beginning with 0, as a whole word.
const re2::RE2& QQNumberPattern();

}  // namespace plugin
