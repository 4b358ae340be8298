#include "base/log_throttle.h"

#include <algorithm>

namespace base {

namespace internal {

uint64_t ThrottleState::pass(SteadyTime now, Nanos interval) {
  if (passed && now - last < interval) {
    ++held;
    return 0;
  }
  passed = true;
  last = now;
  const uint64_t n = held + 1;
  held = 0;
  return n;
}

}  // namespace internal

uint64_t LogThrottle::Pass(SteadyTime now) {
  MutexLock lk(mu_);
  return state_.pass(now, interval_);
}

uint64_t KeyedLogThrottle::Pass(std::string_view key, SteadyTime now) {
  MutexLock lk(mu_);
  auto it = states_.find(std::string(key));
  if (it == states_.end()) {
    if (states_.size() >= sweep_at_) {
      std::erase_if(states_, [&](const auto& kv) { return kv.second.held == 0 && now - kv.second.last >= interval_; });
      sweep_at_ = std::max(kFirstSweep, 2 * states_.size());
    }
    it = states_.emplace(std::string(key), internal::ThrottleState{}).first;
  }
  return it->second.pass(now, interval_);
}

size_t KeyedLogThrottle::keys() const {
  MutexLock lk(mu_);
  return states_.size();
}

}  // namespace base
