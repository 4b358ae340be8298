// A warning that may repeat on every event of a flood is let through at most
// once per interval; the occurrences held back are counted and reported with
// the next line, so a flood costs a line a second, not a line an event.
// Times come from the caller's clock (its Monotonic reading), so tests drive
// the interval with a fake clock.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"

namespace base {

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

// A LogThrottle for each key (a group, say): one key's flood neither holds
// back another key's lines nor adds to their counts. A key whose last line
// is an interval old and that holds nothing back is forgotten once the keys
// double (its next occurrence would pass all the same), so memory follows
// the keys that repeat now, not every key ever seen.
class KeyedLogThrottle {
 public:
  explicit KeyedLogThrottle(Nanos interval = std::chrono::seconds(1)) : interval_(interval) {}
  KeyedLogThrottle(const KeyedLogThrottle&) = delete;
  KeyedLogThrottle& operator=(const KeyedLogThrottle&) = delete;

  // LogThrottle::Pass for key's own line.
  [[nodiscard]] uint64_t Pass(std::string_view key, SteadyTime now);
  // Keys remembered now.
  size_t keys() const;

 private:
  static constexpr size_t kFirstSweep = 64;
  const Nanos interval_;
  mutable Mutex mu_;
  std::unordered_map<std::string, internal::ThrottleState> states_ GUARDED_BY(mu_);
  size_t sweep_at_ GUARDED_BY(mu_) = kFirstSweep;
};

}  // namespace base
