/*
 * Compares the number formatters with fixed expected texts and tries the checked arithmetic at its
 * limits. The float table runs each value through both styles, so a row shows directly where they
 * part. The other tests cover the loose form and the results that must be refused.
 */
#include "base/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

struct FloatCase {
  double v;
  const char* g;     // strconv.FormatFloat(v, 'g', -1, 64)
  const char* json;  // encoding/json
};

TEST(FormatTest, FloatTextsMatchGo) {
  // Several rows sit on the switch points: 0.00001 and 1e6 already use an exponent in the first
  // style but stay plain in JSON. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // literal itself becomes 9007199254740992.
  const FloatCase cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {3, "3", "3"},
      {-3, "-3", "-3"},
      {0.1, "0.1", "0.1"},
      {1.5, "1.5", "1.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {0.0000001, "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {123456.5, "123456.5", "123456.5"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {-1234567.25, "-1.23456725e+06", "-1234567.25"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15", "9007199254740992"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatV(c.v), c.g) << c.g;
    EXPECT_EQ(FormatJSONNumber(c.v), c.json) << c.json;
  }
  EXPECT_EQ(FormatFloatV(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatV(INFINITY), "+Inf");
  EXPECT_EQ(FormatFloatV(-INFINITY), "-Inf");
}

TEST(FormatTest, LooseNumberKeepsIntegralDigits) {
  const std::pair<double, const char*> cases[] = {
      {123456789012.0, "123456789012"},     // a group number stored as a number
      {-1e6, "-1000000"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},  // 2^53 itself is no longer exact
      {1.5, "1.5"},
      {1e-05, "1e-05"},
      {-0.0, "0"},
  };
  // The last row shows that this form drops the sign of negative zero, unlike FormatFloatV.
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatLooseNumber(v), want);
}

TEST(FormatTest, CheckedArithmeticStaysWithinSafeIntegers) {
  EXPECT_EQ(CheckedAdd(kMaxSafeInteger - 1, 1), kMaxSafeInteger);
  EXPECT_EQ(CheckedAdd(kMaxSafeInteger, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(-kMaxSafeInteger, -1), std::nullopt);
  // Here the sum does not even fit int64_t, while the two cases above only leave the narrower
  // range.
  EXPECT_EQ(CheckedAdd(INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(-5, 3), -2);
  EXPECT_EQ(CheckedMul(1 << 26, 1 << 26), int64_t{1} << 52);
  // 2^27 * 2^26 is 2^53, one above the largest accepted value.
  EXPECT_EQ(CheckedMul(1 << 27, 1 << 26), std::nullopt);
  EXPECT_EQ(CheckedMul(INT64_MAX, 2), std::nullopt);
  EXPECT_EQ(CheckedMul(-3, 7), -21);
}

}  // namespace
}  // namespace base
