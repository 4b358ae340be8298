/*
 * Pins down the edges of the number readers, mostly through tables of input, rules and wanted
 * result. The cases crowd around the limits of exact doubles, of int64 and of uint64, where
 * rounding or overflow would first show. A failing row prints its input, so it can be found
 * without a row number.
 */
#include "base/numbers.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST(WholeFromDoubleTest, Rules) {
  // Uneven limits, so a result taken from the wrong end shows up: inputs past the top must give 30
  // and those past the bottom -100.
  const WholeRules capped{.min = -100, .max = 30, .clamp = true, .clamp_infinity = true};
  // An empty want means the conversion must give nothing.
  struct Case {
    double in;
    WholeRules rules;
    std::optional<int64_t> want;
  };
  // Neighbouring rows differ in one respect. 9007199254740991 is the largest value kExactWhole
  // takes, and one more gives nothing. Truncation comes before the range check, so 30.9 under a
  // maximum of 30 is simply 30. Near 9.2e18 doubles lie 1024 apart, so the nearest one below it is
  // well inside kInt64Whole. 2^63 is one past int64 and clamps to its maximum, while -2^63 is
  // exactly its minimum and needs no clamping.
  const std::vector<Case> cases = {
      {1.9, kExactWhole, 1},
      {-2.9, kExactWhole, -2},
      {-0.5, kExactWhole, 0},
      {9007199254740991.0, kExactWhole, kMaxSafeInteger},
      {-9007199254740991.0, kExactWhole, -kMaxSafeInteger},
      {9007199254740992.0, kExactWhole, std::nullopt},
      {-9007199254740992.0, kExactWhole, std::nullopt},
      {1e300, kExactWhole, std::nullopt},
      {kInf, kExactWhole, std::nullopt},
      {-kInf, kExactWhole, std::nullopt},
      {kNaN, kExactWhole, std::nullopt},
      // Clamped: past the exact range the limit, infinities still nothing.
      {1e300, kExactWholeClamped, kMaxSafeInteger},
      {-1e300, kExactWholeClamped, -kMaxSafeInteger},
      {kInf, kExactWholeClamped, std::nullopt},
      {kNaN, kExactWholeClamped, std::nullopt},
      {42.7, kExactWholeClamped, 42},
      // The int64 margin: 9.2e18 itself is out, the double below it in.
      {9.2e18, kInt64Whole, std::nullopt},
      {-9.2e18, kInt64Whole, std::nullopt},
      {std::nextafter(9.2e18, 0.0), kInt64Whole, static_cast<int64_t>(std::nextafter(9.2e18, 0.0))},
      {1e10, kInt64Whole, 10000000000},
      {9223372036854775808.0, kInt64Whole, std::nullopt},
      // Own limits, infinities clamped too; NaN never.
      {31, capped, 30},
      {30.9, capped, 30},
      {kInf, capped, 30},
      {-kInf, capped, -100},
      {-1e300, capped, -100},
      {kNaN, capped, std::nullopt},
      {9223372036854775808.0, WholeRules{.min = kMin64, .max = kMax64, .clamp = true}, kMax64},
      {-9223372036854775808.0, WholeRules{.min = kMin64, .max = kMax64}, kMin64},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeFromDouble(c.in, c.rules), c.want) << c.in;
}

TEST(ReadWholeTextTest, Rules) {
  const WholeTextRules strict;  // sign "-" only, no blanks, all of int64
  const WholeTextRules loose{.trim = true, .plus = true};
  // Here a refused sign and a refused value can be told apart: "-1" fails on its sign as kSyntax,
  // while "0" is well formed but below min, so kRange.
  const WholeTextRules count{.trim = true, .plus = true, .minus = false, .min = 1, .max = 60};
  using E = WholeTextError;
  struct Case {
    std::string in;
    WholeTextRules rules;
    tl::expected<int64_t, E> want;
  };
  // The int64 limits are tried on both sides, since the negative side reaches one further:
  // 9223372036854775808 is out of range, but the same digits after "-" are the minimum. The
  // 23-digit rows do not even fit uint64, and must still report kRange when they hold digits only.
  const std::vector<Case> cases = {
      {"0", strict, 0},
      {"007", strict, 7},
      {"-5", strict, -5},
      {"-0", strict, 0},
      {"+5", strict, tl::unexpected(E::kSyntax)},
      {" 5", strict, tl::unexpected(E::kSyntax)},
      {"", strict, tl::unexpected(E::kSyntax)},
      {"-", strict, tl::unexpected(E::kSyntax)},
      {"--5", strict, tl::unexpected(E::kSyntax)},
      {"+-5", loose, tl::unexpected(E::kSyntax)},
      {"5x", strict, tl::unexpected(E::kSyntax)},
      {"1.0", strict, tl::unexpected(E::kSyntax)},
      {"1e3", strict, tl::unexpected(E::kSyntax)},
      {"１", strict, tl::unexpected(E::kSyntax)},  // full-width digit
      {"9223372036854775807", strict, kMax64},
      {"9223372036854775808", strict, tl::unexpected(E::kRange)},
      {"-9223372036854775808", strict, kMin64},
      {"-9223372036854775809", strict, tl::unexpected(E::kRange)},
      {"99999999999999999999999", strict, tl::unexpected(E::kRange)},
      {"99999999999999999999999x", strict, tl::unexpected(E::kSyntax)},  // syntax before range
      {"\u3000+12 ", loose, 12},
      {" -12\t", loose, -12},
      {" ", loose, tl::unexpected(E::kSyntax)},
      {"60", count, 60},
      {"61", count, tl::unexpected(E::kRange)},
      {"0", count, tl::unexpected(E::kRange)},
      {"-1", count, tl::unexpected(E::kSyntax)},
      {"+1", count, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadWholeText(c.in, c.rules), c.want) << '"' << c.in << '"';
}

TEST(ReadDigitsTest, DigitsOnly) {
  EXPECT_EQ(ReadDigits("0"), 0u);
  // 2^64-1 is the last value that fits; the next line is one more and must give nothing instead of
  // wrapping to 0.
  EXPECT_EQ(ReadDigits("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ReadDigits("18446744073709551616"), std::nullopt);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1a", "0x1"}) EXPECT_EQ(ReadDigits(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace base
