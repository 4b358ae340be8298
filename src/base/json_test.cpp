/*
 * Pins the exact bytes the writer produces and the limits the readers keep. Writer tests compare
 * whole strings, so a change in key order, escaping, number form or blanks fails them. Reader
 * tests cover replaced bytes, refused text and nesting on both sides of the bound, using brackets
 * generated by one helper. The last tests send text through parser and writer together and run the
 * loose integer rule over a table of stored forms.
 */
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
  // Each stray byte gets its own replacement, so the cut-off sequence e4 b8 gives two. The
  // explicit length 4 keeps the leading NUL in the string, and 0x7f passes through unescaped. The
  // literal is split after \xff because the hex escape would otherwise take in the "b".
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
  // Byte order puts "B" (0x42) before "a" (0x61) and "é" (first byte 0xc3) after "z". 1.0 loses
  // its fraction, 1e6 is written out in full, while 1e21 and 1e-7 keep an exponent. The largest
  // uint64 must not pass through a double, which would round it.
  json v = json::parse(R"({"z":1,"a":[1.0,-2,18446744073709551615,0.1,1e6,1e21,1e-7],
                           "B":{"y":true,"x":null},"é":"","e":{},"f":[]})");
  auto text = WriteJSON(v);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"B":{"x":null,"y":true},"a":[1,-2,18446744073709551615,0.1,1000000,1e+21,1e-7],)"
            R"("e":{},"f":[],"z":1,"é":""})");
}

TEST(JsonWriterTest, IndentMatchesMarshalIndent) {
  // Streamed members keep the order of the calls, so "version" stays ahead of "empty_obj"; only
  // free-form objects are sorted.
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

  // An empty container stays on one line at the top level too, and a scalar gains nothing from
  // indentation but the requested newline.
  auto top = WriteJSON(json::array(), 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "[]");
  auto scalar = WriteJSON(json("x"), 2, true);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, "\"x\"\n");
}

TEST(JsonWriterTest, CompactStreamAndRaw) {
  JsonWriter w;
  // Raw text counts as an ordinary element, so the commas before and after it come from the
  // writer.
  w.BeginArray().Uint(7).Raw(R"({"pre":"made"})").Null().BeginArray().EndArray().EndArray();
  auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([7,{"pre":"made"},null,[]])");
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    JsonWriter w;
    // The chain goes on after the bad number: EndObject must still be callable, and the error
    // stays until Finish.
    w.BeginObject().Key("x").Double(bad).EndObject();
    EXPECT_FALSE(w.ok());
    auto text = w.Finish();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("unsupported value"), std::string::npos);
  }
  // The failure must also come out of a number nested inside a free-form value.
  EXPECT_FALSE(WriteJSON(json{{"a", json::array({1, NAN})}}));
}

TEST(ParseJSONTest, SanitisesAndReportsCorrupt) {
  auto v = ParseJSON("{\"k\":\"a\xff" "b\"}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["k"], "a\uFFFD" "b");

  // Text after a complete value is an error here, whereas ParseFirstJSONValue leaves it unread.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << bad;
  }
}

// Wraps inner in depth arrays: nested(2, "1") is "[[1]]". With no inner text the innermost array
// is empty and still counts as a level.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseJSONTest, NestingIsBoundedWhileParsing) {
  // Far deeper than any stack could recurse: refused, not crashed.
  for (size_t depth : {size_t(kMaxJSONDepth) + 1, size_t(20000), size_t(400000)}) {
    // 65 is the smallest depth refused; the larger ones must give the same message rather than
    // exhaust the stack.
    auto r = ParseJSON(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), "json: exceeded max depth 64");
    EXPECT_FALSE(ParseFirstJSONValue(nested(depth))) << depth;
  }
  // Objects count as arrays do; brackets inside strings do not count.
  std::string objects;
  // 64 objects around a scalar are exactly at the bound; putting "[]" in place of the 1 makes
  // level 65.
  for (int i = 0; i < kMaxJSONDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(ParseJSON(objects + "1" + std::string(kMaxJSONDepth, '}')));
  EXPECT_FALSE(ParseJSON(objects + "[]" + std::string(kMaxJSONDepth, '}')));
  // The string holds an escaped quote before its last brackets, so a scan that took that quote as
  // the end would count them and refuse the text.
  auto ok = ParseJSON(nested(kMaxJSONDepth, "\"[[[\\\"{{\""));
  ASSERT_TRUE(ok) << ok.error().message();

  // The files' readers allow their own bound.
  EXPECT_TRUE(ParseJSON(nested(kMaxFileJSONDepth), kMaxFileJSONDepth));
  EXPECT_FALSE(ParseJSON(nested(kMaxFileJSONDepth + 1), kMaxFileJSONDepth));

  // The first value is read; what follows is not.
  auto first = ParseFirstJSONValue(nested(kMaxJSONDepth) + " junk " + nested(kMaxJSONDepth + 1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->is_array());
  // The lone surrogate escape is refused here, though ParseJSON replaces it.
  for (const char* bad : {"", "{", "[1,]", "nul", "[\"\\ud800\"]"}) EXPECT_FALSE(ParseFirstJSONValue(bad)) << bad;
}

TEST(JSONNestingTest, TextAndValues) {
  struct Case {
    std::string text;
    int max;
    bool exceeds;
  };
  const std::string many_flat = "[" + std::string(200, '{') + "]";  // not JSON; only the depth matters
  // A count of opening brackets alone cannot decide: 100 nested arrays followed by "[]" hold 101
  // brackets but reach depth 100. In the string cases, an escaped quote leaves the string open and
  // hides the 100 brackets, while an escaped backslash lets the next quote close it, so they
  // count.
  const Case cases[] = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {nested(64), 64, false},
      {nested(65), 64, true},
      {"[" + std::string(100, '[') + "]", 1, true},
      {std::string(100, '[') + std::string(100, ']') + "[]", 100, false},
      // Many brackets, little depth: the slow path stays exact.
      {[] { std::string s = "["; for (int i = 0; i < 100; ++i) s += "[],{}"; return s + "]"; }(), 2, false},
      // Brackets in strings, escaped quotes in strings.
      {"[\"" + std::string(100, '[') + "\"]", 1, false},
      {"[\"\\\"" + std::string(100, '[') + "\"]", 1, false},
      {"[\"\\\\\"" + std::string(100, '[') + "]", 1, true},
      {many_flat, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONNestingExceeds(c.text, c.max), c.exceeds) << c.text.substr(0, 40) << " " << c.max;
  }

  EXPECT_FALSE(JSONValueNestingExceeds(json(5), 0));
  EXPECT_TRUE(JSONValueNestingExceeds(json::object(), 0));
  // The object is level 1, the array under "a" level 2 and [2] level 3; the shallower "b" must not
  // lower the result.
  const auto three = json::parse(R"({"a":[1,[2]],"b":{}})");
  EXPECT_FALSE(JSONValueNestingExceeds(three, 3));
  EXPECT_TRUE(JSONValueNestingExceeds(three, 2));
  // A value built in memory, far too deep to walk recursively.
  json deep = json::array();
  // Each round moves the chain into a new outer array; copying it would recurse through every
  // level. Starting from one array, 400000 rounds give depth 400001, the exact bound accepted
  // below.
  for (int i = 0; i < 400000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_TRUE(JSONValueNestingExceeds(deep));
  EXPECT_FALSE(JSONValueNestingExceeds(deep, 400001));
}

TEST(ParseJSONTest, UnpairedSurrogateEscapesBecomeReplacementChars) {
  auto v = ParseJSON(R"(["\ud83d\ude00","\ud800x","\udc00","\ud800\u0041","\\ud800","\uD800"])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, json::parse(R"(["\ud83d\ude00","\ufffdx","\ufffd","\ufffdA","\\ud800","\ufffd"])"));
}

TEST(ParseJSONTest, RoundTripsThroughTheWriter) {
  // The keys are already sorted and "<" already escaped, so the output can equal the input byte
  // for byte. The integer is -(2^53 + 1), which a double cannot hold exactly.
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
  // An invalid result still carries a defined value: out-of-range input gives the nearest limit,
  // and 4.5 and -4.5 give 4 and -4, cut toward zero. Infinity gives 0, unlike the finite 1e300. A
  // fraction of zero is accepted in a double (3001.0) but not in text ("4.0").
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
    // For NaN and infinity the failure message reads "null", as dump() writes non-finite numbers
    // that way.
    EXPECT_EQ(got.valid, c.valid) << c.v.dump();
    EXPECT_EQ(got.value, c.value) << c.v.dump();
  }
}

}  // namespace
}  // namespace base
