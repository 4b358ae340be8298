// Whole numbers read from loose values and from text: the one reader of each,
// with the rules a caller picks (range, what past it means, signs, blanks).
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "base/format.h"

namespace base {

// How a number becomes a whole number: truncated toward zero, then held to
// [min, max].
struct WholeRules {
  int64_t min = -kMaxSafeInteger;
  int64_t max = kMaxSafeInteger;
  // A finite number past a limit gives that limit; otherwise nothing.
  bool clamp = false;
  // Infinities count as past a limit (so clamp applies); otherwise they
  // give nothing.
  bool clamp_infinity = false;
};

// The exact range of a stored number, past it nothing (the default).
inline constexpr WholeRules kExactWhole{};
// The exact range, past it the nearest limit; infinities give nothing.
inline constexpr WholeRules kExactWholeClamped{.clamp = true};
// Magnitudes below 9.2e18, inside int64 with a margin; past it nothing.
inline constexpr WholeRules kInt64Whole{.min = -9'199'999'999'999'999'999, .max = 9'199'999'999'999'999'999};

// The whole number of v under rules; NaN always gives nothing.
std::optional<int64_t> WholeFromDouble(double v, const WholeRules& rules = kExactWhole);

// How a text may write a whole number.
struct WholeTextRules {
  // Unicode White_Space around the number is dropped first.
  bool trim = false;
  // A leading "+" is accepted.
  bool plus = false;
  // A leading "-" is accepted (otherwise it is a syntax error).
  bool minus = true;
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

enum class WholeTextError {
  kSyntax,  // not one optional sign followed by base-10 digits only
  kRange,   // well formed, outside [min, max] (however many digits)
};

// The number an optional sign and base-10 digits write, under rules. Leading
// zeros are fine; nothing else (blanks unless trimmed, a second sign, a
// fraction, an exponent) is.
tl::expected<int64_t, WholeTextError> ReadWholeText(std::string_view text, const WholeTextRules& rules = {});

// ReadWholeText without the reason.
std::optional<int64_t> ParseWholeText(std::string_view text, const WholeTextRules& rules = {});

// Base-10 digits only (no sign, no blanks, at least one) as an unsigned
// 64-bit number; nothing for anything else or past 2^64-1.
std::optional<uint64_t> ReadDigits(std::string_view text);

}  // namespace base
