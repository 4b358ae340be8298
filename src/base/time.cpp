/*
 * Converts instants and durations to and from text, and implements a clock that moves only when
 * told to. The formatters share localParts, which splits an instant into local calendar fields and
 * a non-negative fraction; the parsers report bad input as an InvalidArgument error in their
 * Result. FakeClock keeps wall time, monotonic time and weak subscribers under mu_, and its Set
 * and Advance both run through moveTo, which calls due subscribers with mu_ released.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

#include "base/log.h"

namespace base {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Rounds toward negative infinity, where C++ division rounds toward zero: -1 / 1'000'000'000 is 0
// with remainder -1, so q becomes -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct LocalParts {
  std::tm tm{};
  int64_t frac_ns = 0;  // 0..999'999'999
};

LocalParts localParts(SystemTime t) {
  int64_t ns = UnixNanos(t);
  int64_t secs = floorDiv(ns, kNsPerSec);
  LocalParts p;
  // Because secs was rounded down, this is not negative even before 1970: -1 ns becomes second -1
  // plus 999'999'999 ns.
  p.frac_ns = ns - secs * kNsPerSec;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  return p;
}

// The fraction must bring its own leading point or be empty. The offset is the one localtime_r
// found for this very instant, so it follows daylight saving time.
std::string formatWithFraction(const LocalParts& p, std::string_view fraction) {
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                        p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  out.append(fraction);
  long off = p.tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, or both parts would print their own minus. An offset of -12600
    // s gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out.append(buf);
  }
  return out;
}

}  // namespace

void Sleep(Nanos d) {
  if (d > Nanos::zero()) std::this_thread::sleep_for(d);
}

std::tm LocalTime(SystemTime t) { return localParts(t).tm; }

// Created on the first call; the language makes that initialization safe when several threads
// arrive together.
const std::shared_ptr<const Clock>& DefaultClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

SteadyTime FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(monotonic_));
}

// The caller holds mu_. Monotonic time grows with forward steps and ignores backward ones, so it
// can't decrease: going back 10 s and forward 10 s restores the wall time but leaves monotonic
// time 10 s further on.
void FakeClock::setNowLocked(SystemTime t) {
  if (t > now_) monotonic_ += std::chrono::duration_cast<Nanos>(t - now_);
  now_ = t;
}

void FakeClock::Set(SystemTime t) { moveTo(t, false, Nanos::zero()); }

void FakeClock::Advance(Nanos d) { moveTo(SystemTime{}, true, d); }

// Holds subscribers weakly, so the clock doesn't keep them alive; expired ones are dropped during
// the next move.
void FakeClock::Subscribe(std::weak_ptr<Subscriber> s) const {
  std::lock_guard lk(mu_);
  subscribers_.push_back(std::move(s));
}

// Steps the time to each due entry in turn, so that a callback sees its own
// due time and what it schedules within the span also runs.
void FakeClock::moveTo(SystemTime target, bool relative, Nanos d) {
  // Held for the whole move, while mu_ is released around calls to subscribers, so moves from two
  // threads can't interleave.
  std::lock_guard moving(moving_);
  std::unique_lock lk(mu_);
  // Computed under the locks rather than in Advance, so that two concurrent advances of 5 s add up
  // to 10 s.
  if (relative) target = now_ + std::chrono::duration_cast<SystemTime::duration>(d);
  // A backward move takes effect before subscribers are asked, so whatever is still due runs at
  // the earlier time.
  if (target < now_) setNowLocked(target);
  for (;;) {
    std::vector<std::shared_ptr<Subscriber>> live;
    std::erase_if(subscribers_, [&](const std::weak_ptr<Subscriber>& w) {
      auto s = w.lock();
      if (!s) return true;
      // The shared_ptr keeps the subscriber alive through the calls below, which happen without
      // mu_.
      live.push_back(std::move(s));
      return false;
    });
    // Subscribers are called unlocked so that they can read this clock or subscribe to it from
    // within the call.
    lk.unlock();
    std::shared_ptr<Subscriber> first;
    SystemTime first_due{};
    for (auto& s : live) {
      auto due = s->NextDue();
      // Picks the earliest due time up to the target; the strict comparison lets the earlier
      // subscriber win a tie.
      if (due && *due <= target && (!first || *due < first_due)) {
        first = s;
        first_due = *due;
      }
    }
    lk.lock();
    if (!first) {
      // At the target, one more round: an entry added meanwhile on the time
      // before (due by now) was not in the round above.
      if (now_ < target) {
        setNowLocked(target);
        continue;
      }
      break;
    }
    // An overdue entry runs at the current time and doesn't pull the clock back: with now at 10
    // and an entry due at 7, it runs at 10.
    if (first_due > now_) setNowLocked(first_due);
    lk.unlock();
    bool ran = first->RunDue();
    lk.lock();
    if (!ran) break;  // the callback that moved the clock goes on with its queue
  }
  // A callback may itself have moved the clock. Set still ends exactly on its target, but Advance
  // leaves a time already beyond its target alone.
  if (now_ < target || !relative) setNowLocked(target);
}

// With millis the fraction has three digits even when zero: 1'999'999 ns prints as .001 and a
// whole second as .000.
std::string FormatRFC3339(SystemTime t, bool millis) {
  LocalParts p = localParts(t);
  if (!millis) return formatWithFraction(p, "");
  char frac[8];
  // Truncated, not rounded, as Go does.
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(p.frac_ns / 1'000'000));
  return formatWithFraction(p, frac);
}

std::string FormatRFC3339Nano(SystemTime t) {
  LocalParts p = localParts(t);
  // Handled first because stripping zeros below would leave a bare point. Otherwise 120'000'000 ns
  // goes from ".120000000" to ".12".
  if (p.frac_ns == 0) return formatWithFraction(p, "");
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(p.frac_ns));
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  return formatWithFraction(p, f);
}

namespace {

// Accepts exactly n ASCII digits, with no sign or blank, and leaves out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error badTime(std::string_view text) {
  return Error("parsing time " + GoQuote(text) + " as RFC 3339: invalid syntax", ErrorKind::InvalidArgument);
}

}  // namespace

Result<SystemTime> ParseRFC3339(std::string_view s, TimeRange out_of_range) {
  int year, month, day, hour, minute, second;
  // The order matters: the size test comes before the first direct index, and 20 is the shortest
  // valid length, 19 fixed characters plus "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return Fail(badTime(s));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the first digit in nanoseconds. ".25" gives 200'000'000 + 50'000'000; after
    // nine digits scale is 0, so further ones add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(badTime(s));
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Fail(badTime(s));
    }
    // Positive east of UTC and subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(badTime(s));
  }
  if (pos != s.size()) return Fail(badTime(s));

  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects dates that don't exist, such as 30 February. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return Fail(badTime(s));
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // Whole seconds whose nanoseconds, fraction included, fit in 64 bits.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNsPerSec - 1;
  // Checked before multiplying, since secs * kNsPerSec could overflow. Unless the caller chose
  // Refuse, the result is clamped: year 9999 gives the maximum and year 0001 the minimum.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    if (out_of_range == TimeRange::Refuse) {
      return Fail("parsing time " + GoQuote(s) + ": out of range", ErrorKind::InvalidArgument);
    }
    return secs > 0 ? SystemTime::max() : SystemTime::min();
  }
  return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(secs * kNsPerSec + frac_ns)));
}

// ---- durations ----

namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, omitting
// trailing zeros and the point when the fraction is zero.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros. For v = 1500 and prec 3 it skips two zeros, writes "5"
  // and the point, and leaves v = 1 for fmtInt to put in front.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // Zero needs its own branch, as the loop would write no digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Fills buf from the end towards the front, so the smallest unit is written first and the sign
// last. The longest result, "-2562047h47m16.854775808s", has 25 characters and fits.
std::string FormatDuration(Nanos d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negates as unsigned because the magnitude of the smallest int64_t, 2^63, doesn't fit in
  // int64_t.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    // Makes room for the letter before 's', which the branches below store; zero uses the place
    // for its digit.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      // "µ" U+00B5, two bytes
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // From one second up, smaller units are kept even when zero: an hour prints as "1h0m0s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// 2^63, one more than the largest int64_t. Magnitudes may reach it because the most negative
// duration needs it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + GoQuote(orig), ErrorKind::InvalidArgument);
}

// Returns 0 for an unknown unit. Microseconds have two Unicode spellings, with the micro sign
// U+00B5 and with the Greek mu U+03BC.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return kNsPerSec;
  if (u == "m") return 60 * kNsPerSec;
  if (u == "h") return 3600 * kNsPerSec;
  return 0;
}

}  // namespace

// Adds up pairs of number and unit after one optional leading sign, so "1h30m" is 3600 s + 1800 s.
// Units may come in any order and may repeat.
Result<Nanos> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Nanos(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalidDuration(orig));
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying so that v can't wrap; the second test catches a last digit that
      // goes past the limit.
      if (v > kLimit / 10) return Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // fraction
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once the fraction is too long to hold, its remaining digits are consumed but ignored. f
        // and scale stop together, so their ratio stays right and just loses precision.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit is needed on either side of the point: ".5s" and "1.s" pass, ".s" fails.
    if (!pre && !post) return Fail(invalidDuration(orig));
    // unit
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      // A unit runs to the next digit or point, so a sign in the middle becomes part of it:
      // "1h-30m" fails on the unknown unit "h-".
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail(Error("time: missing unit in duration " + GoQuote(orig), ErrorKind::InvalidArgument));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + GoQuote(u) + " in duration " + GoQuote(orig),
                        ErrorKind::InvalidArgument));
    }
    if (v > kLimit / unit) return Fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so half of the hour's nanoseconds are added to v. Parts
      // below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return Fail(invalidDuration(orig));
  }
  // Negating as unsigned lets a magnitude of exactly 2^63 become the smallest int64_t; without a
  // minus sign that magnitude is refused below.
  if (neg) return Nanos(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kLimit - 1) return Fail(invalidDuration(orig));
  return Nanos(static_cast<int64_t>(d));
}

// The date is that of the process's time zone, so near midnight it can differ from the UTC date.
std::string FormatLocalDate(SystemTime t) {
  LocalParts p = localParts(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
  return buf;
}

int64_t UnixSeconds(SystemTime t) {
  // Rounds down, so half a second before 1970 is -1 and not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

SystemTime FromUnixSeconds(int64_t s) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(s)));
}

}  // namespace base
