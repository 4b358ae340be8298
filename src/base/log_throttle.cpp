#include "base/log_throttle.h"

namespace base {

uint64_t LogThrottle::Pass(SteadyTime now) {
  MutexLock lk(mu_);
  if (passed_ && now - last_ < interval_) {
    ++held_;
    return 0;
  }
  passed_ = true;
  last_ = now;
  const uint64_t n = held_ + 1;
  held_ = 0;
  return n;
}

}  // namespace base
