// The login limiter: per client address, at most 8 failed logins in a fixed
// window that opens with the first failure and lasts 10 minutes. Once an
// address has its 8 failures, every login from it is refused (429), a right
// credential too, until the window ends; a successful login before that
// clears the address's record. The table is bounded: when it is full, ended
// windows go first, then the oldest ones.
//
// Addresses are cheap to change, so failed logins of all addresses together
// are rationed too: a few a second (after a burst) get the plain wait and
// their answer; the rest are refused at once. A waiting failure holds its
// connection, so a flood of guesses from many addresses holds a handful of
// connections at most and nobody waits behind it. This rationing is taken
// only for a failure: it never holds back or refuses a right credential.
//
// Thread-safe: every method takes the limiter's own lock.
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
  // The wait of a failed login.
  static constexpr std::chrono::milliseconds kFailureDelay{250};
  // Failed logins of all addresses: one answered per kFailureSpacing on
  // average, kFailureBurst at once.
  static constexpr std::chrono::milliseconds kFailureSpacing{250};
  static constexpr int kFailureBurst = kMaxFailures;

  explicit LoginLimiter(std::shared_ptr<const base::Clock> clock, size_t capacity = kDefaultCapacity);

  // False while the address has kMaxFailures failures in an open window. A
  // record whose window has ended is dropped.
  bool Allowed(const std::string& ip);
  void RecordFailure(const std::string& ip);
  // After a successful login.
  void Forget(const std::string& ip);
  // Takes a place for the answer of one failed attempt (of any address);
  // false when all addresses together are past their rate, and the attempt
  // is to be refused at once.
  bool TakeFailureAnswer();
  size_t Size() const;

 private:
  struct Attempt {
    int count = 0;
    base::SystemTime reset;
  };
  void makeRoom(base::SystemTime now);
  std::shared_ptr<const base::Clock> clock_;
  size_t capacity_;
  mutable std::mutex mu_;  // guards attempts_ and failures_due_; never held across anything else
  std::unordered_map<std::string, Attempt> attempts_;
  base::SteadyTime failures_due_{};  // the failures taken so far, paid off at kFailureSpacing each
};

}  // namespace webadmin
