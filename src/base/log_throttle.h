// A warning that may repeat on every event of a flood is let through at most
// once per interval; the occurrences held back are counted and reported with
// the next line, so a flood costs a line a second, not a line an event.
// Times come from the caller's clock (its Monotonic reading), so tests drive
// the interval with a fake clock.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"
#include "base/time.h"

namespace base {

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
  bool passed_ GUARDED_BY(mu_) = false;  // a line went through already
  SteadyTime last_ GUARDED_BY(mu_){};    // when it did
  uint64_t held_ GUARDED_BY(mu_) = 0;    // held back since
};

}  // namespace base
