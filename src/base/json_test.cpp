#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using nlohmann::json;

std::string goQuoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapesMatchGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"a\xff" "b\xe4\xb8", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuoted(in), want) << want;
}

TEST(JsonWriterTest, ValuesKeepNumberKindsAndSortKeys) {
  json v = json::parse(R"({"z":1,"a":[1.0,-2,18446744073709551615,0.1,1e6,1e21,1e-7],
                           "B":{"y":true,"x":null},"é":"","e":{},"f":[]})");
  auto text = WriteJSON(v);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"B":{"x":null,"y":true},"a":[1,-2,18446744073709551615,0.1,1000000,1e+21,1e-7],)"
            R"("e":{},"f":[],"z":1,"é":""})");
}

TEST(JsonWriterTest, IndentMatchesMarshalIndent) {
  JsonWriter w(2);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("empty_obj").BeginObject().EndObject();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("list").BeginArray().String("a").BeginObject().Key("k").Bool(false).EndObject().EndArray();
  w.Key("nested").BeginObject().Key("n").Double(2.5).EndObject();
  w.EndObject();
  auto text = w.Finish(true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"n\": 2.5\n"
            "  }\n"
            "}\n");

  auto top = WriteJSON(json::array(), 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "[]");
  auto scalar = WriteJSON(json("x"), 2, true);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, "\"x\"\n");
}

TEST(JsonWriterTest, CompactStreamAndRaw) {
  JsonWriter w;
  w.BeginArray().Uint(7).Raw(R"({"pre":"made"})").Null().BeginArray().EndArray().EndArray();
  auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([7,{"pre":"made"},null,[]])");
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    JsonWriter w;
    w.BeginObject().Key("x").Double(bad).EndObject();
    EXPECT_FALSE(w.ok());
    auto text = w.Finish();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("unsupported value"), std::string::npos);
  }
  EXPECT_FALSE(WriteJSON(json{{"a", json::array({1, NAN})}}));
}

TEST(ParseJSONTest, SanitisesAndReportsCorrupt) {
  auto v = ParseJSON("{\"k\":\"a\xff" "b\"}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["k"], "a\uFFFD" "b");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << bad;
  }

  // Go's decoder refuses nesting beyond 10000; so do we, without recursing.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  std::string ok(100, '[');
  ok += "\"[[[\"" + std::string(100, ']');
  EXPECT_TRUE(ParseJSON(ok));
}

TEST(ParseJSONTest, UnpairedSurrogateEscapesBecomeReplacementChars) {
  auto v = ParseJSON(R"(["\ud83d\ude00","\ud800x","\udc00","\ud800\u0041","\\ud800","\uD800"])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, json::parse(R"(["\ud83d\ude00","\ufffdx","\ufffd","\ufffdA","\\ud800","\ufffd"])"));
}

TEST(ParseJSONTest, RoundTripsThroughTheWriter) {
  const char* text = R"({"a":[1,2.5,"x\u003cy"],"b":{"c":null,"d":false},"n":-9007199254740993})";
  auto v = ParseJSON(text);
  ASSERT_TRUE(v);
  auto out = WriteJSON(*v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

// Stored ports, counts and sort keys come as numbers or as their text.
TEST(ReadLooseIntegerTest, Forms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    json v;
    int64_t value;
    bool valid;
  } cases[] = {
      {json("3001"), 3001, true},
      {json(" 42 "), 42, true},
      {json("\u3000" "42\n"), 42, true},  // ideographic space trimmed
      {json("+7"), 7, true},
      {json("-7"), -7, true},
      {json("4.0"), 0, false},
      {json("0x10"), 0, false},
      {json("1_000"), 0, false},
      {json("1 0"), 0, false},
      {json("+"), 0, false},
      {json(""), 0, false},
      {json("9223372036854775807"), kMax, true},
      {json("-9223372036854775808"), kMin, true},
      {json("9223372036854775808"), kMax, false},
      {json("-99999999999999999999"), kMin, false},
      {json(3001.0), 3001, true},
      {json(4.5), 4, false},
      {json(-4.5), -4, false},
      {json(1e300), kMax, false},
      {json(-1e300), kMin, false},
      {json(std::nan("")), 0, false},
      {json(std::numeric_limits<double>::infinity()), 0, false},
      {json(int64_t{-3}), -3, true},
      {json(uint64_t{3001}), 3001, true},
      {json(uint64_t{18446744073709551615u}), kMax, false},
      {json(true), 0, false},
      {json(), 0, false},
      {json::array({1}), 0, false},
      {json::object({{"a", 1}}), 0, false},
  };
  for (const auto& c : cases) {
    const LooseInteger got = ReadLooseInteger(c.v);
    EXPECT_EQ(got.valid, c.valid) << c.v.dump();
    EXPECT_EQ(got.value, c.value) << c.v.dump();
  }
}

}  // namespace
}  // namespace base
