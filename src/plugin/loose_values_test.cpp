/*
 * Pins down how loosely typed JSON values are read, mostly through tables that pair an input with
 * its expected result. The cases sit at the edges: wrong types, absent keys, blanks, number
 * formats and bad patterns. They share no fixture, but the matching cases run twice to cover the
 * process-wide expression cache.
 */
#include "plugin/loose_values.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace plugin {
namespace {

using nlohmann::json;

TEST(LooseValues, Str) {
  // The key u holds 2^53 + 1, the first whole number a double can't represent, so its text shows
  // the rounding.
  const json v = {{"t", "  12345 "},  {"b", true},    {"n", 123456789}, {"d", 123456789.0},
                  {"f", 2.5},         {"big", 1e20},  {"neg", -120},    {"null", nullptr},
                  {"u", 9007199254740993ULL},         {"list", {"a", 1, nullptr}}, {"tiny", 0.00001}};
  const std::pair<const char*, const char*> cases[] = {
      {"t", "12345"},
      {"b", "true"},
      // Whole numbers below 2^53 read back as their digits, so a QQ number
      // stored as a JSON number still matches.
      {"n", "123456789"},
      {"d", "123456789"},
      {"f", "2.5"},
      {"big", "1e+20"},
      {"neg", "-120"},
      {"null", ""},
      {"missing", ""},
      {"u", "9.007199254740992e+15"},
      {"list", "[a 1 <nil>]"},
      {"tiny", "1e-05"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(str(v, key), want) << key;
  // A list and a null stand in for values that are not objects; both read as having no keys.
  EXPECT_EQ(str(json::array({1}), "x"), "");
  EXPECT_EQ(str(json(), "x"), "");
}

TEST(LooseValues, Num) {
  // Each text probes one rule: b has a leading blank, c trailing text, j overflows a double, k has
  // no digit and l no digit before the point. All but l give 0.
  const json v = {{"a", "30"}, {"b", " 30"}, {"c", "30秒"}, {"d", "1e3"}, {"e", true}, {"f", 2.5},
                  {"g", 7},    {"h", "-1.5"}, {"i", ""},    {"j", "1e400"}, {"k", "."}, {"l", "+.5"}};
  const std::pair<const char*, double> cases[] = {
      {"a", 30}, {"b", 0}, {"c", 0}, {"d", 1000}, {"e", 0}, {"f", 2.5}, {"g", 7},
      {"h", -1.5}, {"i", 0}, {"j", 0}, {"k", 0}, {"l", 0.5}, {"missing", 0},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(num(v, key), want) << key;
}

TEST(LooseValues, StringsAny) {
  using V = std::vector<std::string>;
  // Neighbouring separators make no empty entries.
  EXPECT_EQ(stringsAny(json("123, 456;;789")), (V{"123", "456", "789"}));
  EXPECT_EQ(stringsAny(json("甲，乙")), (V{"甲，乙"}));  // a full-width comma is no separator
  // Tab and carriage return do not separate, and pieces of a text are not trimmed, so both stay in
  // the first piece.
  EXPECT_EQ(stringsAny(json("a\tb\r\nc")), (V{"a\tb\r", "c"}));
  EXPECT_EQ(stringsAny(json::array({"a", " ", 5, nullptr, " b "})), (V{"a", "5", "<nil>", "b"}));
  // A lone number is not taken as a list of one.
  EXPECT_EQ(stringsAny(json(12345)), V{});
  EXPECT_EQ(stringsAny(json::object()), V{});
  EXPECT_EQ(stringsAny(json()), V{});
  EXPECT_EQ(stringsAny(json(" ,; \n")), V{});
}

TEST(LooseValues, Switches) {
  // Texts count only when they match exactly, so "True", " 1" and "on" are off, while any non-zero
  // number is on, even 0.5.
  const std::pair<json, bool> cases[] = {
      {json("开启"), true},  {json("关闭"), false}, {json("True"), false}, {json("true"), true},
      {json(1), true},       {json(0), false},      {json("0"), false},    {json("1"), true},
      {json("enabled"), true}, {json(" 1"), false}, {json("on"), false},  {json(0.5), true},
      {json(nullptr), false},  {json::array({1}), false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(asBool(v), want) << v.dump();

  EXPECT_FALSE(boolv(json::object(), "x"));
  EXPECT_TRUE(boolv(json{{"x", "开启"}}, "x"));
  EXPECT_TRUE(enabled(json::object()));
  // A null enabled key switches the row off, whereas an absent key leaves it on.
  EXPECT_FALSE(enabled(json{{"enabled", nullptr}}));
  EXPECT_FALSE(enabled(json{{"enabled", "false"}}));
  EXPECT_TRUE(enabled(json{{"enabled", 1}}));
}

TEST(LooseValues, Matches) {
  // One call of matches with its expected result; the three texts are printed when a case fails.
  struct Case {
    const char* text;
    const char* pattern;
    const char* mode;
    bool want;
  };
  const Case cases[] = {
      {" 你好 ", "你好", "EXACT", true},
      {"你好呀", "你好", "exact", false},
      {"Hello", "hello", "精确", false},
      {"Hello World", "lo wo", " exact", true},  // a blank before the mode: containment
      {"Hello World", "LO WO", "", true},
      {"ÄRGER", "ärg", "contains", true},
      {"abc123", "^[a-z]+\\d+$", "regex", true},
      {"abc", "[", "正则", false},
      {"ABC", "abc", "regex", false},
      {"ABC", "(?i)abc", "REGEX", true},
      {"anything", "   ", "exact", false},
      {"anything", "   ", "regex", false},
      {"anything", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.text, c.pattern, c.mode), c.want) << c.text << " | " << c.pattern << " | " << c.mode;
    // The second call takes the expression from the cache. That includes "[", whose failure to
    // compile is cached and must still match nothing.
    EXPECT_EQ(matches(c.text, c.pattern, c.mode), c.want) << "cached: " << c.pattern;
  }
}

TEST(LooseValues, InGroups) {
  EXPECT_TRUE(inGroups(json::object(), "1"));
  EXPECT_TRUE(inGroups(json{{"groups", json::array()}}, "1"));
  EXPECT_TRUE(inGroups(json{{"groups", "111,222"}}, "222"));
  // Entries are compared whole: "22" is part of "222" but is not listed.
  EXPECT_FALSE(inGroups(json{{"groups", "111,222"}}, "22"));
  // Numbers and texts can be mixed in the list, as 222 reads as "222".
  EXPECT_TRUE(inGroups(json{{"groups", json::array({222, "333"})}}, "222"));
  // The group number passed in is not trimmed, so a leading blank prevents the match.
  EXPECT_FALSE(inGroups(json{{"groups", "111"}}, " 111"));
}

}  // namespace
}  // namespace plugin
