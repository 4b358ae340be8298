/*
 * Pins down how the store reads loosely typed JSON as text, lists, integers, switches and
 * instants, and how it writes instants back. Tables and loops of inputs drive the readers, and a
 * failing case prints its input. The round-trip test compares instants instead of strings, because
 * the written text depends on the machine's zone. The last test changes TZ for the whole process
 * and puts it back, so nothing else may rely on the local zone while it runs.
 */
#include "datastore/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace datastore {
namespace {

using nlohmann::json;

// The JSON library keeps signed, unsigned and floating numbers as separate kinds, so the table
// holds all three: 12345.0 is a double yet must print without a fraction, and 18446744073709551615
// fits only the unsigned kind.
TEST(StoreStringTest, TextForms) {
  const struct {
    json v;
    std::string want;
  } cases[] = {
      {json(), ""},
      {json(" a b \t"), "a b"},
      {json("\u3000x\u00a0"), "x"},           // ideographic and no-break spaces trim
      {json("\u200bx"), "\u200bx"},            // zero-width space is no white space
      {json(12345.0), "12345"},
      {json(1234567.0), "1234567"},            // integral below 2^53: digits
      {json(int64_t{-42}), "-42"},
      {json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(0.5), "0.5"},
      {json(1e20), "1e+20"},                   // at or above 2^53: Go's %v
      {json(true), "true"},
      {json(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(storeString(c.v), c.want) << c.v.dump();
}

TEST(StoreStringsTest, SplitsTextsAndReadsLists) {
  using V = std::vector<std::string>;
  // Adjacent separators leave empty pieces, here between the comma and the blank and between the
  // two semicolons; both are dropped, so four texts remain.
  EXPECT_EQ(storeStrings(json("a, b;;c\nd")), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(storeStrings(json("a\uff0cb")), (V{"a\uff0cb"}));  // full-width comma is no separator
  EXPECT_EQ(storeStrings(json("a\u3001b")), (V{"a\u3001b"}));
  EXPECT_EQ(storeStrings(json("   ")), V{});
  EXPECT_EQ(storeStrings(json(",a\tb,")), (V{"a\tb"}));  // tab stays inside a piece
  // The null element reads as an empty text and is dropped like the empty one, which leaves three
  // of the five elements.
  EXPECT_EQ(storeStrings(json::array({" a", "", 5.0, nullptr, 123456789.0})), (V{"a", "5", "123456789"}));
  // A lone scalar is not taken as a list of one: 5.0 gives "5" inside a list but nothing by
  // itself.
  for (const json& v : {json(), json(5.0), json(true), json::object({{"a", "b"}})}) {
    EXPECT_TRUE(storeStrings(v).empty()) << v.dump();
  }
}

// The kind of the value decides the rule: the number 4.0 is valid, the text "4.0" is not. One past
// the limit, the text "9223372036854775808" still yields kMax, so only the valid flag tells a
// clamped result from a real one.
TEST(StoreIntegerTest, Forms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    json v;
    int64_t value;
    bool valid;
  } cases[] = {
      {json(" 42 "), 42, true},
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
      {json(4.0), 4, true},
      {json(4.5), 4, false},
      {json(-4.5), -4, false},
      {json(1e300), kMax, false},
      {json(std::nan("")), 0, false},
      {json(std::numeric_limits<double>::infinity()), kMax, false},
      {json(int64_t{-3}), -3, true},
      {json(uint64_t{18446744073709551615u}), kMax, false},
      {json(true), 0, false},
      {json(), 0, false},
      {json::array({1}), 0, false},
  };
  for (const auto& c : cases) {
    StoreInteger got = storeInteger(c.v);
    EXPECT_EQ(got.valid, c.valid) << c.v.dump();
    // An invalid result from anything but a text is checked for its flag alone; the value column
    // is not compared for those rows.
    if (c.valid || c.v.is_string()) {
      EXPECT_EQ(got.value, c.value) << c.v.dump();
    }
  }
}

TEST(StoreBoolTest, Forms) {
  // 0.5 must count as on, so a number may not be cut to an integer before the test against zero.
  for (const json& v : {json(" TRUE "), json("Enabled"), json("是"), json("开启"), json("1"), json(2.0),
                        json(0.5), json(int64_t{-1}), json(true)}) {
    EXPECT_TRUE(storeBool(v)) << v.dump();
  }
  for (const json& v : {json("yes"), json("on"), json("0"), json(0.0), json("false"), json("否"),
                        json("关闭"), json(), json(false), json::array({1}), json::object()}) {
    EXPECT_FALSE(storeBool(v)) << v.dump();
  }
}

TEST(StoreTimeTest, ParsesRFC3339Only) {
  StoreTime a = storeTime(json(" 2026-03-01T08:30:00+08:00 "));
  ASSERT_TRUE(a.valid);
  StoreTime b = storeTime(json("2026-03-01T00:30:00.5Z"));
  ASSERT_TRUE(b.valid);
  // 08:30 at +08:00 is 00:30 UTC, so the half-second fraction is all that separates the two
  // instants.
  EXPECT_EQ(b.time - a.time, std::chrono::milliseconds(500));

  for (const char* bad : {"2026-03-01 08:30:00Z", "2026-03-01T08:30:00", "2026-02-30T00:00:00Z",
                          "2026-03-01T24:00:00Z", "2026-03-01T08:30:00+0800", "2026-03-01T08:30:00.Z",
                          "2026-03-01T08:30:00Zx", "26-03-01T08:30:00Z"}) {
    EXPECT_FALSE(storeTime(json(bad)).valid) << bad;
  }
  EXPECT_FALSE(storeTime(json(1700000000.0)).valid);
  EXPECT_FALSE(storeTime(json()).valid);
}

// Times as the store reads the file's members.
bool parseStoreTime(std::string_view text, base::SystemTime& out) {
  // Clamp lets a year-1 text come out as SystemTime::min() instead of failing; out is left alone
  // when the text does not parse.
  auto t = base::ParseRFC3339(text, base::TimeRange::Clamp);
  if (!t) return false;
  out = *t;
  return true;
}

TEST(StoreTimeTest, FormatRoundTripsAndZeroTime) {
  base::SystemTime t;
  ASSERT_TRUE(parseStoreTime("0001-01-01T00:00:00Z", t));
  EXPECT_EQ(t, base::SystemTime::min());
  EXPECT_EQ(formatStoreTime(t), "0001-01-01T00:00:00Z");

  // The last text lies one nanosecond before the epoch, where the count is negative and the
  // fraction must still come out as nine nines.
  for (const char* text : {"2026-12-14T09:51:15.123456789Z", "2024-02-29T23:59:59.1Z", "1970-01-01T00:00:00Z",
                           "1969-12-31T23:59:59.999999999Z"}) {
    ASSERT_TRUE(parseStoreTime(text, t)) << text;
    base::SystemTime back;
    ASSERT_TRUE(parseStoreTime(formatStoreTime(t), back)) << formatStoreTime(t);
    EXPECT_EQ(back, t) << text;
  }
}

TEST(StoreTimeTest, FormatUsesLocalOffset) {
  const char* old = getenv("TZ");
  // Copied because the setenv below may invalidate the text that getenv returned; old serves
  // afterwards only to tell whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  base::SystemTime t;
  ASSERT_TRUE(parseStoreTime("2026-01-02T03:04:05.25Z", t));
  // A different quarter hour than any earlier test call, so no cached offset applies.
  EXPECT_EQ(formatStoreTime(t), "2026-01-02T11:04:05.25+08:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored TZ, as the call after the first setenv did for the
  // changed one.
  tzset();
}

}  // namespace
}  // namespace datastore
