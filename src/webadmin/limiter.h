// The login limiter: per client address, at most 8 failed logins in a fixed
// window that opens with the first failure and lasts 10 minutes. The table is
// bounded: when it is full, ended windows go first, then the oldest ones.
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

  explicit LoginLimiter(std::shared_ptr<const base::Clock> clock, size_t capacity = kDefaultCapacity);

  // False while the address has kMaxFailures failures in an open window. A
  // record whose window has ended is dropped.
  bool Allowed(const std::string& ip);
  void RecordFailure(const std::string& ip);
  // After a successful login.
  void Forget(const std::string& ip);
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
};

}  // namespace webadmin
