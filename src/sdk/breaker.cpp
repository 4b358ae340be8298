/*
 * Runs the breaker as a state machine without a timer: an open breaker turns half-open only when
 * allow() is next called at or after the retry time. The ticket allow() hands out comes back
 * through failure() or abortProbe(), which compare it with the current probe before re-opening.
 * Both open the breaker through one helper that sets cooldown and retry time together, and that
 * helper expects the mutex to be held already.
 */
#include "sdk/breaker.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace sdk {

std::string FormatLocalClock(base::SystemTime t) {
  const std::tm tm = base::LocalTime(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<BreakerTicket> CircuitBreaker::allow(base::SystemTime now) {
  std::lock_guard lk(mu_);
  if (state_ == State::Open) {
    if (now < retry_at_) {
      ++rejected_;
      return base::Fail(fmt::format("SDK 请求熔断中，将在 {} 后尝试恢复", FormatLocalClock(retry_at_)),
                        base::ErrorKind::Unavailable);
    }
    // Reached at the exact retry time too: opened at 10:00:00 with 15 s, a call at 10:00:15
    // becomes the probe.
    state_ = State::HalfOpen;
    probe_active_ = false;
  }
  if (state_ == State::HalfOpen) {
    if (probe_active_) {
      ++rejected_;
      return base::Fail("SDK 请求熔断恢复探测中", base::ErrorKind::Unavailable);
    }
    probe_active_ = true;
    // A new id per probe makes earlier probes' tickets stale, so their late failures cannot
    // re-open the breaker during this one.
    ++probe_id_;
    return BreakerTicket{true, probe_id_};
  }
  return BreakerTicket{};
}

void CircuitBreaker::success() {
  std::lock_guard lk(mu_);
  state_ = State::Closed;
  consecutive_failures_ = 0;
  probe_active_ = false;
  opened_at_ = {};
  retry_at_ = {};
  has_retry_at_ = false;
  cooldown_ = kInitialCooldown;
}

bool CircuitBreaker::isCurrentProbeLocked(const BreakerTicket& ticket) const {
  return state_ == State::HalfOpen && probe_active_ && ticket.probe && ticket.probe_id == probe_id_;
}

void CircuitBreaker::failure(base::SystemTime now, const BreakerTicket& ticket) {
  std::lock_guard lk(mu_);
  switch (state_) {
    case State::HalfOpen:
      // Another request's late failure says nothing about the probe.
      if (isCurrentProbeLocked(ticket)) openLocked(now);
      break;
    case State::Open:
      break;
    case State::Closed:
      ++consecutive_failures_;
      if (consecutive_failures_ >= kFailureThreshold) openLocked(now);
      break;
  }
}

void CircuitBreaker::abortProbe(base::SystemTime now, const BreakerTicket& ticket) {
  std::lock_guard lk(mu_);
  if (isCurrentProbeLocked(ticket)) openLocked(now);
}

void CircuitBreaker::openLocked(base::SystemTime now) {
  if (cooldown_ <= base::Nanos::zero()) {
    cooldown_ = kInitialCooldown;
  } else if (state_ == State::HalfOpen) {
    // Must run before state_ is overwritten, because the old state marks a failed probe: 15 s
    // becomes 30 s, and 120 s stays 120 s. Opening from Closed keeps the cooldown as it is.
    cooldown_ = std::min(cooldown_ * 2, kMaxCooldown);
  }
  state_ = State::Open;
  probe_active_ = false;
  opened_at_ = now;
  retry_at_ = now + std::chrono::duration_cast<base::SystemTime::duration>(cooldown_);
  has_retry_at_ = true;
  ++opened_;
}

BreakerSnapshot CircuitBreaker::snapshot() const {
  std::lock_guard lk(mu_);
  BreakerSnapshot s;
  switch (state_) {
    case State::Closed: s.state = "closed"; break;
    case State::Open: s.state = "open"; break;
    case State::HalfOpen: s.state = "half_open"; break;
  }
  s.consecutive_failures = consecutive_failures_;
  s.retry_at = retry_at_;
  s.has_retry_at = has_retry_at_;
  s.opened = opened_;
  s.rejected = rejected_;
  return s;
}

}  // namespace sdk
