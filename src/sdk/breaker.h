// The circuit breaker in front of the framework client's requests. After five
// consecutive transport failures it opens and refuses requests at once; after
// a cooldown it lets exactly one probe request through, closes on any success
// and re-opens with a doubled cooldown (at most 120 s) when the probe fails.
//
// Thread-safe: every operation holds the breaker's own mutex for its whole run,
// calls out to nothing and takes no other lock. Times are passed in by the
// caller (its injected clock), so tests drive the breaker without sleeping.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace sdk {

// What allow() hands back for an admitted request; the caller keeps it and
// passes it to failure() or abortProbe(), so that a recovery probe is judged
// by its own outcome only. The probe must be bounded by a deadline (the
// caller's context, else 30 s), or a lost probe would keep the breaker
// half-open.
struct BreakerTicket {
  bool probe = false;   // this request is the half-open breaker's one probe
  uint64_t probe_id = 0;
};

struct BreakerSnapshot {
  std::string state;  // "closed", "open" or "half_open"
  int64_t consecutive_failures = 0;
  base::SystemTime retry_at{};  // epoch (zero) when none is set
  bool has_retry_at = false;
  uint64_t opened = 0;
  uint64_t rejected = 0;
};

class CircuitBreaker {
 public:
  static constexpr int kFailureThreshold = 5;
  static constexpr base::Nanos kInitialCooldown = std::chrono::seconds(15);
  static constexpr base::Nanos kMaxCooldown = std::chrono::seconds(120);

  CircuitBreaker() = default;  // closed, cooldown 15 s, counts 0
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Admits a request or refuses it (kind Unavailable):
  //   "SDK 请求熔断中，将在 HH:MM:SS 后尝试恢复" while open (local time of day),
  //   "SDK 请求熔断恢复探测中" while the probe is out.
  // A refused request must not be sent nor reported back.
  base::Result<BreakerTicket> allow(base::SystemTime now);
  // A request got an answer (a refusal by the framework too), or a connection
  // authenticated: closes the breaker from any state, cooldown back to 15 s.
  void success();
  // A request failed in transport: not written, its deadline passed, or the
  // connection ended before the answer. While half-open only the probe's own
  // failure re-opens the breaker.
  void failure(base::SystemTime now, const BreakerTicket& ticket);
  // A request whose caller cancelled the wait (not a deadline): re-opens the
  // half-open breaker when that request was the probe.
  void abortProbe(base::SystemTime now, const BreakerTicket& ticket);

  BreakerSnapshot snapshot() const;

 private:
  enum class State { Closed, Open, HalfOpen };
  void openLocked(base::SystemTime now);
  bool isCurrentProbeLocked(const BreakerTicket& ticket) const;

  mutable std::mutex mu_;  // guards every field below
  State state_ = State::Closed;
  int64_t consecutive_failures_ = 0;
  bool probe_active_ = false;
  uint64_t probe_id_ = 0;  // id of the last probe admitted
  base::SystemTime opened_at_{};
  base::SystemTime retry_at_{};
  bool has_retry_at_ = false;
  base::Nanos cooldown_ = kInitialCooldown;
  uint64_t opened_ = 0;
  uint64_t rejected_ = 0;
};

// "15:04:05" of t in the local time zone.
std::string FormatLocalClock(base::SystemTime t);

}  // namespace sdk
