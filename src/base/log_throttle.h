// A warning that may repeat on every event of a flood is let through at most
// once per interval; the occurrences held back are counted, so a flood costs
// a line a second, not a line an event. Times come from an injected clock, so
// tests drive the interval with a fake clock.
//
// LogThrottle only counts: its count waits for the next occurrence past the
// interval. KeyedLogThrottle writes its lines itself and sends a held-back
// count out on its own once the interval has run: use it wherever the counts
// of the lines must add up to a counter.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace base {

class TimerQueue;

namespace internal {

// One throttled line's state; the owner locks it.
struct ThrottleState {
  bool passed = false;  // a line went through already
  SteadyTime last{};    // when it did
  uint64_t held = 0;    // held back since
  uint64_t pass(SteadyTime now, Nanos interval);
};

}  // namespace internal

class LogThrottle {
 public:
  explicit LogThrottle(Nanos interval = std::chrono::seconds(1)) : interval_(interval) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Records one occurrence at now. When a line is due (the first ever, or
  // one interval after the last line let through), returns how many
  // occurrences it stands for: this one and those held back since the last
  // line. Returns 0 when the line is to be held back.
  [[nodiscard]] uint64_t Pass(SteadyTime now);

 private:
  const Nanos interval_;
  Mutex mu_;
  internal::ThrottleState state_ GUARDED_BY(mu_);
};

// A throttled warning for each key (a group, say), written by the throttle
// itself: a key's first occurrence has its line at once, later ones at most
// one line an interval. What an interval holds back goes out in a line of its
// own once the interval has run, whether another occurrence comes or not (an
// entry on the timer queue), and at Flush(), so the counts of a key's lines
// add up to the occurrences recorded for it. One key's flood neither holds
// back another key's lines nor adds to their counts. A key that holds nothing
// back and whose last line is an interval old is forgotten once the keys
// double (its next occurrence would pass all the same), so memory follows
// the keys that repeat now, not every key ever seen.
//
// Thread-safe. Lines are written under the throttle's lock, in order.
class KeyedLogThrottle {
 public:
  using Attrs = std::vector<LogAttr>;
  // Builds the attributes of an occurrence's line; called only when the
  // line goes out now or the occurrence is the first held back since.
  using AttrsFn = std::function<Attrs()>;
  struct Line {
    std::string msg;
    std::string count_key;  // the count's key, last on the line
    LogLevel level = LogLevel::Warn;
  };

  // log may be null (nothing is written) and must outlive the throttle.
  // timers must outlive every call but the destructor; its entries may
  // outlive the throttle and do nothing then. clock is timers' clock (the
  // real one when null).
  KeyedLogThrottle(Logger* log, TimerQueue* timers, std::shared_ptr<const Clock> clock, Line line,
                   Nanos interval = std::chrono::seconds(1));
  // Writes what is still held back, as Flush() does.
  ~KeyedLogThrottle();
  KeyedLogThrottle(const KeyedLogThrottle&) = delete;
  KeyedLogThrottle& operator=(const KeyedLogThrottle&) = delete;

  // Records one occurrence for key: its line now, with attrs() and the
  // count of this one and those held back since the key's last line, when
  // that line is an interval old (or there was none); else it is held back.
  void Record(std::string_view key, const AttrsFn& attrs);
  // Writes every key's held-back count now (at a stop).
  void Flush();
  // Keys remembered now.
  size_t keys() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace base
