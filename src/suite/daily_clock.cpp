/*
 * Parses a time of day such as 23时58分 or 23:58 and formats it as HH:MM. The helpers cut what they
 * match off the front of one shared view; parseDailyClock checks the form and normalizeDailyClock
 * then the range, with a message for each failure.
 */
#include "suite/daily_clock.h"

#include <fmt/format.h>

#include "base/text.h"

namespace suite {
namespace {

bool asciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void skipBlanks(std::string_view& s) {
  while (!s.empty() && asciiBlank(s.front())) s.remove_prefix(1);
}

// One or two ASCII digits.
bool takeNumber(std::string_view& s, int* out) {
  int n = 0;
  // Counts up to three digits so that a third one is seen and refused: "123" fails instead of
  // giving 12 with a 3 left over.
  size_t i = 0;
  while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0');
  if (i == 0 || i > 2) return false;
  s.remove_prefix(i);
  *out = n;
  return true;
}

bool takeWord(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

DailyClock parseDailyClock(std::string_view text) {
  DailyClock out;
  std::string_view s = base::TrimSpace(text);
  int hour = 0;
  int minute = 0;
  if (!takeNumber(s, &hour)) return out;
  skipBlanks(s);
  if (!takeWord(s, "时") && !takeWord(s, "点") && !takeWord(s, ":")) return out;
  skipBlanks(s);
  if (!takeNumber(s, &minute)) return out;
  // The closing 分 is optional, but no other text may follow the minute.
  if (!s.empty()) {
    skipBlanks(s);
    if (!takeWord(s, "分") || !s.empty()) return out;
  }
  out.form_ok = true;
  out.hour = hour;
  out.minute = minute;
  return out;
}

base::Result<std::string> normalizeDailyClock(std::string_view text) {
  DailyClock c = parseDailyClock(text);
  if (!c.form_ok) return base::Fail("时间格式应为 23时58分 或 23:58");
  if (!c.valid()) return base::Fail("时间必须在 00:00 到 23:59 之间");
  // Pads both numbers to two digits, so 9点5 becomes 09:05.
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

}  // namespace suite
