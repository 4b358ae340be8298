/*
 * Implements a resettable signal and a job counter. State changes and checks happen under mu_, and
 * waits test the state first, so an earlier Set or Done is not missed.
 */
#include "base/sync.h"

namespace base {

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

bool Event::Wait(const Context& ctx) const {
  // Registered before taking mu_: when ctx has already ended the callback
  // runs right here.
  auto reg = ctx.OnDone([this] {
    // Taking mu_ keeps this notification from falling between a waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_ || ctx.Done(); });
  return set_;
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
  // Capped because wait_for adds d to the current time, which a huge d would overflow.
  if (d > kMax) d = kMax;
  return cv_.wait_for(lk, d, [&] { return set_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  --count_;
  cv_.notify_all();
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

}  // namespace base
