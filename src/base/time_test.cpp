/*
 * Checks the time helpers against fixed instants and exact texts: formatting and parsing RFC 3339,
 * Go-style durations, the fake and real clocks, and the local-time breakdown. Expected values are
 * mostly built from one reference second plus a nanosecond offset, so a wanted text can be worked
 * out by hand. Tests that depend on the local zone install it through a guard object that changes
 * the process environment and puts it back at scope end. Parsers are tried on valid, malformed and
 * out-of-range input, with the error text compared where it matters.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Sets TZ for one scope. The environment belongs to the whole process, so two of these must nest
// or follow each other, as the blocks below do.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. had_ keeps an unset TZ apart from one set to an empty text, which the destructor
    // must restore differently.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The sum is in nanoseconds and is cast to the clock's own tick, which may be coarser on some
// platforms. A negative second takes a positive extra: at(-1, 500'000'000) is half a second before
// the epoch.
SystemTime at(int64_t unix_seconds, int64_t extra_ns = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(unix_seconds) +
                                                                     std::chrono::nanoseconds(extra_ns)));
}

// 2026-12-14T01:41:03Z
constexpr int64_t kT = 1797212463;

TEST(TimeTest, FormatRFC3339InLocalZone) {
  {
    ScopedTZ tz("Asia/Shanghai");
    EXPECT_EQ(FormatRFC3339(at(kT)), "2026-12-14T09:41:03+08:00");
    EXPECT_EQ(FormatRFC3339(at(kT, 120'999'999), true), "2026-12-14T09:41:03.120+08:00");  // truncated
    EXPECT_EQ(FormatRFC3339(at(kT), true), "2026-12-14T09:41:03.000+08:00");
    EXPECT_EQ(FormatRFC3339Nano(at(kT, 120'500'000)), "2026-12-14T09:41:03.1205+08:00");
    EXPECT_EQ(FormatRFC3339Nano(at(kT)), "2026-12-14T09:41:03+08:00");
    EXPECT_EQ(FormatLocalDate(at(kT)), "2026-12-14");
    // Ten hours earlier is 15:41:03Z on the 13th, 23:41:03 in Shanghai, so the local date has gone
    // back one day.
    EXPECT_EQ(FormatLocalDate(at(kT - 10 * 3600)), "2026-12-13");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339(at(kT, 5'000'000), true), "2026-12-14T01:41:03.005Z");
  }
  {
    // POSIX zone texts count offsets west of Greenwich as positive, so 5:30 here means UTC-05:30
    // and 01:41:03Z becomes 20:11:03 on the day before.
    ScopedTZ tz("<-0530>5:30");
    EXPECT_EQ(FormatRFC3339(at(kT)), "2026-12-13T20:11:03-05:30");
  }
  {
    ScopedTZ tz("UTC0");
    // The instant is -0.5 s. The second must be floored to -1 with 500 ms left over; cutting
    // toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(FormatRFC3339(at(-1, 500'000'000), true), "1969-12-31T23:59:59.500Z");
  }
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* text;
    int64_t secs;
    int64_t ns;
  } good[] = {
      {"2026-12-14T09:41:03+08:00", kT, 0},
      {"2026-12-14T01:41:03Z", kT, 0},
      {"2026-12-14T01:41:03.5Z", kT, 500'000'000},
      {"2026-12-13T20:11:03.123456789-05:30", kT, 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : good) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, at(c.secs, c.ns)) << c.text;
  }
  // Each text breaks one rule, among them month 13, 29 February outside a leap year, hour 24, a
  // point without digits, an offset without its colon, trailing text and an offset of 24 hours.
  for (const char* bad : {"", "2026-12-14", "2026-12-14 09:41:03Z", "2026-12-14T09:41:03", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14T09:41:03.Z",
                          "2026-12-14T09:41:03+0800", "2026-12-14T09:41:03Zjunk", "2026-12-14T09:41:03+24:00"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorKind::InvalidArgument));
    }
  }
  ScopedTZ tz("Asia/Shanghai");
  auto t = at(kT, 120'000'000);
  // The round trip is exact only because t is a whole number of milliseconds; finer digits would
  // be cut by the formatter.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t, true)).value(), t);
}

// Valid texts past what 64-bit nanoseconds hold are refused (or clamped when
// asked), never wrapped into another time.
TEST(TimeTest, ParseRFC3339OutOfRange) {
  // With 64-bit nanoseconds the last instant is 2262-04-11T23:47:16.854775807Z, so the 2262 row is
  // less than 13 minutes too late and catches a check made on the year alone.
  const struct {
    const char* text;
    SystemTime clamped;
  } cases[] = {
      {"2300-01-01T00:00:00Z", SystemTime::max()},
      {"9999-12-31T23:59:59.999999999+00:00", SystemTime::max()},
      {"2262-04-12T00:00:00Z", SystemTime::max()},
      {"1600-01-01T00:00:00Z", SystemTime::min()},
      {"0001-01-01T00:00:00Z", SystemTime::min()},  // Go's zero time
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), std::string("parsing time \"") + c.text + "\": out of range");
    EXPECT_TRUE(r.error().Is(ErrorKind::InvalidArgument));
    auto clamped = ParseRFC3339(c.text, TimeRange::Clamp);
    ASSERT_TRUE(clamped) << c.text;
    EXPECT_EQ(*clamped, c.clamped) << c.text;
  }
  // The last whole seconds inside the range still read exactly.
  const struct {
    const char* text;
    // INT64_MAX nanoseconds is 9223372036.85 s, so both rows lie between one and two seconds
    // inside the limits. The .5 disappears in UnixSeconds, which floors.
    int64_t secs;
  } edges[] = {{"2262-04-11T23:47:15.5Z", 9223372035}, {"1677-09-21T00:12:45Z", -9223372035}};
  for (const auto& e : edges) {
    auto r = ParseRFC3339(e.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(UnixSeconds(*r), e.secs) << e.text;
    // Clamping must leave a time that fits unchanged, even this close to the limit.
    EXPECT_EQ(ParseRFC3339(e.text, TimeRange::Clamp).value(), *r);
  }
}

// Below one second a single unit is chosen, so 1500us gives 1.5ms. From a second up the text ends
// in seconds, and once hours appear the minutes stay even at zero, as in 1h0m0s. INT64_MIN has no
// positive counterpart in 64 bits, so its magnitude needs care.
TEST(TimeTest, FormatDurationLikeGo) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {2us, "2\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {4500ms, "4.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {Nanos(1'000'000'001), "1.000000001s"},
      {Nanos(INT64_MAX), "2562047h47m16.854775807s"},
      {Nanos(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Zero is the one number accepted without a unit, and both Unicode characters for micro are read.
// The lower limit is reachable only with a minus sign: 9223372036854775808ns is refused without
// it.
TEST(TimeTest, ParseDurationLikeGo) {
  struct Case {
    const char* text;
    Nanos want;
  } good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-1.5s", -1500ms},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"1.5\u00b5s", 1500ns},
      {"1.5\u03bcs", 1500ns},
      {"3us", 3us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 3661s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Nanos(INT64_MAX)},
      {"-9223372036854775808ns", Nanos(INT64_MIN)},
  };
  for (const auto& c : good) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // The message tells the failures apart. In 1.5.s the number ends at the second point, where no
  // unit stands, so the unit is reported missing. 3000000h has a good form but passes the limit of
  // about 2562047 hours.
  struct Bad {
    const char* text;
    const char* msg;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5.s", "time: missing unit in duration \"1.5.s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {" 1s", "time: invalid duration \" 1s\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.msg);
  }
  // Round trip of every text FormatDuration writes.
  for (Nanos d : {Nanos(1ns), Nanos(1500ns), Nanos(4500ms), Nanos(61s), Nanos(2h + 1ns), Nanos(-90s)})
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
}

TEST(TimeTest, FakeClockAndUnix) {
  FakeClock clock(at(kT));
  clock.Advance(1500ms);
  EXPECT_EQ(UnixNanos(clock.Now()), kT * 1'000'000'000 + 1'500'000'000);
  EXPECT_EQ(UnixSeconds(clock.Now()), kT + 1);
  // This is -1.5 s; rounding toward zero would give -1.
  clock.Set(FromUnixSeconds(-2) + 500ms);
  EXPECT_EQ(UnixSeconds(clock.Now()), -2);  // floor, not toward zero
}

TEST(TimeTest, FakeMonotonicMovesOnlyForward) {
  FakeClock clock(at(kT));
  const SteadyTime start = clock.Monotonic();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Monotonic() - start, 1500ms);
  // Setting the wall time back leaves the monotonic reading where it was;
  // moving forward again counts from the new wall time.
  clock.Set(at(kT - 3600));
  EXPECT_EQ(clock.Monotonic() - start, 1500ms);
  // Ten seconds forward from kT - 3600 adds 10 s to the earlier 1.5 s, although the wall time is
  // still behind where it began.
  clock.Set(at(kT - 3590));
  EXPECT_EQ(clock.Monotonic() - start, 11500ms);

  RealClock real;
  const SteadyTime a = real.Monotonic();
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(a, real.Monotonic());
}

TEST(TimeTest, LocalTimeBreaksDownInTheLocalZone) {
  ScopedTZ tz("Asia/Shanghai");
  const std::tm tm = LocalTime(at(kT, 999'000'000));  // 2026-12-14 09:41:03.999 +08:00
  EXPECT_EQ(tm.tm_year + 1900, 2026);
  EXPECT_EQ(tm.tm_mon + 1, 12);
  EXPECT_EQ(tm.tm_mday, 14);
  EXPECT_EQ(tm.tm_hour, 9);
  EXPECT_EQ(tm.tm_min, 41);
  EXPECT_EQ(tm.tm_sec, 3);  // the fraction is dropped, not rounded
  EXPECT_EQ(tm.tm_gmtoff, 8 * 3600);
  // One second before the epoch is still 1969 in UTC, so the year 1970 shows that the zone offset
  // was applied to a negative time.
  EXPECT_EQ(LocalTime(FromUnixSeconds(-1)).tm_year + 1900, 1970);  // 07:59:59 local
}

}  // namespace
}  // namespace base
