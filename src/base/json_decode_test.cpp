/*
 * Pins which JSON literals become an int64 and how refused values are worded in errors. Each
 * literal is parsed first, so the cases also depend on how nlohmann stores it.
 */
#include "base/json_decode.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using ojson = nlohmann::ordered_json;

TEST(JsonDecode, IntegerFieldsTakeOnlyIntegralLiteralsThatFit) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
    const char* described;
  };
  // Non-negative literals are stored unsigned, so the two around INT64_MAX differ only by the
  // range check. 1.0 and 1e3 are whole but stored as floats, so they yield nothing.
  const Case cases[] = {
      {"42", 42, "number 42"},
      {"-9223372036854775808", INT64_MIN, "number -9223372036854775808"},
      {"9223372036854775807", INT64_MAX, "number 9223372036854775807"},
      {"9223372036854775808", std::nullopt, "number 9223372036854775808"},
      {"1.0", std::nullopt, "number 1.0"},
      {"1e3", std::nullopt, nullptr},  // text form not pinned
      {"\"7\"", std::nullopt, "string"},
      {"true", std::nullopt, "bool"},
      {"[]", std::nullopt, "array"},
      {"{}", std::nullopt, "object"},
      {"null", std::nullopt, "value"},
  };
  for (const auto& c : cases) {
    const ojson v = ojson::parse(c.text);
    EXPECT_EQ(DecodeInt64(v), c.want) << c.text;
    // A null description skips the wording check; passing it to EXPECT_EQ would be invalid.
    if (c.described != nullptr) {
      EXPECT_EQ(DescribeJSONValue(v), c.described) << c.text;
    }
  }
}

TEST(JsonDecode, TypeErrorNamesValueAndTarget) {
  Error e = UnmarshalTypeError(ojson::parse("\"x\""), "field sdk.port of type int64");
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into field sdk.port of type int64");
  EXPECT_EQ(e.kind(), ErrorKind::Corrupt);
}

}  // namespace
}  // namespace base
