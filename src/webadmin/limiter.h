// The login limiter: per client address, at most 8 failed logins in a fixed
// window that opens with the first failure and lasts 10 minutes. The table is
// bounded: when it is full, ended windows go first, then the oldest ones.
//
// Addresses are cheap to change, so failed logins of all addresses together
// are also answered one at a time: each answer waits until kFailureSpacing
// after the one scheduled before it (up to kMaxFailureDelay). A waiting
// answer holds its connection and the connections are capped, so guesses
// from any number of addresses get a few a second at most. A right
// credential is never held back or refused by this.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace webadmin {

class LoginLimiter {
 public:
  static constexpr int kMaxFailures = 8;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kDefaultCapacity = 10000;
  // The wait of a failed login when no other one is waiting.
  static constexpr std::chrono::milliseconds kFailureDelay{250};
  static constexpr std::chrono::milliseconds kFailureSpacing{250};
  // Longer waits would hold connections past the reply time limits.
  static constexpr std::chrono::milliseconds kMaxFailureDelay{30000};

  explicit LoginLimiter(std::shared_ptr<const base::Clock> clock, size_t capacity = kDefaultCapacity);

  // False while the address has kMaxFailures failures in an open window. A
  // record whose window has ended is dropped.
  bool Allowed(const std::string& ip);
  void RecordFailure(const std::string& ip);
  // After a successful login.
  void Forget(const std::string& ip);
  // Schedules the answer of one failed attempt (of any address): how long
  // it waits, at least kFailureDelay and at most kMaxFailureDelay.
  std::chrono::milliseconds ScheduleFailureAnswer();
  size_t Size() const;

 private:
  struct Attempt {
    int count = 0;
    base::SystemTime reset;
  };
  void makeRoom(base::SystemTime now);
  std::shared_ptr<const base::Clock> clock_;
  size_t capacity_;
  mutable std::mutex mu_;  // guards attempts_; never held across anything else
  std::unordered_map<std::string, Attempt> attempts_;
  base::SteadyTime last_answer_{};  // when the latest scheduled failure is answered
};

}  // namespace webadmin
