#include "plugin/chatconfig/common.h"

#include "base/text.h"
#include "plugin/services/reply.h"

namespace plugin::chatconfig::internal {

std::string withoutMarkers(std::string_view text) {
  std::string out = base::ReplaceAll(text, "\xEF\x80\x80", "");
  return base::ReplaceAll(out, "\xEF\x80\x81", "");
}

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) return std::nullopt;
    if (__builtin_sub_overflow(value, int64_t{digit}, &value)) return std::nullopt;  // negatives reach INT64_MIN
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace plugin::chatconfig::internal
