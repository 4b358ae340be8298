/*
 * Turns doubles and text into whole numbers under the caller's rules. The text readers build on
 * each other: ParseWholeText drops the reason from ReadWholeText, which handles blanks and sign
 * and leaves the magnitude to ReadDigits.
 */
#include "base/numbers.h"

#include <cmath>

#include "base/text.h"

namespace base {

std::optional<int64_t> WholeFromDouble(double v, const WholeRules& rules) {
  if (std::isnan(v)) return std::nullopt;
  if (std::isinf(v)) {
    if (!rules.clamp_infinity) return std::nullopt;
    return v > 0 ? rules.max : rules.min;
  }
  const double t = std::trunc(v);
  // 2^63 is exact as a double; everything below it converts without
  // overflow and is compared as an integer.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting a double outside int64 is undefined, so the bounds test must come first in each
  // condition. With max = 30, t = 31 is cast and found above, while 1e300 is above without any
  // cast.
  const bool above = t >= kTwo63 || (t > -kTwo63 && static_cast<int64_t>(t) > rules.max);
  const bool below = t < -kTwo63 || (t < kTwo63 && static_cast<int64_t>(t) < rules.min);
  if (above || below) {
    if (!rules.clamp) return std::nullopt;
    return above ? rules.max : rules.min;
  }
  return static_cast<int64_t>(t);
}

std::optional<uint64_t> ReadDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, as unsigned overflow would wrap silently. With v =
    // 1844674407370955161, d = 5 still fits (2^64-1), but d = 6 lowers the quotient to
    // 1844674407370955160 and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

tl::expected<int64_t, WholeTextError> ReadWholeText(std::string_view text, const WholeTextRules& rules) {
  if (rules.trim) text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && text.front() == '+') {
    if (!rules.plus) return tl::unexpected(WholeTextError::kSyntax);
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    if (!rules.minus) return tl::unexpected(WholeTextError::kSyntax);
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return tl::unexpected(WholeTextError::kSyntax);
  // Scanned before the value is computed, so an overlong number with a stray letter is a syntax
  // error and not a range error.
  for (char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(WholeTextError::kSyntax);
  }
  // Digits only from here: ReadDigits fails only past 2^64-1.
  const std::optional<uint64_t> magnitude = ReadDigits(text);
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of INT64_MIN
  if (!magnitude || *magnitude > kMaxMagnitude || (!negative && *magnitude == kMaxMagnitude)) {
    return tl::unexpected(WholeTextError::kRange);
  }
  // Negated while unsigned, because 2^63 has no positive int64 form: 0 - 2^63 wraps to 2^63, which
  // converts to INT64_MIN.
  const int64_t v = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  if (v < rules.min || v > rules.max) return tl::unexpected(WholeTextError::kRange);
  return v;
}

std::optional<int64_t> ParseWholeText(std::string_view text, const WholeTextRules& rules) {
  auto v = ReadWholeText(text, rules);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace base
