// Time: the injected clock, RFC 3339 texts in local time and Go-style durations.
#pragma once

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Every decision on the time of day goes through a Clock so that tests can
// drive schedules, cool-downs and time-outs. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  // A reading that never goes back, for deadlines and elapsed times; only
  // differences between two readings of the same clock mean anything.
  virtual SteadyTime Monotonic() const = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
const std::shared_ptr<const Clock>& DefaultClock();

// A clock that moves only when told. Thread-safe. Set and Advance run every
// timer entry (see TimerQueue) that became due, in due order, on the calling
// thread before they return; while an entry runs, Now() is its due time.
class FakeClock final : public Clock {
 public:
  // What a timer queue on this clock exposes to it.
  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    // The earliest pending due time, if any.
    virtual std::optional<SystemTime> NextDue() = 0;
    // Runs the entries due by Now(); false when nothing could run because
    // this thread is already running them (a callback moved the clock).
    virtual bool RunDue() = 0;
  };

  explicit FakeClock(SystemTime start);
  SystemTime Now() const override;
  // Moves forward with every forward step of Now(); a step back leaves it.
  SteadyTime Monotonic() const override;
  void Set(SystemTime t);
  void Advance(Nanos d);
  // Held weakly: a subscriber that is gone is dropped.
  void Subscribe(std::weak_ptr<Subscriber> s) const;

 private:
  void moveTo(SystemTime target, bool relative, Nanos d);
  void setNowLocked(SystemTime t);
  mutable std::mutex mu_;  // guards now_, monotonic_, subscribers_
  SystemTime now_;
  Nanos monotonic_{0};
  mutable std::vector<std::weak_ptr<Subscriber>> subscribers_;
  std::recursive_mutex moving_;  // one Set/Advance at a time; a callback may move the clock again
};

// Blocks the calling thread for d on real time. Every plain sleep of the
// program goes through here; a wait that should end early takes a Context.
void Sleep(Nanos d);

// The broken-down local time of t (localtime_r); tm_gmtoff holds the zone's
// offset. Whole seconds: the fraction is dropped.
std::tm LocalTime(SystemTime t);

// "2006-01-02T15:04:05+08:00" in the local zone (Go's time.RFC3339); with
// millis, "2006-01-02T15:04:05.000+08:00"; UTC is written "Z" as Go does.
std::string FormatRFC3339(SystemTime t, bool millis = false);
// Go's RFC3339Nano: fraction with trailing zeros removed.
std::string FormatRFC3339Nano(SystemTime t);
// What ParseRFC3339 does with a valid text outside what SystemTime holds
// (64-bit nanoseconds: about the years 1678 to 2261).
enum class TimeRange {
  Refuse,  // InvalidArgument: "parsing time \"<text>\": out of range"
  Clamp,   // SystemTime::min() or max() (Go's zero time "0001-01-01T00:00:00Z" is min())
};
// Accepts RFC 3339 with or without a fraction, "Z" or a numeric offset.
Result<SystemTime> ParseRFC3339(std::string_view text, TimeRange out_of_range = TimeRange::Refuse);

// Go's Duration.String: "0s", "1.5ms", "4.5s", "1m0s", "2h3m4.5s".
std::string FormatDuration(Nanos d);
// Go's time.ParseDuration ("1h30m", "250ms", "-1.5s").
Result<Nanos> ParseDuration(std::string_view text);

// Local calendar date "2006-01-02" of t.
std::string FormatLocalDate(SystemTime t);

int64_t UnixSeconds(SystemTime t);
int64_t UnixNanos(SystemTime t);
SystemTime FromUnixSeconds(int64_t s);

}  // namespace base
