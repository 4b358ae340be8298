/*
 * Keeps a map of failure counts per address and a single due time that paces the answers to
 * failures of all addresses. Allowed only reads the count or drops an ended record; RecordFailure
 * raises it and Forget removes it. The windows follow the wall clock and the pacing the monotonic
 * one.
 */
#include "webadmin/limiter.h"

#include <algorithm>

namespace webadmin {

LoginLimiter::LoginLimiter(std::shared_ptr<const base::Clock> clock, size_t capacity)
    : clock_(clock ? std::move(clock) : base::DefaultClock()), capacity_(std::max<size_t>(capacity, 1)) {}

bool LoginLimiter::Allowed(const std::string& ip) {
  const auto now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return true;
  if (now > it->second.reset) {
    attempts_.erase(it);
    return true;
  }
  return it->second.count < kMaxFailures;
}

void LoginLimiter::RecordFailure(const std::string& ip) {
  const auto now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) {
    if (attempts_.size() >= capacity_) makeRoom(now);
    it = attempts_.emplace(ip, Attempt{0, now}).first;
  }
  Attempt& a = it->second;
  // A new record has count 0, so its first failure opens the window; later ones do not extend it.
  if (now > a.reset || a.count == 0) {
    a.count = 0;
    a.reset = now + kWindow;
  }
  a.count++;
}

void LoginLimiter::Forget(const std::string& ip) {
  std::lock_guard lk(mu_);
  attempts_.erase(ip);
}

bool LoginLimiter::TakeFailureAnswer() {
  const auto now = clock_->Monotonic();
  std::lock_guard lk(mu_);
  // A bucket of kFailureBurst places, one refilled per kFailureSpacing.
  const auto due = std::max(failures_due_, now);
  // The limit is 250 ms times 7 = 1750 ms ahead. From idle, eight calls at one instant pass and
  // leave the due time 2000 ms ahead, so the ninth is refused.
  if (due - now > kFailureSpacing * (kFailureBurst - 1)) return false;
  failures_due_ = due + kFailureSpacing;
  return true;
}

size_t LoginLimiter::Size() const {
  std::lock_guard lk(mu_);
  return attempts_.size();
}

void LoginLimiter::makeRoom(base::SystemTime now) {
  std::erase_if(attempts_, [&](const auto& e) { return now > e.second.reset; });
  if (attempts_.size() < capacity_) return;
  // Still full: the window that ends first goes.
  auto oldest = std::min_element(attempts_.begin(), attempts_.end(),
                                 [](const auto& a, const auto& b) { return a.second.reset < b.second.reset; });
  attempts_.erase(oldest);
}

}  // namespace webadmin
