#include "plugin/patterns.h"

#include <re2/re2.h>

namespace plugin {

namespace {

// Never destroyed: handlers on any thread may use them up to the exit.
const re2::RE2& compile(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new re2::RE2(pattern, opts);
}

}  // namespace

const re2::RE2& DailyClockPattern() {
  static const re2::RE2& re = compile(R"(^(\d{1,2})\s*(?:时|点|:)\s*(\d{1,2})(?:\s*分)?$)");
  return re;
}

const re2::RE2& DurationUnitPattern() {
  static const re2::RE2& re = compile(R"((?i)(\d+)\s*(秒|秒钟|s|分钟|分|m|小时|时|h|天|d))");
  return re;
}

const re2::RE2& QQNumberPattern() {
  static const re2::RE2& re = compile(R"(\b[1-9][0-9]{4,11}\b)");
  return re;
}

}  // namespace plugin
